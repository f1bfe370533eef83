// Run files of the version 4 full-text build ("KFT4RUN1"): sorted sort records spilled to an
// anonymous spool file, read back with every check before a record is used, and merged.
//
// Layout: magic, u64 record count, u64 payload length, u32 CRC-32 of the payload (28 bytes),
// then the records: u32 term length K, K bytes of UTF-8, u8 tag, u64 a, u32 b, u32 c, u8 d.
// Tags: 1 df change (a mutation ordinal, d 0x01 or 0xFF), 2 occurrence (a document, b position
// below c the token count), 3 filter member (a document), 4 term statistic (a signed delta).
// A run is trusted only once its CRC-32 matched at its end; the merge reads every run to the end.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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
// Sort records a spill or a merge handles between two cancellation checks (a millisecond or
// so of work); a power of two.
inline constexpr uint64_t kRecordsPerCheck = 4096;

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

// A record read from a run: the term points into the reader's buffer and stays valid until
// that reader reads again.
struct SortRecordView {
    std::string_view term;
    SortFields fields;
    bool operator<(const SortRecordView& o) const { return compare_records(term, fields, o.term, o.fields) < 0; }
};

class RunReader {
public:
    // Checks magic and lengths against `expected_length` and the file; the file is dropped (so
    // removed) on failure. `record_limit` is the build's per-record budget.
    static StorageResult<RunReader> open(Run run, uint64_t record_limit);

    // The next record, or none once every record was read and the checksum matched.
    StorageResult<std::optional<SortRecord>> next_record();
    // The same without copying the term (see SortRecordView).
    StorageResult<std::optional<SortRecordView>> next_view();
    // Once every record was read: gives the file's disk space back a step at a time, checking
    // for cancellation between steps, since dropping a run of hundreds of MiB at once can hold
    // a busy disk for a long while.
    StorageResult<void> release();

private:
    RunReader(paged_index::ScratchFile file, uint64_t count, uint64_t payload, uint32_t crc,
              uint64_t limit)
        : file_(std::move(file)), count_(count), payload_(payload), crc_(crc), limit_(limit) {}
    // The next `n` payload bytes, valid until the next call.
    StorageResult<const char*> take(uint64_t n);
    StorageResult<void> fill(uint64_t n);

    paged_index::ScratchFile file_;
    uint64_t count_ = 0, payload_ = 0;
    uint32_t crc_ = 0, running_crc_ = 0;
    uint64_t limit_ = 0;
    uint64_t records_read_ = 0, bytes_read_ = 0;
    uint64_t fetched_ = 0;  // payload bytes read from the file (bytes_read_ of them consumed)
    bool done_ = false;
    // Fetched bytes: [begin_, end_) not yet consumed. Read straight from the file, one block
    // at a time (larger only for a record that needs it).
    std::unique_ptr<char[]> buf_;
    size_t capacity_ = 0, begin_ = 0, end_ = 0;
};

// Merges any number of runs into one ascending stream, reading each run once. Two equal
// records from different runs fail with "duplicate text v4 record encountered while merging",
// a run out of order with "text v4 run merge produced non-increasing records".
class RunMerge {
public:
    // Opens every run (all of them are dropped, so removed, if one fails).
    static StorageResult<RunMerge> open(std::vector<Run> runs, uint64_t record_limit);

    // The next record (valid until the next call), or none once every run was read to its end
    // and its checksum matched.
    StorageResult<std::optional<SortRecordView>> next();

private:
    explicit RunMerge(std::vector<RunReader> readers) : readers_(std::move(readers)) {}
    bool less(uint32_t x, uint32_t y) const;
    void sift_down();

    std::vector<RunReader> readers_;
    std::vector<SortRecordView> heads_;
    std::vector<uint32_t> heap_;  // readers with a head, the smallest first
    bool started_ = false;
    std::optional<uint32_t> last_source_;
    uint64_t handed_ = 0;  // records handed out, for the cancellation checks
    std::string last_term_;
    SortFields last_fields_;
};

// Merges runs (the order does not matter: equal records are an error) into a new run in
// `spool_dir`. Every input is consumed and removed in every outcome.
StorageResult<Run> merge_runs(std::vector<Run> runs, const std::string& spool_dir, uint64_t record_limit);
StorageResult<Run> merge_runs(Run first, Run second, const std::string& spool_dir,
                              uint64_t record_limit);

}  // namespace korvel::text_v4
