// The stages of the version 3 build below the builder: the occurrence buffer with its memory
// accounting, the occurrence run files ("KFTXRUN1": magic, u64 record count, u64 payload
// length, u32 CRC-32 of the payload, then records of u32 term length, term, u32 document,
// u32 position, u32 document length) with their reader and pairwise merge, and the output
// assembler that turns the final sorted run into posting blocks, term records, dictionary
// blocks and the sparse directory.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "storage/sst/paged_index/scratch_file.h"
#include "storage/sst/text/v3/format.h"
#include "storage/sst/text/v4/run_file.h"
#include "storage/sst/text/v4/sort_buffer.h"

namespace korvel::text_v3_external {

using text_v4::Run;

inline constexpr std::string_view kRunMagic = "KFTXRUN1";
inline constexpr uint64_t kRunHeaderBytes = 28;
// What the budget charges a buffered occurrence besides its term.
inline constexpr uint64_t kRecordBytes = 40;
inline constexpr uint64_t kMaxSpoolBytes = 268435456;
inline constexpr std::string_view kMemoryVar = "KORVEL_INDEX_BUILD_MEMORY_BYTES";

struct Occurrence {
    std::string term;
    uint32_t document = 0;
    uint32_t position = 0;
    uint32_t document_length = 0;
    friend bool operator==(const Occurrence&, const Occurrence&) = default;
};
struct OccurrenceView {
    std::string_view term;
    uint32_t document = 0;
    uint32_t position = 0;
    uint32_t document_length = 0;
};
// By term bytes, document, position, then document length.
int compare_occurrences(const OccurrenceView& a, const OccurrenceView& b);
inline OccurrenceView view_of(const Occurrence& o) { return {o.term, o.document, o.position, o.document_length}; }

class OccurrenceRunWriter {
public:
    static StorageResult<OccurrenceRunWriter> create(const std::string& spool_dir);
    StorageResult<void> write(const OccurrenceView& o);
    // Header over the placeholder, length check, rewind.
    StorageResult<Run> finish() &&;

private:
    explicit OccurrenceRunWriter(paged_index::ScratchFile file) : file_(std::move(file)) {}
    paged_index::ScratchFile file_;
    std::string scratch_;
    uint32_t crc_ = 0;
    uint64_t count_ = 0;
    uint64_t payload_ = 0;
};

class OccurrenceRunReader {
public:
    // `record_limit` is the build's budget: no record of a term of T bytes with T + 40 above it.
    static StorageResult<OccurrenceRunReader> open(Run run, uint64_t record_limit);
    // The next record, or none once all were read and the checksum matched (and after that).
    StorageResult<std::optional<Occurrence>> next();

private:
    OccurrenceRunReader(paged_index::ScratchFile file, uint64_t count, uint64_t payload, uint32_t crc, uint64_t limit)
        : file_(std::move(file)), count_(count), payload_(payload), crc_(crc), limit_(limit) {}
    StorageResult<uint32_t> u32();

    paged_index::ScratchFile file_;
    uint64_t count_ = 0, payload_ = 0;
    uint32_t crc_ = 0, running_ = 0;
    uint64_t limit_ = 0;
    uint64_t returned_ = 0, consumed_ = 0;
    bool ended_ = false;
    std::string buf_;
};

// Both inputs are closed (so removed) in every outcome.
StorageResult<Run> merge_occurrence_runs(Run first, Run second, const std::string& spool_dir, uint64_t record_limit);
// The same for any number of runs, each read once.
StorageResult<Run> merge_occurrence_runs(std::vector<Run> runs, const std::string& spool_dir, uint64_t record_limit);

// Occurrences of the documents pushed since the last spill, within the budget: 40 bytes per
// record plus its term, as accounted; records live in fixed chunks and terms in an arena, so the
// heap stays near the accounted size without regrowth copies.
class OccurrenceBuffer {
public:
    OccurrenceBuffer(uint64_t budget, std::string spool_dir);
    OccurrenceBuffer(OccurrenceBuffer&&) noexcept;
    OccurrenceBuffer& operator=(OccurrenceBuffer&&) noexcept;
    ~OccurrenceBuffer();

    // Buffers one occurrence at position `*position` (then advanced), spilling first when it
    // would not fit.
    StorageResult<void> push(uint64_t& position, uint32_t document, uint32_t document_length, std::string_view term);
    // Sorts and writes the buffered records as one run and carries it into the run slots.
    StorageResult<void> spill_run();
    // The final run: the slots folded, lowest first (none when nothing was ever buffered).
    StorageResult<std::optional<Run>> fold() &&;

    uint64_t size() const;
    uint64_t logical_bytes() const { return logical_; }
    uint64_t peak_logical_bytes() const { return peak_; }
    uint64_t runs_written() const;
    uint64_t merges() const;
    uint64_t spool_bytes() const;
    std::vector<bool> occupancy() const;

private:
    struct Records;
    uint64_t budget_;
    std::string spool_dir_;
    std::unique_ptr<Records> records_;
    uint64_t logical_ = 0, peak_ = 0;
    text_v4::RunSlots slots_;
};

// The posting and dictionary sections of one object, written into `output` at its end.
class OutputAssembler {
public:
    static StorageResult<OutputAssembler> create(paged_index::ScratchFile& output, const std::string& spool_dir);
    OutputAssembler(OutputAssembler&&) noexcept;
    ~OutputAssembler();

    // Every occurrence of the final run, in order, into postings, blocks and term records.
    StorageResult<void> consume_final_run(Run run, uint64_t record_limit);
    // The dictionary blocks and the sparse directory; afterwards the directory spool is rewound.
    StorageResult<void> finish();
    // Writes the footer's directory (u64 count, then every entry) from the sparse directory
    // spool through `sink`; checks every record's CRC-32.
    StorageResult<void> copy_dictionary_directory(const std::function<StorageResult<void>(std::string_view)>& sink);

    uint64_t term_count() const;
    uint64_t directory_count() const;
    uint64_t spool_bytes() const;

    struct State;

private:
    explicit OutputAssembler(std::unique_ptr<State> s);
    std::unique_ptr<State> s_;
};

}  // namespace korvel::text_v3_external
