/*
 * Keeps an in-memory map of key holders for each unique constraint, and answers who holds a key.
 * Writes pass through log_change before they touch a map, which fills the undo log of the current
 * batch and, while a savepoint is open, a second log for that savepoint. Commit drops the logs,
 * while the two rollbacks play them back through restore or erase maps that cannot be restored
 * entry by entry. Public methods take the one mutex, and those that use Guard refuse to work once
 * an exception has poisoned the index.
 */
#include "storage/unique_index/mem_unique_index.h"

#include <exception>
#include <string>

namespace korvel {

size_t UniqueConstraintKeyHash::operator()(const UniqueConstraintKey& c) const noexcept {
    size_t h = std::hash<std::string>()(c.label);
    for (const auto& p : c.properties) h = h * 31 + std::hash<std::string>()(p);
    return h;
}

// Holds the index lock; marks the index poisoned when an exception leaves the critical
// section, since the maps may then be half-updated.
class MemUniqueIndex::Guard {
public:
    // The count of exceptions in flight is taken at entry, so a Guard made while another exception
    // is already unwinding does not mistake that one for its own. Returning an error is not an
    // exception and does not poison.
    explicit Guard(MemUniqueIndex& ix)
        : ix_(ix), lock_(ix.mu_), exceptions_(std::uncaught_exceptions()) {}
    ~Guard() {
        if (std::uncaught_exceptions() > exceptions_) ix_.poisoned_ = true;
    }
    bool poisoned() const { return ix_.poisoned_; }

private:
    MemUniqueIndex& ix_;
    std::lock_guard<std::mutex> lock_;
    int exceptions_;
};

namespace {
StorageError lock_fault() { return StorageError::invariant("unique index lock"); }

// Puts back each logged node's key and each logged key's released state (an undo log or a
// savepoint log).
template <class Log>
void restore(UniqueKeyMap& m, const Log& log) {
    // A node is released first because it may hold a newer key now. The released marks are set
    // last, so they end as logged whatever the node steps did to them.
    for (const auto& [node, prior] : log.prior_keys) {
        m.release_node(node);
        if (prior) m.insert_owner(node, *prior);
    }
    for (const auto& [key, was_released] : log.prior_released) {
        if (was_released) {
            m.released.insert(key);
        } else {
            m.released.erase(key);
        }
    }
}
}  // namespace

UniqueSavepointLog* MemUniqueIndex::save_log(const UniqueConstraintKey& c) {
    if (savepoint_ == 0) return nullptr;
    // The batch's undo log is left as it is: what it gains after the savepoint is the committed
    // key of a node first changed since, which is what that node holds again after a rollback.
    return &save_[c];
}

// The saved entries must go with the token: log_change keeps the first entry it finds for a node,
// so leftovers would pass for the state at the next savepoint.
void MemUniqueIndex::end_savepoint() {
    savepoint_ = 0;
    save_.clear();
}

// Must run before the map changes, since it reads the old key from the map. Only the first entry
// for a node is kept. If a node goes from key a to b, a savepoint is taken, and it then goes to c,
// the undo log holds a and the savepoint log holds b, and each rollback returns to its own state.
void MemUniqueIndex::log_change(const UniqueConstraintKey& c, UniqueKeyMap& m, const NodeId& node,
                                const std::optional<UniqueKey>& new_key) {
    auto current = m.node_keys.find(node);
    // Both logs note a key's released state only for partial maps: a complete map keeps none.
    auto note_released = [&](auto& prior_released) {
        if (m.complete) return;
        auto note = [&](const UniqueKey& k) {
            if (prior_released.count(k) == 0) prior_released.emplace(k, m.released.count(k) != 0);
        };
        if (current != m.node_keys.end()) note(current->second);
        if (new_key) note(*new_key);
    };
    if (UniqueSavepointLog* s = save_log(c); s != nullptr && !s->dropped) {
        if (s->prior_keys.count(node) == 0) {
            s->prior_keys.emplace(node, current == m.node_keys.end()
                                            ? std::nullopt
                                            : std::optional<UniqueKey>(current->second));
        }
        note_released(s->prior_released);
    }
    UniqueUndoLog& u = undo_[c];
    // A rebuilt map is erased as a whole on rollback, so single changes need no record.
    if (u.rebuilt) return;
    if (u.prior_keys.count(node) == 0) {
        u.prior_keys.emplace(node, current == m.node_keys.end()
                                       ? std::nullopt
                                       : std::optional<UniqueKey>(current->second));
    }
    note_released(u.prior_released);
}

// key_of runs while the lock is held, so it must not call back into this index: the mutex is not
// recursive. If it throws, the index is poisoned.
StorageResult<void> MemUniqueIndex::apply_upsert(const NodeId& node,
                                                 const std::vector<std::string>& labels,
                                                 const KeyOf& key_of) {
    Guard g(*this);
    if (g.poisoned()) return err(lock_fault());
    for (auto& [c, m] : maps_) {
        std::optional<UniqueKey> key;
        // A constraint with an empty label applies to nodes whatever their labels. A node that
        // does not match is left with no key and gives up one it held.
        bool applies = c.label.empty();
        for (const auto& l : labels) applies = applies || l == c.label;
        if (applies) key = key_of(c);
        // A write that keeps the node's key (a SET of another property) changes nothing here:
        // releasing and taking the key back, and logging that, cost a bulk update most of its
        // index time.
        auto held = m.node_keys.find(node);
        if (key ? held != m.node_keys.end() && held->second == *key : held == m.node_keys.end()) continue;
        log_change(c, m, node, key);
        m.release_node(node);
        if (key) m.insert_owner(node, *key);
    }
    return {};
}

StorageResult<void> MemUniqueIndex::apply_upsert(const NodeId& node,
                                                 const std::vector<std::string>& labels,
                                                 const PropertyMap& properties) {
    return apply_upsert(node, labels, [&](const UniqueConstraintKey& c) {
        return UniqueKey::collect_parts(properties, c.properties);
    });
}

StorageResult<void> MemUniqueIndex::apply_tombstone(const NodeId& node) {
    Guard g(*this);
    if (g.poisoned()) return err(lock_fault());
    for (auto& [c, m] : maps_) {
        log_change(c, m, node, std::nullopt);
        m.release_node(node);
    }
    return {};
}

// exclude lets a node be checked against others while it holds the key itself.
StorageResult<UniqueProbe> MemUniqueIndex::probe(const UniqueConstraintKey& constraint,
                                                 const UniqueKey& key,
                                                 const std::optional<NodeId>& exclude) {
    Guard g(*this);
    if (g.poisoned()) return err(lock_fault());
    auto it = maps_.find(constraint);
    if (it == maps_.end()) return UniqueProbe{};
    const UniqueKeyMap& m = it->second;
    // A partial map speaks only for keys it knows. For other keys the caller gets the same default
    // result as when there is no map, not Free.
    if (!m.complete && !m.knows(key)) return UniqueProbe{};
    for (const NodeId& holder : m.holders(key)) {
        if (!exclude || holder != *exclude) return UniqueProbe{UniqueProbe::Kind::Taken, holder};
    }
    return UniqueProbe{UniqueProbe::Kind::Free, {}};
}

// An unset optional means the index cannot answer; a set one holding an empty list means that
// nobody has the key.
StorageResult<std::optional<std::vector<NodeId>>> MemUniqueIndex::lookup_owner(
    const UniqueConstraintKey& constraint, const UniqueKey& key) {
    Guard g(*this);
    if (g.poisoned()) return err(lock_fault());
    auto it = maps_.find(constraint);
    if (it == maps_.end()) return std::optional<std::vector<NodeId>>();
    const UniqueKeyMap& m = it->second;
    if (!m.complete && !m.knows(key)) return std::optional<std::vector<NodeId>>();
    return std::optional<std::vector<NodeId>>(m.holders(key));
}

StorageResult<void> MemUniqueIndex::install_scanned_map(
    const UniqueConstraintKey& constraint,
    const std::vector<std::pair<NodeId, std::optional<UniqueKey>>>& nodes, bool includes_staged) {
    // Built before the lock is taken: only the installation is serialised.
    UniqueKeyMap fresh;
    for (const auto& [node, key] : nodes) {
        if (key) fresh.insert_owner(node, *key);
    }
    fresh.complete = true;
    Guard g(*this);
    if (g.poisoned()) return err(lock_fault());
    // The old map is replaced and cannot be restored entry by entry, so rolling back to the
    // savepoint will erase the new one.
    if (UniqueSavepointLog* s = save_log(constraint)) s->dropped = true;
    maps_.insert_or_assign(constraint, std::move(fresh));
    // A scan that saw staged writes mixes them with committed ones, so a batch rollback has to
    // discard the map. Without them the map holds nothing to undo, and the old log, which
    // describes the replaced map, is dropped.
    if (includes_staged) {
        UniqueUndoLog& u = undo_[constraint];
        u.rebuilt = true;
        u.prior_keys.clear();
        u.prior_released.clear();
    } else {
        undo_.erase(constraint);
    }
    return {};
}

StorageResult<void> MemUniqueIndex::seed_resolutions(
    const UniqueConstraintKey& constraint,
    const std::vector<std::pair<UniqueKey, std::optional<NodeId>>>& resolutions,
    bool staged_node_writes) {
    Guard g(*this);
    if (g.poisoned()) return err(lock_fault());
    auto it = maps_.find(constraint);
    // A complete map already answers for every key, so seeds would add nothing.
    if (it != maps_.end() && it->second.complete) return {};
    // Seeds are memos of what reads found, possibly of writes a rollback takes back.
    if (UniqueSavepointLog* s = save_log(constraint)) s->dropped = true;
    // Has to be read before maps_[constraint] below, which creates the missing entry.
    bool created = it == maps_.end();
    UniqueKeyMap& m = maps_[constraint];
    bool logging = false;
    if (staged_node_writes) {
        UniqueUndoLog& u = undo_[constraint];
        if (created) u.rebuilt = true;
        logging = !u.rebuilt;
    }
    for (const auto& [key, holder] : resolutions) {
        // What the map already knows wins over a seed, which may be older than a write applied
        // since.
        if (m.knows(key)) continue;
        if (holder) {
            if (logging) log_change(constraint, m, *holder, key);
            m.release_node(*holder);
            m.insert_owner(*holder, key);
        } else {
            if (logging) {
                UniqueUndoLog& u = undo_[constraint];
                if (u.prior_released.count(key) == 0) u.prior_released.emplace(key, false);
            }
            m.released.insert(key);
        }
    }
    return {};
}

StorageResult<void> MemUniqueIndex::commit_pending(std::shared_ptr<void>* ended) {
    Guard g(*this);
    if (g.poisoned()) return err(lock_fault());
    // The logs are handed to the caller, so freeing a large batch's entries can happen after the
    // lock is released. The clear below brings the moved-from containers back to a known empty
    // state.
    if (ended != nullptr) {
        *ended = std::make_shared<std::pair<decltype(undo_), decltype(save_)>>(std::move(undo_), std::move(save_));
    }
    undo_.clear();
    end_savepoint();
    return {};
}

StorageResult<void> MemUniqueIndex::rollback_pending() {
    Guard g(*this);
    if (g.poisoned()) return err(lock_fault());
    // The logs are taken out first, so the index has no pending batch left while the maps are put
    // back.
    auto logs = std::move(undo_);
    undo_.clear();
    end_savepoint();
    for (auto& [c, u] : logs) {
        if (u.rebuilt) {
            maps_.erase(c);
            continue;
        }
        if (auto it = maps_.find(c); it != maps_.end()) restore(it->second, u);
    }
    return {};
}

StorageResult<uint64_t> MemUniqueIndex::begin_savepoint() {
    Guard g(*this);
    if (g.poisoned()) return err(lock_fault());
    // Only one savepoint is open at a time: starting another ends the earlier one, and its token
    // is then refused by rollback_savepoint.
    end_savepoint();
    savepoint_ = next_savepoint_++;
    return savepoint_;
}

StorageResult<void> MemUniqueIndex::rollback_savepoint(uint64_t token) {
    Guard g(*this);
    if (g.poisoned()) return err(lock_fault());
    if (token == 0 || token != savepoint_) {
        return err(StorageError::invariant("unique index savepoint " + std::to_string(token) +
                                           " has ended"));
    }
    auto logs = std::move(save_);
    end_savepoint();
    for (auto& [c, s] : logs) {
        // With the map gone the batch's undo log has nothing to act on, so both are erased. For
        // maps that stay, the undo log is kept and a later batch rollback still works.
        if (s.dropped) {
            maps_.erase(c);
            undo_.erase(c);
            continue;
        }
        if (auto it = maps_.find(c); it != maps_.end()) restore(it->second, s);
    }
    return {};
}

StorageResult<void> MemUniqueIndex::retain_complete() {
    Guard g(*this);
    if (g.poisoned()) return err(lock_fault());
    end_savepoint();
    std::erase_if(maps_, [](const auto& kv) { return !kv.second.complete; });
    return {};
}

StorageResult<void> MemUniqueIndex::clear() {
    Guard g(*this);
    if (g.poisoned()) return err(lock_fault());
    maps_.clear();
    undo_.clear();
    end_savepoint();
    return {};
}

// Takes the mutex directly instead of through Guard, so it has no error to return and answers even
// when the index is poisoned.
bool MemUniqueIndex::has_map(const UniqueConstraintKey& constraint) {
    std::lock_guard<std::mutex> lock(mu_);
    return maps_.count(constraint) != 0;
}

bool MemUniqueIndex::has_complete_map(const UniqueConstraintKey& constraint) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = maps_.find(constraint);
    return it != maps_.end() && it->second.complete;
}

}  // namespace korvel
