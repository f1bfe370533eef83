/*
 * Sets up Parquet output for node tables in two steps. parquet_writer_properties turns the table
 * options into Parquet settings, and open_parquet_writer takes those settings and opens an Arrow
 * file writer over a stream. Both draw on the same memory pool, and the writer stores the Arrow
 * schema in the file's metadata.
 */
#include "storage/sst/nodes/node_parquet_writer.h"

#include <arrow/ipc/writer.h>
#include <arrow/util/base64.h>
#include <arrow/util/key_value_metadata.h>
#include <parquet/arrow/schema.h>
#include <parquet/exception.h>
#include <parquet/file_writer.h>
#include <parquet/schema.h>

#include <limits>

namespace korvel::nodes {

namespace {

// The return after the switch covers a value outside the enumerators.
parquet::Compression::type codec_of(NodeSstWriterOptions::Codec c) {
    switch (c) {
        case NodeSstWriterOptions::Codec::Uncompressed: return parquet::Compression::UNCOMPRESSED;
        case NodeSstWriterOptions::Codec::Snappy: return parquet::Compression::SNAPPY;
        case NodeSstWriterOptions::Codec::Zstd: return parquet::Compression::ZSTD;
        case NodeSstWriterOptions::Codec::Lz4: return parquet::Compression::LZ4_HADOOP;
    }
    return parquet::Compression::ZSTD;
}

// A plain cast would turn a huge option into a negative one: UINT64_MAX would become -1, where
// this gives INT64_MAX, in effect no limit.
int64_t clamp_i64(uint64_t v) {
    return v > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                           : static_cast<int64_t>(v);
}

// Works beside the byte limit on data pages: whichever is reached first ends the page.
constexpr int64_t kDataPageRowLimit = 20000;
// In bytes, 1048576. A column chunk whose dictionary outgrows it goes on in the PLAIN encoding set
// below.
constexpr int64_t kDictionaryPageLimit = 1 << 20;

}  // namespace

// The memory of the Parquet writes. Arrow's default allocator hands its freed pages back to
// the system and takes fresh ones for the next batch's encoders and buffers, each zeroed by the
// kernel (a third of the write's time); the system allocator keeps them for reuse.
arrow::MemoryPool* parquet_write_pool() { return arrow::system_memory_pool(); }

std::shared_ptr<parquet::WriterProperties> parquet_writer_properties(const NodeSstWriterOptions& o) {
    parquet::WriterProperties::Builder b;
    // The statistics size limit is raised to the maximum because Parquet leaves out min and max
    // values longer than the limit, and pruning needs them. Zero batch and row group sizes are
    // lifted to 1, so each write step and row group can hold at least one row.
    b.memory_pool(parquet_write_pool())
        ->version(parquet::ParquetVersion::PARQUET_2_6)
        ->data_page_version(parquet::ParquetDataPageVersion::V2)
        ->compression(codec_of(o.compression))
        ->enable_dictionary()
        ->dictionary_pagesize_limit(kDictionaryPageLimit)
        ->encoding(parquet::Encoding::PLAIN)
        ->enable_statistics()
        ->max_statistics_size(std::numeric_limits<int32_t>::max())
        ->set_size_statistics_level(parquet::SizeStatisticsLevel::None)
        ->disable_write_page_index()
        ->enable_page_checksum()
        ->data_pagesize(clamp_i64(o.data_page_size_limit))
        ->max_rows_per_page(kDataPageRowLimit)
        ->write_batch_size(clamp_i64(o.write_batch_size == 0 ? 1 : o.write_batch_size))
        ->max_row_group_length(clamp_i64(o.max_row_group_rows == 0 ? 1 : o.max_row_group_rows));
    // Uncompressed and Snappy have no compression level, so the option is ignored for them.
    if (o.compression != NodeSstWriterOptions::Codec::Uncompressed &&
        o.compression != NodeSstWriterOptions::Codec::Snappy)
        b.compression_level(o.compression_level);
    return b.build();
}

arrow::Result<std::unique_ptr<parquet::arrow::FileWriter>> open_parquet_writer(
    const std::shared_ptr<arrow::Schema>& schema, std::shared_ptr<arrow::io::OutputStream> sink,
    std::shared_ptr<parquet::WriterProperties> props) {
    // List children keep the Arrow name "item", so readers get back exactly the schema written.
    auto arrow_props = parquet::ArrowWriterProperties::Builder().disable_compliant_nested_types()->build();
    // Owns the schema tree that `root` points into, so it must stay alive while the fields are
    // collected.
    std::shared_ptr<parquet::SchemaDescriptor> descr;
    ARROW_RETURN_NOT_OK(parquet::arrow::ToParquetSchema(schema.get(), *props, *arrow_props, &descr));
    const parquet::schema::GroupNode* root = descr->group_node();
    parquet::schema::NodeVector fields;
    // The root's name cannot be changed in place, so a new root takes over the same fields in the
    // same order, and column positions stay as they were.
    for (int i = 0; i < root->field_count(); ++i) fields.push_back(root->field(i));
    auto named_root = std::static_pointer_cast<parquet::schema::GroupNode>(
        parquet::schema::GroupNode::Make("arrow_schema", parquet::Repetition::REQUIRED, fields));
    // The serialized schema is binary, hence the base64 text in the metadata value. It is added by
    // hand because FileWriter::Make receives a file that is already open.
    ARROW_ASSIGN_OR_RAISE(auto ipc, arrow::ipc::SerializeSchema(*schema));
    auto kv = arrow::key_value_metadata({"ARROW:schema"}, {arrow::util::base64_encode(ipc->ToString())});
    std::unique_ptr<parquet::ParquetFileWriter> file_writer;
    // Parquet reports failures here by throwing; the catch turns them into a Status, like the
    // other errors of this function.
    try {
        file_writer = parquet::ParquetFileWriter::Open(std::move(sink), named_root, props, kv);
    } catch (const std::exception& e) {
        return arrow::Status::IOError(e.what());
    }
    std::unique_ptr<parquet::arrow::FileWriter> writer;
    ARROW_RETURN_NOT_OK(parquet::arrow::FileWriter::Make(parquet_write_pool(), std::move(file_writer),
                                                         schema, arrow_props, &writer));
    return writer;
}

}  // namespace korvel::nodes
