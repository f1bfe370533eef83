// The value of one entry of a node table's exact node-record index: its LSN and the node's write
// record, raw or zstd-compressed, or nothing for a tombstone. The header's raw length bounds the
// memory a record can claim.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace korvel {

struct DecodedExactRecord {
    uint64_t lsn = 0;
    std::optional<std::string> payload;  // none: a tombstone; present even when empty
};

// The same, its payload pointing into the value (stored raw) or into the caller's buffer
// (compressed).
struct ExactRecordView {
    uint64_t lsn = 0;
    std::optional<std::string_view> payload;
};

namespace exact_node_record {
// Checks and decodes one value; every failure is an invariant error naming the defect.
StorageResult<DecodedExactRecord> decode(std::string_view value);
// The same, decompressing into `scratch`, whose earlier contents are replaced and whose
// capacity is reused: a reader decoding record after record allocates once. The view lives as
// long as `value` and `scratch` are untouched.
StorageResult<ExactRecordView> decode_into(std::string_view value, std::string& scratch);
}  // namespace exact_node_record

}  // namespace korvel
