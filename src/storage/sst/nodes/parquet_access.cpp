#include "storage/sst/nodes/parquet_access.h"

#include <parquet/exception.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>
#include <parquet/schema.h>

#include <limits>

namespace korvel::nodes {
namespace {

// Keeps the file reader alive as long as the batch reader that borrows it, and holds the
// batches to the footer: a damaged page header (an unknown page type is skipped, not refused)
// can leave a column short, so every batch must be whole and, read to the end, the batches
// must hold exactly the rows the footer declares for the row groups read.
class OwningBatchReader : public arrow::RecordBatchReader {
public:
    OwningBatchReader(std::shared_ptr<parquet::arrow::FileReader> owner,
                      std::unique_ptr<arrow::RecordBatchReader> inner, int64_t declared_rows)
        : owner_(std::move(owner)), inner_(std::move(inner)), declared_rows_(declared_rows) {}
    std::shared_ptr<arrow::Schema> schema() const override { return inner_->schema(); }
    arrow::Status ReadNext(std::shared_ptr<arrow::RecordBatch>* batch) override {
        try {
            ARROW_RETURN_NOT_OK(inner_->ReadNext(batch));
        } catch (const std::exception& e) {
            return arrow::Status::IOError(e.what());
        }
        if (*batch) {
            ARROW_RETURN_NOT_OK((*batch)->Validate());
            read_rows_ += (*batch)->num_rows();
        } else if (read_rows_ != declared_rows_) {
            return arrow::Status::IOError("decoded ", read_rows_, " rows where the footer declares ", declared_rows_);
        }
        return arrow::Status::OK();
    }
    arrow::Status Close() override { return inner_->Close(); }

private:
    std::shared_ptr<parquet::arrow::FileReader> owner_;
    std::unique_ptr<arrow::RecordBatchReader> inner_;
    int64_t declared_rows_;
    int64_t read_rows_ = 0;
};

std::string_view top_name(const parquet::ColumnDescriptor* c) {
    const parquet::schema::Node* n = c->schema_node().get();
    while (n->parent() && n->parent()->parent()) n = n->parent();
    return n->name();
}

}  // namespace

arrow::Result<std::shared_ptr<parquet::arrow::FileReader>> make_file_reader(
    std::shared_ptr<arrow::io::RandomAccessFile> file, std::shared_ptr<parquet::FileMetaData> metadata,
    int64_t batch_rows, bool parallel, arrow::MemoryPool* pool) {
    if (!pool) pool = arrow::default_memory_pool();
    parquet::ArrowReaderProperties props;
    props.set_batch_size(batch_rows);
    props.set_use_threads(parallel);
    std::unique_ptr<parquet::ParquetFileReader> pq;
    try {
        // Every data and dictionary page written with a CRC is checked against it, so a damaged
        // page fails instead of decoding into other values; pages written without one still read.
        parquet::ReaderProperties reader_props(pool);
        reader_props.set_page_checksum_verification(true);
        pq = parquet::ParquetFileReader::Open(std::move(file), reader_props, std::move(metadata));
    } catch (const std::exception& e) {
        return arrow::Status::IOError(e.what());
    }
    // The footer carries no checksum: a damaged row count of one row group would read that
    // group short, silently. The row groups must add up to the file's own count.
    try {
        const auto footer = pq->metadata();
        int64_t grouped = 0;
        for (int rg = 0; rg < footer->num_row_groups(); ++rg) {
            const int64_t n = footer->RowGroup(rg)->num_rows();
            if (n < 0 || grouped > std::numeric_limits<int64_t>::max() - n)
                return arrow::Status::IOError("footer row group ", rg, " declares ", n, " rows");
            grouped += n;
        }
        if (grouped != footer->num_rows())
            return arrow::Status::IOError("footer row groups hold ", grouped, " rows, the footer declares ",
                                          footer->num_rows());
    } catch (const std::exception& e) {
        return arrow::Status::IOError(e.what());
    }
    ARROW_ASSIGN_OR_RAISE(auto reader, parquet::arrow::FileReader::Make(pool, std::move(pq), props));
    return std::shared_ptr<parquet::arrow::FileReader>(std::move(reader));
}

arrow::Result<std::shared_ptr<arrow::RecordBatchReader>> batch_reader(
    std::shared_ptr<parquet::arrow::FileReader> reader, const std::vector<int>& row_groups,
    const std::vector<int>* leaves) {
    std::unique_ptr<arrow::RecordBatchReader> inner;
    int64_t declared_rows = 0;
    try {
        const auto metadata = reader->parquet_reader()->metadata();
        for (int rg : row_groups) declared_rows += metadata->RowGroup(rg)->num_rows();
        if (leaves) {
            ARROW_ASSIGN_OR_RAISE(inner, reader->GetRecordBatchReader(row_groups, *leaves));
        } else {
            ARROW_ASSIGN_OR_RAISE(inner, reader->GetRecordBatchReader(row_groups));
        }
    } catch (const std::exception& e) {
        return arrow::Status::IOError(e.what());
    }
    return std::make_shared<OwningBatchReader>(std::move(reader), std::move(inner), declared_rows);
}

arrow::Result<std::vector<std::shared_ptr<arrow::RecordBatch>>> drain(arrow::RecordBatchReader& reader) {
    std::vector<std::shared_ptr<arrow::RecordBatch>> out;
    while (true) {
        std::shared_ptr<arrow::RecordBatch> b;
        ARROW_RETURN_NOT_OK(reader.ReadNext(&b));
        if (!b) return out;
        out.push_back(std::move(b));
    }
}

int first_leaf_named(const parquet::SchemaDescriptor& schema, std::string_view name) {
    for (int i = 0; i < schema.num_columns(); ++i)
        if (top_name(schema.Column(i)) == name) return i;
    return -1;
}

std::vector<int> leaves_named(const parquet::SchemaDescriptor& schema, std::string_view name) {
    std::vector<int> out;
    for (int i = 0; i < schema.num_columns(); ++i)
        if (top_name(schema.Column(i)) == name) out.push_back(i);
    return out;
}

}  // namespace korvel::nodes
