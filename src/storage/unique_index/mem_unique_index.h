// MemUniqueIndex: the writer's in-memory view of who holds which unique key, per constraint,
// kept current as node writes are staged, with an undo log per staged batch so that a discard
// restores it exactly, and a second one from a savepoint inside the batch. Shared with snapshots; every operation runs under one blocking lock that
// is held only for in-memory work. If a holder ever fails mid-update the index refuses all
// later use with Invariant "unique index lock" instead of answering from a torn state.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "storage/unique_index/unique_key_map.h"

namespace korvel {

// A constraint: its label ("" = every node) and its property names in ascending byte order.
struct UniqueConstraintKey {
    std::string label;
    std::vector<std::string> properties;
    friend bool operator==(const UniqueConstraintKey&, const UniqueConstraintKey&) = default;
};
struct UniqueConstraintKeyHash {
    size_t operator()(const UniqueConstraintKey& c) const noexcept;
};

// What the staged batch changed under one constraint, to be undone on discard.
struct UniqueUndoLog {
    std::unordered_map<NodeId, std::optional<UniqueKey>> prior_keys;
    std::unordered_map<UniqueKey, bool, UniqueKeyHash> prior_released;
    // The map was built while the batch was staged: a discard drops it whole.
    bool rebuilt = false;
};

// What changed under one constraint since the savepoint, to be undone by a rollback to it.
struct UniqueSavepointLog {
    std::unordered_map<NodeId, std::optional<UniqueKey>> prior_keys;
    std::unordered_map<UniqueKey, bool, UniqueKeyHash> prior_released;
    // The map was created or replaced since: a rollback drops it, and memory no longer decides
    // (the next reservation scans), which is never wrong.
    bool dropped = false;
};

struct UniqueProbe {
    enum class Kind { Undecided, Free, Taken };
    Kind kind = Kind::Undecided;
    NodeId holder;  // Taken only
};

class MemUniqueIndex {
public:
    // The key of the node under a constraint, or nullopt when it has none.
    using KeyOf = std::function<std::optional<UniqueKey>(const UniqueConstraintKey&)>;

    // The node now has these labels; `key_of` gives its key under a constraint whose label
    // applies (it is not asked for the others).
    StorageResult<void> apply_upsert(const NodeId& node, const std::vector<std::string>& labels,
                                     const KeyOf& key_of);
    // The same, with each key collected from the node's properties.
    StorageResult<void> apply_upsert(const NodeId& node, const std::vector<std::string>& labels,
                                     const PropertyMap& properties);
    StorageResult<void> apply_tombstone(const NodeId& node);

    StorageResult<UniqueProbe> probe(const UniqueConstraintKey& constraint, const UniqueKey& key,
                                     const std::optional<NodeId>& exclude);
    // The holders (empty when known free), or nullopt when memory cannot decide.
    StorageResult<std::optional<std::vector<NodeId>>> lookup_owner(
        const UniqueConstraintKey& constraint, const UniqueKey& key);

    // Installs a complete map built from a scan of every live node of the label: each node with
    // its key (nullopt when it has none). `includes_staged`: the scan saw staged node writes.
    StorageResult<void> install_scanned_map(
        const UniqueConstraintKey& constraint,
        const std::vector<std::pair<NodeId, std::optional<UniqueKey>>>& nodes,
        bool includes_staged);

    // Seeds a partial map with resolutions found by a batch lookup: per key its holder or none
    // (free). Keys the map already knows are left alone; a complete map is left alone.
    // `staged_node_writes`: the batch holds node writes, so changes are undo-logged.
    StorageResult<void> seed_resolutions(
        const UniqueConstraintKey& constraint,
        const std::vector<std::pair<UniqueKey, std::optional<NodeId>>>& resolutions,
        bool staged_node_writes);

    // Commit, discard and the clears below also end the savepoint. A commit's logs go into
    // `ended` when given, for the caller to free where it likes (a large batch's take a while).
    StorageResult<void> commit_pending(std::shared_ptr<void>* ended = nullptr);
    StorageResult<void> rollback_pending();
    // Starts a savepoint inside the staged batch (ending any earlier one); returns its token.
    StorageResult<uint64_t> begin_savepoint();
    // Puts every claim back as it was when savepoint `token` began, and ends it. Invariant when
    // that savepoint has ended since (a commit, discard or newer savepoint).
    StorageResult<void> rollback_savepoint(uint64_t token);
    StorageResult<void> retain_complete();
    StorageResult<void> clear();

    // Whether a map, or a complete map, exists for the constraint (tests and diagnostics).
    bool has_map(const UniqueConstraintKey& constraint);
    bool has_complete_map(const UniqueConstraintKey& constraint);

private:
    class Guard;
    void log_change(const UniqueConstraintKey& c, UniqueKeyMap& m, const NodeId& node,
                    const std::optional<UniqueKey>& new_key);
    // The savepoint log of `c`, made on its first change since the savepoint; null without one.
    UniqueSavepointLog* save_log(const UniqueConstraintKey& c);
    // Ends the savepoint, if any.
    void end_savepoint();

    std::mutex mu_;
    bool poisoned_ = false;
    std::unordered_map<UniqueConstraintKey, UniqueKeyMap, UniqueConstraintKeyHash> maps_;
    std::unordered_map<UniqueConstraintKey, UniqueUndoLog, UniqueConstraintKeyHash> undo_;
    // The open savepoint: its token (0 when none) and its logs.
    uint64_t savepoint_ = 0;
    uint64_t next_savepoint_ = 1;
    std::unordered_map<UniqueConstraintKey, UniqueSavepointLog, UniqueConstraintKeyHash> save_;
};

}  // namespace korvel
