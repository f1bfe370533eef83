#include "storage/parquet_loader/parquet_file.h"

#include <arrow/io/file.h>
#include <arrow/record_batch.h>
#include <parquet/arrow/schema.h>
#include <parquet/exception.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <numeric>

namespace korvel::parquet_loader {

namespace {

// The loader adds the file's name to each refusal.
StorageError failure(const std::string& what, const std::string& detail) {
    return StorageError::precondition(what + ": " + detail);
}

// The Parquet leaf columns under `field`, in schema order.
void leaves(const parquet::arrow::SchemaField& field, std::vector<int>& out) {
    if (field.is_leaf()) out.push_back(field.column_index);
    for (const auto& child : field.children) leaves(child, out);
}

// Opens `path` for reading only if it is a regular file. The open does not block, so a FIFO
// (or a device) is refused instead of waiting for a writer that may never come; the kind is
// checked on the open descriptor, so what is read is what was checked.
StorageResult<std::shared_ptr<arrow::io::ReadableFile>> open_regular(const std::string& path) {
    const std::string what = "open";
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return err(failure(what, std::strerror(errno)));
    struct stat st {};
    const char* refused = nullptr;
    if (::fstat(fd, &st) != 0) {
        refused = std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        refused = "not a regular file";
    }
    if (refused != nullptr) {
        ::close(fd);
        return err(failure(what, refused));
    }
    // Reads of a regular file never block; the flag goes so nothing below sees EAGAIN.
    (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    auto file = arrow::io::ReadableFile::Open(fd);
    if (!file.ok()) return err(failure(what, file.status().message()));
    return std::move(*file);
}

}  // namespace

int64_t batch_rows(uint64_t commit_every) {
    return commit_every >= 1 && commit_every < static_cast<uint64_t>(kMaxBatchRows)
               ? static_cast<int64_t>(commit_every)
               : kMaxBatchRows;
}

StorageResult<std::unique_ptr<parquet::arrow::FileReader>> open_file(const std::string& path,
                                                                     int64_t batch_rows) {
    auto file = KORVEL_TRY(open_regular(path));
    parquet::arrow::FileReaderBuilder builder;
    // The library reports some malformed footers by throwing.
    try {
        arrow::Status opened = builder.Open(file);
        if (!opened.ok()) return err(failure("open parquet reader", opened.message()));
        parquet::ArrowReaderProperties props;
        props.set_batch_size(batch_rows);
        builder.properties(props);
        auto reader = builder.Build();
        if (!reader.ok()) return err(failure("build parquet reader", reader.status().message()));
        return std::move(*reader);
    } catch (const std::exception& e) {
        return err(failure("open parquet reader", e.what()));
    }
}

StorageResult<std::unique_ptr<arrow::RecordBatchReader>> read_batches(
    parquet::arrow::FileReader& reader) {
    std::vector<int> fields(static_cast<size_t>(reader.manifest().schema_fields.size()));
    std::iota(fields.begin(), fields.end(), 0);
    return read_batches(reader, fields);
}

StorageResult<std::unique_ptr<arrow::RecordBatchReader>> read_batches(
    parquet::arrow::FileReader& reader, const std::vector<int>& fields) {
    std::vector<int> row_groups(static_cast<size_t>(reader.num_row_groups()));
    std::iota(row_groups.begin(), row_groups.end(), 0);
    std::vector<int> columns;
    for (int f : fields) leaves(reader.manifest().schema_fields.at(static_cast<size_t>(f)), columns);
    try {
        auto batches = reader.GetRecordBatchReader(row_groups, columns);
        if (!batches.ok()) return err(failure("build parquet reader", batches.status().message()));
        return std::move(*batches);
    } catch (const std::exception& e) {
        return err(failure("build parquet reader", e.what()));
    }
}

StorageResult<std::shared_ptr<arrow::RecordBatch>> next_batch(arrow::RecordBatchReader& batches) {
    std::shared_ptr<arrow::RecordBatch> batch;
    try {
        arrow::Status read = batches.ReadNext(&batch);
        if (!read.ok()) return err(failure("read parquet batch", read.message()));
    } catch (const std::exception& e) {
        return err(failure("read parquet batch", e.what()));
    }
    return batch;
}

}  // namespace korvel::parquet_loader
