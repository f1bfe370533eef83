// The self-checking body of one WAL segment: one CRC-32 per record and one over the body.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace korvel {

// One record of a segment. `payload` is opaque to the frame; it views bytes kept alive by
// `owner` (or by the caller when `owner` is null).
struct WalRecord {
    uint64_t lsn = 0;
    std::string_view payload;
    std::shared_ptr<const std::string> owner;

    // A record that owns its payload bytes.
    static WalRecord owned(uint64_t lsn, std::string payload);
};

struct WalFrame {
    // The frame stores the record count and each payload length in 32 bits; a batch beyond
    // that can't be framed and is refused (Invariant) rather than truncated into a body that
    // recovery could never read.
    static StorageResult<void> check_limits(uint64_t seq, uint64_t record_count,
                                            uint64_t largest_payload);
    static StorageResult<void> check_limits(uint64_t seq, const std::vector<WalRecord>& records);

    // Encodes the records in the given order into one body, allocated once at its final size.
    static std::shared_ptr<const std::string> encode(const std::vector<WalRecord>& records);

    // Checks a whole body and returns its records in body order; payloads share `body`.
    // Failures are Corrupted with path "wal#{seq}". Never reads outside the body and never
    // sizes anything from the declared count beyond what the bytes can hold.
    static StorageResult<std::vector<WalRecord>> decode(uint64_t seq,
                                                        std::shared_ptr<const std::string> body);
};

}  // namespace korvel
