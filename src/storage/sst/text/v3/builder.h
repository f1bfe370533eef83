// The memory-bounded build of one version 3 full-text object during a node compaction. The
// compaction makes one builder per text index, pushes its documents in strictly ascending
// NodeId order, and finishes it on a blocking thread. The document table goes straight into the
// object file; token occurrences are buffered within the budget share and spilled as sorted
// runs to anonymous spool files, merged on a binary counter, and streamed into posting and
// dictionary blocks at the finish. Every file of a build is anonymous: a dropped or failed
// build leaves nothing behind.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/node_id.h"
#include "storage/manifest/text_index_descriptor.h"
#include "storage/sst/paged_index/scratch_file.h"

namespace korvel::text_v3 {

struct TextV3BuildCounters {
    uint64_t runs_written = 0;
    uint64_t run_merges = 0;
    uint64_t spool_bytes = 0;         // run files, merged runs and the block spools
    uint64_t peak_logical_bytes = 0;  // of the occurrence buffer, never above the budget
};

// A finished object, handed to its uploader.
struct TextV3Artifact {
    paged_index::ScratchFile file;  // rewound; removed when closed
    uint64_t length = 0;
    uint32_t doc_count = 0;
    uint64_t term_count = 0;
    uint64_t total_len = 0;
    NodeId min_node_id;
    NodeId max_node_id;
    TextV3BuildCounters counters;
};

class TextV3ExternalBuilder {
public:
    TextV3ExternalBuilder(TextV3ExternalBuilder&&) noexcept;
    TextV3ExternalBuilder& operator=(TextV3ExternalBuilder&&) noexcept;
    ~TextV3ExternalBuilder();

    const TextIndexDescriptor& descriptor() const;
    std::optional<uint32_t> label_id() const;
    bool poisoned() const;
    uint32_t document_count() const;
    uint64_t total_token_count() const;
    uint64_t memory_budget() const;

    // One document whose text the caller assembled (the index's string properties joined by
    // one space) for a node that belongs to the index. Refuses a poisoned builder and a NodeId
    // not above the previous one (Precondition); analyzes the text, writes the document record
    // and buffers its occurrences. Any failure poisons the builder.
    StorageResult<void> push_text(const NodeId& node_id, std::string_view text);

    // The build's own state (builder.cpp and the finish).
    struct State;
    explicit TextV3ExternalBuilder(std::unique_ptr<State> state);
    State& state() { return *s_; }

private:
    std::unique_ptr<State> s_;
};

}  // namespace korvel::text_v3

namespace korvel::compaction_input {
// The builder of one text index: label id looked up in `label_dictionary` (names by id),
// spool directory from the environment (checked when set), `memory_share` bytes of budget
// (Precondition when 0), and the object file with its magic.
StorageResult<text_v3::TextV3ExternalBuilder> new_text_v3_builder(const TextIndexDescriptor& descriptor,
                                                                  std::span<const std::string> label_dictionary,
                                                                  uint64_t memory_share);
}  // namespace korvel::compaction_input

namespace korvel::text_v3_external {
// Writes the rest of the object synchronously (the caller schedules it on a blocking thread):
// none for a builder without documents; Precondition for a poisoned one.
StorageResult<std::optional<text_v3::TextV3Artifact>> finish_blocking(text_v3::TextV3ExternalBuilder builder);
}  // namespace korvel::text_v3_external
