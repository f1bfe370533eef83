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

// Builds one body record by record into a buffer allocated once at its final size, for a caller
// that knows the record count and the payload bytes up front and writes each payload in place
// (no payload is held twice). WalFrame::encode is this over a list of records.
class WalFrameBuilder {
public:
    WalFrameBuilder(uint32_t count, uint64_t first_lsn, size_t payload_bytes);
    // Appends one record; `write(out)` must append exactly `size` payload bytes to `out`.
    template <class Write>
    void add(uint64_t lsn, size_t size, Write&& write) {
        const size_t at = begin_record(lsn, size);
        write(out_);
        end_record(at);
    }
    std::shared_ptr<const std::string> finish() &&;

private:
    size_t begin_record(uint64_t lsn, size_t size);
    void end_record(size_t at);
    std::string out_;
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
