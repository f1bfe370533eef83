// The self-checking body of one WAL segment: one CRC-32 per record and one over the body.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "storage/wal/wal_body.h"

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

// Builds one body record by record, for a caller that knows the record count and the payload
// bytes up front and writes each payload in place (no payload is held twice). In memory the
// buffer is allocated once at its final size (WalFrame::encode is this over a list of records);
// spooled, the body goes to a spool file a piece at a time, checksummed as it goes.
class WalFrameBuilder {
public:
    WalFrameBuilder(uint32_t count, uint64_t first_lsn, size_t payload_bytes);
    WalFrameBuilder(WalFrameBuilder&&) noexcept;
    WalFrameBuilder& operator=(WalFrameBuilder&&) noexcept;
    ~WalFrameBuilder();
    // In memory up to `spool_above` body bytes, else spooled to a new file in the spool
    // directory (Io when it cannot be made).
    static StorageResult<WalFrameBuilder> for_body(uint32_t count, uint64_t first_lsn,
                                                   uint64_t payload_bytes,
                                                   uint64_t spool_above = kSpoolBodyAbove);
    // Bodies above this are spooled by default: what a commit holds of its segment at most.
    static constexpr uint64_t kSpoolBodyAbove = uint64_t{4} << 20;

    // Appends one record; `write(out)` must append exactly `size` payload bytes to `out`.
    template <class Write>
    void add(uint64_t lsn, size_t size, Write&& write) {
        const size_t at = begin_record(lsn, size);
        write(out_);
        end_record(at);
    }
    // The body of an in-memory builder.
    std::shared_ptr<const std::string> finish() &&;
    // The body either way; a failed spool write, or a body whose length is not the one the
    // header promised, is reported here.
    StorageResult<SegmentBody> finish_body() &&;

private:
    struct Spool;
    WalFrameBuilder(uint32_t count, uint64_t first_lsn, std::unique_ptr<Spool> spool);
    void header(uint32_t count, uint64_t first_lsn);
    size_t begin_record(uint64_t lsn, size_t size);
    void end_record(size_t at);
    // Moves the buffered bytes to the spool file, folding them into the body's CRC when
    // `body_crc` (the footer itself is not covered).
    void spill(bool body_crc);
    std::string out_;
    std::unique_ptr<Spool> spool_;  // null in memory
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
