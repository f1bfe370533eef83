// Run files of the version 4 full-text build ("KFT4RUN1"): sorted sort records spilled to an
// anonymous spool file, read back with every check before a record is used, and merged pairwise.
//
// Layout: magic, u64 record count, u64 payload length, u32 CRC-32 of the payload (28 bytes),
// then the records: u32 term length K, K bytes of UTF-8, u8 tag, u64 a, u32 b, u32 c, u8 d.
// Tags: 1 df change (a mutation ordinal, d 0x01 or 0xFF), 2 occurrence (a document, b position
// below c the token count), 3 filter member (a document), 4 term statistic (a signed delta).
// A run is trusted only once its CRC-32 matched at its end; the merge reads every run to the end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"
#include "storage/sst/paged_index/scratch_file.h"
#include "storage/sst/text/v4/sort_record.h"

namespace korvel::text_v4 {

inline constexpr std::string_view kRunMagic = "KFT4RUN1";
inline constexpr uint64_t kRunHeaderBytes = 28;
// What a record needs besides its term: the length field and the fixed fields.
inline constexpr uint64_t kRunRecordFixedBytes = 22;
// A term of K bytes may be read only when K + 66 fits the per-record budget; admission charges
// the same, so a record that was admitted can always be read back.
inline constexpr uint64_t kRunRecordReadSlack = 66;
// Runs are written and read in blocks of about this many bytes.
inline constexpr uint64_t kRunWriteBlock = 64 * 1024, kRunReadBlock = 64 * 1024;

// One finished run: its file (positioned at 0) and its total length.
struct Run {
    paged_index::ScratchFile file;
    uint64_t length = 0;
};

class RunWriter {
public:
    // A new run in `spool_dir`; the header is a placeholder until write_run.
    static StorageResult<RunWriter> create(const std::string& spool_dir);

    // Appends one record; records must come in strictly ascending order (callers check).
    StorageResult<void> encode_record(std::string_view term, const SortFields& fields);
    StorageResult<void> encode_record(const SortRecord& r) { return encode_record(r.term, r.fields); }
    // Writes the header over the placeholder, checks the file length and rewinds.
    StorageResult<Run> write_run() &&;

    uint64_t record_count() const { return count_; }

private:
    explicit RunWriter(paged_index::ScratchFile file) : file_(std::move(file)) {}
    StorageResult<void> flush_pending();

    paged_index::ScratchFile file_;
    std::string pending_;  // encoded records not yet appended to the file
    uint32_t crc_ = 0;
    uint64_t count_ = 0;
    uint64_t payload_ = 0;
};

class RunReader {
public:
    // Checks magic and lengths against `expected_length` and the file; the file is dropped (so
    // removed) on failure. `record_limit` is the build's per-record budget.
    static StorageResult<RunReader> open(Run run, uint64_t record_limit);

    // The next record, or none once every record was read and the checksum matched.
    StorageResult<std::optional<SortRecord>> next_record();

private:
    RunReader(paged_index::ScratchFile file, uint64_t count, uint64_t payload, uint32_t crc,
              uint64_t limit)
        : file_(std::move(file)), count_(count), payload_(payload), crc_(crc), limit_(limit) {}
    StorageResult<std::string_view> take(uint64_t n);

    paged_index::ScratchFile file_;
    uint64_t count_ = 0, payload_ = 0;
    uint32_t crc_ = 0, running_crc_ = 0;
    uint64_t limit_ = 0;
    uint64_t records_read_ = 0, bytes_read_ = 0;
    uint64_t fetched_ = 0;  // payload bytes read from the file (bytes_read_ of them consumed)
    bool done_ = false;
    std::string buf_;       // fetched bytes, consumed up to pos_
    size_t pos_ = 0;
    std::string block_;
};

// Merges two runs (the first wins nothing: equal heads are an error) into a new run in
// `spool_dir`. Both inputs are consumed and removed in every outcome.
StorageResult<Run> merge_runs(Run first, Run second, const std::string& spool_dir,
                              uint64_t record_limit);

}  // namespace korvel::text_v4
