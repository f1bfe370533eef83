// Loading a vault: walk, sort by path, parse, prune when asked, stage the graph, commit every
// `commit_every` staged writes and once at the end, so the load is durable when it returns.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>

#include "core/result.h"

namespace korvel {
class WriterSession;
}

namespace korvel::markdown {

struct VaultLoadOptions {
    std::string label = "Note";          // label of note and placeholder nodes
    std::string edge_type = "LINKS_TO";  // type of link edges
    uint64_t commit_every = 1000;        // staged writes per intermediate commit; 0: none
    bool prune = false;                  // tombstone what the vault no longer produces
    bool placeholders = false;           // stub notes for targets that match nothing
};

struct VaultLoadReport {
    uint64_t notes_loaded = 0;
    uint64_t links_resolved = 0;
    uint64_t links_dangling = 0;
    uint64_t embeds_resolved = 0;
    uint64_t embeds_dangling = 0;
    uint64_t name_collisions = 0;
    uint64_t aliases_registered = 0;
    uint64_t notes_pruned = 0;
    uint64_t links_pruned = 0;
    uint64_t embeds_pruned = 0;
    uint64_t tags_loaded = 0;
    uint64_t tag_links = 0;
    uint64_t tags_pruned = 0;
    uint64_t tag_links_pruned = 0;
    uint64_t subtag_edges = 0;
    uint64_t subtag_edges_pruned = 0;
    uint64_t placeholders_created = 0;
    uint64_t commit_batches = 0;  // intermediate commits; the final one is not counted
};

// The counters under their names, in the order callers publish them.
std::array<std::pair<const char*, uint64_t>, 18> report_entries(const VaultLoadReport& r);

struct VaultLoadError {
    // Load: a failure before the final commit (walk, prune scan, staging, intermediate commit).
    // FinalCommit: the last commit failed; `text` is the storage error's.
    enum class Stage { Load, FinalCommit };
    Stage stage;
    std::string text;
};

// The load itself. The caller holds the writer mutex for the whole call. What intermediate
// commits made durable stays after a failure; later writes stay staged in the session.
Result<VaultLoadReport, VaultLoadError> load_vault(WriterSession& session, const std::string& path,
                                                   const VaultLoadOptions& options);

// The batching rule, after each staged write (counted in `staged` already): commits when
// `staged` reached `commit_every`, then counts the batch and resets `staged`. The error is the
// storage error's text.
Result<void, std::string> maybe_commit_batch(WriterSession& session,
                                             const VaultLoadOptions& options, uint64_t& staged,
                                             VaultLoadReport& report);

}  // namespace korvel::markdown
