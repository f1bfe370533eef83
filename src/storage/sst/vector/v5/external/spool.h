// The build spool of a vector v5 base: "KV5SPL01", the dimension, then checksummed row records
// (u32 length, payload, u32 CRC-32). The compactions push winner rows into a SpoolWriter in
// ascending NodeId order; every pass of the build streams spools with read_spool_row and copies
// rows by their stored payloads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/node_id.h"
#include "core/value.h"
#include "storage/spool/index_build_settings.h"
#include "storage/sst/vector/v5/external/spool_file.h"

namespace korvel::sst::vector::v5_external {

inline constexpr std::string_view kSpoolMagic = "KV5SPL01";
inline constexpr uint64_t kSpoolHeaderBytes = 12;
inline constexpr uint64_t kMaxRowFilters = 65536;
inline constexpr uint64_t kMaxFilterTextBytes = 16777216;

// One record read back; `payload` is the record's bytes exactly as stored.
struct SpoolRow {
    NodeId node_id;
    std::vector<float> vector;
    std::vector<std::pair<std::string, std::string>> filters;  // (property, value key)
    std::string payload;
};

// 4 d + payload length + 48 + property length + value length per pair: what a pass charges for
// holding one row.
uint64_t working_bytes(const SpoolRow& row);

// One partition's rows; the file vanishes with it.
struct ChildSpool {
    uint64_t rows = 0;
    uint64_t bytes_written = kSpoolHeaderBytes;
    SpoolFile file;
};

// Appends one record: u32 length, payload, CRC-32 of the payload.
StorageResult<void> write_spool_row(SpoolFile& file, std::string_view payload);
// Rewinds and checks the 12-byte header against `dim`.
StorageResult<void> read_spool_header(SpoolFile& file, uint64_t dim);
// The next row, or nothing at the end of the spool. A record longer than `size_limit` - 8 is
// refused before its payload is read.
StorageResult<std::optional<SpoolRow>> read_spool_row(SpoolFile& file, uint64_t dim, uint64_t size_limit);
// A new spool in `dir` holding only the header.
StorageResult<ChildSpool> create_partition_spool(const std::string& dir, uint64_t dim);

// Filter values of one row: property name -> value (Null, Bool or Str).
using RowFilters = std::map<std::string, Value, std::less<>>;

// The input spool of one build. Owns its file, which vanishes when the writer (or the build that
// consumed it) is dropped. One thread at a time.
class SpoolWriter {
public:
    // Checks the settings (creating the spool directory) and makes the file. Nothing is
    // written before the first row.
    static StorageResult<SpoolWriter> create(const VectorV5ExternalSettings& config);

    // Appends one row. Rows come in strictly ascending NodeId order with one dimension; filter
    // values are Null (the name still joins the filter schema), Bool or Str. A refused row
    // leaves the writer as it was (except that a first row refused after fixing the dimension
    // leaves the dimension and header written).
    StorageResult<void> push_row(const NodeId& id, std::span<const float> vector, const RowFilters& filters);

    const VectorV5ExternalSettings& config() const { return config_; }
    std::optional<uint64_t> dimension() const { return dimension_; }
    uint64_t rows() const { return rows_; }
    const std::set<std::string, std::less<>>& filter_schema() const { return schema_; }
    uint64_t schema_bytes() const { return schema_bytes_; }
    uint64_t largest_row() const { return largest_row_; }
    uint64_t peak_bytes() const { return peak_bytes_; }
    uint64_t spool_bytes() const { return spool_bytes_; }
    SpoolFile& file() { return file_; }

private:
    VectorV5ExternalSettings config_;
    SpoolFile file_;
    std::optional<uint64_t> dimension_;
    uint64_t rows_ = 0;
    std::set<std::string, std::less<>> schema_;
    uint64_t schema_bytes_ = 0;
    uint64_t largest_row_ = 0;
    uint64_t peak_bytes_ = 0;
    uint64_t spool_bytes_ = 0;
    std::optional<NodeId> last_id_;
};

}  // namespace korvel::sst::vector::v5_external
