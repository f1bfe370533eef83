// Ranged reads of a stored Nodes SST: the Parquet library reads the object one range at a time
// from a ByteSource (the pinned generation through the range cache in a read, plain bytes in a
// test or fuzz target) instead of fetching it whole. The open loads the footer from one suffix
// fetch, checks the schema and reads projected row groups on demand.
#pragma once

#include <arrow/io/type_fwd.h>
#include <arrow/type_fwd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "storage/manifest/schema.h"
#include "storage/sst/nodes/node_sst_reader.h"
#include "storage/store/byte_source.h"

namespace korvel {

class NodeSstRangeReader {
public:
    // The footer fetch: the last 256 KiB (or the whole object), which holds the footer and
    // metadata of nearly every node table.
    static constexpr uint64_t kMetadataPrefetch = 262144;

    // `size` is the object's size as the caller knows it; `metadata`, when given, is answered
    // without any fetch.
    NodeSstRangeReader(std::shared_ptr<const ByteSource> source, uint64_t size, ParquetMetadata metadata = nullptr);

    // Exactly the bytes [start, end) of the source.
    StorageResult<SharedBytes> get_bytes(uint64_t start, uint64_t end) const;
    // One buffer per range, in the order asked.
    StorageResult<std::vector<SharedBytes>> get_byte_ranges(const std::vector<ByteRange>& ranges) const;
    // The held metadata, or the footer loaded from the object (and then held). The error is the
    // loader's text.
    Result<ParquetMetadata, std::string> get_metadata();

    // The object as an Arrow file whose every read goes through get_bytes / get_byte_ranges.
    std::shared_ptr<arrow::io::RandomAccessFile> file() const;

    const ByteSource& source() const { return *source_; }
    uint64_t size() const { return size_; }

private:
    std::shared_ptr<const ByteSource> source_;
    uint64_t size_ = 0;
    ParquetMetadata metadata_;
};

// An open ranged node table: the projected stream over its row groups.
struct NodeSstStream {
    std::shared_ptr<NodeSstRangeReader> reader;
    ParquetMetadata metadata;
    std::shared_ptr<arrow::Schema> schema;  // the file's
    std::vector<int> row_groups;            // in stream order
    std::optional<std::vector<int>> leaves;  // the projection; none: all
    size_t next = 0;                        // the next row group to read
    std::shared_ptr<void> file_reader;      // the library's reader, shared by the row groups
};

}  // namespace korvel
