/*
 * Answers for the smallest string values of one property, in order, with the ids of the nodes that
 * hold them, taken from indexes instead of a scan and sort. PropertyReads gathers the sources:
 * unique maps, equality prefixes cut to a budget, and the memtable's candidates. A cursor walks
 * each source, and the search merges the cursors by smallest pair, then confirms each batch
 * against the looked-up records, since index entries may be stale. Where cut prefixes leave the
 * order in doubt, it starts again with a larger budget. An empty optional means the indexes could
 * not settle the answer, which is different from an empty list.
 */
#include "storage/read/ordered_node_ids.h"

#include <algorithm>
#include <unordered_set>

#include "core/profile.h"
#include "core/query_deadline.h"
#include "storage/read/node_table_access.h"
#include "storage/read/pinned_paged_source.h"
#include "storage/read/snapshot.h"
#include "storage/sst/paged_index/index_probes.h"
#include "storage/sst/paged_index/paged_source.h"

namespace korvel {

std::optional<OrderedPostingCursor> OrderedPostingCursor::equality(std::shared_ptr<const OrderedPostings> map,
                                                                   bool truncated) {
    if (!map) return std::nullopt;
    // Starts on the first key that has ids, because head() indexes the posting without checking
    // its size. A map whose postings are all empty gives no cursor, even when it was truncated, so
    // the caller must remember that case itself.
    auto it = std::find_if(map->begin(), map->end(), [](const auto& e) { return !e.second.empty(); });
    if (it == map->end()) return std::nullopt;
    OrderedPostingCursor c;
    c.postings_ = std::move(map);
    c.posting_ = it;
    c.truncated_ = truncated;
    return c;
}

std::optional<OrderedPostingCursor> OrderedPostingCursor::unique(std::shared_ptr<const OrderedOwners> map) {
    if (!map || map->empty()) return std::nullopt;
    OrderedPostingCursor c;
    // The iterator is taken before the move, which leaves `map` null; it stays valid because the
    // cursor now shares ownership of the same map.
    c.owner_ = map->begin();
    c.owners_ = std::move(map);
    return c;
}

std::optional<OrderedPair> OrderedPostingCursor::head() const {
    if (exhausted_) return std::nullopt;
    if (owners_) return OrderedPair{owner_->first, owner_->second};
    return OrderedPair{posting_->first, posting_->second[position_]};
}

void OrderedPostingCursor::advance() {
    if (exhausted_) return;
    // Copied before any iterator moves: once the walk is past the end, the final pair can no
    // longer be read, and it is kept in last_ on exhaustion.
    std::optional<OrderedPair> current = head();
    bool more = false;
    if (owners_) {
        more = ++owner_ != owners_->end();
    } else if (++position_ < posting_->second.size()) {
        more = true;
    } else {
        position_ = 0;
        // Skips keys without ids, keeping the rule that a cursor not yet exhausted stands on a
        // readable id.
        while (++posting_ != postings_->end()) {
            if (!posting_->second.empty()) {
                more = true;
                break;
            }
        }
    }
    if (!more) {
        exhausted_ = true;
        last_ = std::move(current);
    }
}

namespace ordered_ids {
namespace {

struct PairHash {
    size_t operator()(const OrderedPair& p) const {
        return std::hash<std::string>()(p.key) ^ (std::hash<NodeId>()(p.id) * 0x9e3779b97f4a7c15ull);
    }
};

// How one attempt ends: return the confirmed ids, load more of the cut indexes, or give up with
// none.
enum class Finish { Answer, Retry, Decline };

}  // namespace

// Each pass rebuilds its cursors and confirms from the start, so nothing confirmed under a smaller
// budget carries over. Unique and memtable maps are walked in full; the budget applies to the
// equality loads alone.
StorageResult<std::optional<std::vector<NodeId>>> search(const OrderedSources& sources, std::string_view property,
                                                         uint64_t limit) {
    using Answer = std::optional<std::vector<NodeId>>;
    // Zero must leave here: the loop below would count an empty list as full and then fail the
    // cutoff invariant.
    if (limit == 0) return Answer(std::vector<NodeId>{});
    uint64_t budget = limit;
    while (true) {
        // One attempt: cursors over what the current budget loads.
        std::vector<OrderedPostingCursor> cursors;
        for (const auto& map : sources.unique) {
            if (auto c = OrderedPostingCursor::unique(map)) cursors.push_back(std::move(*c));
        }
        // Unique cursors occupy the first slots, so comparing a cursor's position with this count
        // tells whether a pair came from a unique index.
        const size_t unique_cursors = cursors.size();
        // Set when a cut index yielded no ids at all. It has no cursor to report the truncation,
        // yet its unread part may hold the smallest values.
        bool empty_prefix = false;
        for (size_t i = 0; i < sources.equality_count; ++i) {
            auto loaded = KORVEL_TRY(sources.load_equality(i, budget));
            if (!loaded) return Answer();
            if (auto c = OrderedPostingCursor::equality(loaded->postings, loaded->truncated))
                cursors.push_back(std::move(*c));
            else if (loaded->truncated)
                empty_prefix = true;
        }
        if (auto c = OrderedPostingCursor::equality(sources.memtable, false)) cursors.push_back(std::move(*c));

        std::vector<NodeId> confirmed;
        // Capped at a batch, so a huge limit does not reserve memory for ids that may not exist.
        confirmed.reserve(static_cast<size_t>(std::min<uint64_t>(limit, kBatch)));
        std::unordered_set<OrderedPair, PairHash> taken;
        std::optional<OrderedPair> cutoff;
        while (confirmed.size() < limit) {
            KORVEL_TRY(sources.context.check());
            const uint64_t room = std::min<uint64_t>(limit - confirmed.size(), kBatch);
            std::vector<OrderedPair> batch;
            std::vector<bool> from_unique;
            while (batch.size() < room) {
                size_t best = cursors.size();
                std::optional<OrderedPair> smallest;
                for (size_t c = 0; c < cursors.size(); ++c) {
                    auto h = cursors[c].head();
                    // The strict comparison lets the earliest cursor win a tie, so a pair listed
                    // by both a unique and an equality index is treated as unique, under the
                    // stricter rule below.
                    if (h && (!smallest || *h < *smallest)) {
                        smallest = std::move(h);
                        best = c;
                    }
                }
                if (best == cursors.size()) break;
                cursors[best].advance();
                // The same pair may be listed by several tables and the memtable; it is looked up
                // once. Pairs with the same id but different keys all pass, and the value check
                // below keeps the one matching the record.
                if (taken.insert(*smallest).second) {
                    batch.push_back(std::move(*smallest));
                    from_unique.push_back(best < unique_cursors);
                }
            }
            if (batch.empty()) break;
            std::vector<NodeId> ids;
            ids.reserve(batch.size());
            for (const auto& p : batch) ids.push_back(p.id);
            const auto found = KORVEL_TRY(sources.lookup(ids));
            for (size_t i = 0; i < batch.size() && i < found.size() && confirmed.size() < limit; ++i) {
                const NodeRecord* rec = found[i] ? &*found[i] : nullptr;
                auto v = rec ? rec->properties.find(std::string(property)) : PropertyMap::const_iterator();
                if (!rec || v == rec->properties.end()) {
                    if (from_unique[i]) return Answer();
                    continue;
                }
                const std::string* s = v->second.get_if<std::string>();
                if (!s || *s != batch[i].key) {
                    // A unique index keeps one holder per value across labels: the entry that
                    // failed may hide a holder of this label listed nowhere else.
                    if (from_unique[i]) return Answer();
                    continue;
                }
                // Pairs arrive in ascending order, so the latest confirmed one is the largest in
                // the answer.
                cutoff = batch[i];
                confirmed.push_back(batch[i].id);
            }
        }

        // When fewer than `limit` are confirmed, a cut source may still supply more. With every
        // source read to its end, the search declines rather than return a short list.
        const bool retry_needed =
            empty_prefix || std::any_of(cursors.begin(), cursors.end(), [](const auto& c) { return c.truncated(); });
        Finish finish = Finish::Answer;
        if (confirmed.size() < limit) {
            finish = retry_needed ? Finish::Retry : Finish::Decline;
        } else {
            if (!cutoff) return err(StorageError::invariant("a full ordered prefix has a confirmed cutoff"));
            if (empty_prefix) finish = Finish::Retry;
            for (const auto& c : cursors) {
                if (finish != Finish::Answer || !c.truncated()) continue;
                // An unread entry of a cut index could still sort before the last answer.
                auto b = c.bound();
                // For example, with a cutoff at key "m", a cut index bounded at "k" may have an
                // unread "l", so the pass is repeated; one bounded at "p" cannot change the
                // answer.
                if (!b || *b < *cutoff) finish = Finish::Retry;
            }
        }
        if (finish == Finish::Answer) return Answer(std::move(confirmed));
        if (finish == Finish::Decline || budget == UINT64_MAX) return Answer();
        // A limit of 10 loads with budgets 10, 40, 160 and so on. From 2^62 the product would wrap
        // to zero, so the budget jumps to the maximum, which is the last one tried.
        budget = budget >= (uint64_t{1} << 62) ? UINT64_MAX : budget * 4;
    }
}

}  // namespace ordered_ids
namespace {

bool string_type(const DataType& t) {
    return t.kind == DataType::Kind::Utf8 || t.kind == DataType::Kind::LargeUtf8;
}

}  // namespace

// Tries the paged companion first, then the primary object in its own format. None means the index
// is unusable and makes the whole search decline; errors that are not recoverable are passed on.
StorageResult<std::optional<OrderedEqualityLoad>> PropertyReads::load_equality_prefix(const EqualityIndexDescriptor& d,
                                                                                 uint64_t budget) const {
    using Load = std::optional<OrderedEqualityLoad>;
    auto prefix = [&](const std::string& relative, uint64_t size) -> StorageResult<EqualityPrefix> {
        PinnedObjectRangeSource pinned = KORVEL_TRY(self().head_sidecar(self().location_of(relative), size));
        return EqualityIndex::prefix_range(PinnedPagedRangeSource(std::move(pinned)), budget);
    };
    auto accepted = [](EqualityPrefix& p) {
        return Load(OrderedEqualityLoad{std::make_shared<const OrderedPostings>(std::move(p.postings)), p.truncated});
    };
    if (d.paged) {
        // A companion that is missing, damaged or counts other keys gives way to the primary object.
        auto got = prefix(d.paged->path, d.paged->size_bytes);
        // A count that differs from the manifest's falls through to the primary object, just as a
        // recoverable error does.
        if (got && got->index_entry_count == d.distinct_values) return accepted(*got);
        if (!got && !node_tables::recoverable_index_error(got.error())) return err(std::move(got).error());
    }
    if (d.format == SidecarFormat::PagedV1) {
        auto got = prefix(d.path, d.size_bytes);
        if (!got) {
            if (node_tables::recoverable_index_error(got.error())) return Load();
            return err(std::move(got).error());
        }
        // The manifest and the index disagree on the keys: the index cannot be trusted.
        if (got->index_entry_count != d.distinct_values) return Load();
        return accepted(*got);
    }
    auto legacy = load_equality_sidecar(self().location_of(d.path));
    if (!legacy) {
        if (node_tables::recoverable_index_error(legacy.error())) return Load();
        return err(std::move(legacy).error());
    }
    const auto* map = std::get_if<EqualitySidecar>(legacy->get());
    if (!map) return Load();
    // The pointer aliases the loaded sidecar: it points at the entries but keeps the whole object
    // alive, so nothing is copied. The budget plays no part here, hence not truncated.
    return Load(OrderedEqualityLoad{std::shared_ptr<const OrderedPostings>(*legacy, &map->entries), false});
}

StorageResult<std::optional<std::vector<NodeId>>> PropertyReads::ordered_node_ids_by_string_property(
    std::string_view label, std::string_view property, uint64_t limit) const {
    ProfileGuard scope("Snapshot::ordered_node_ids_by_string_property");
    using Answer = std::optional<std::vector<NodeId>>;
    if (limit == 0) return Answer(std::vector<NodeId>{});
    const auto declared = self().manifest().schema.labels.find(std::string(label));
    if (declared == self().manifest().schema.labels.end()) return Answer();
    const auto& props = declared->second.properties;
    auto def = std::find_if(props.begin(), props.end(), [&](const PropertyDef& p) { return p.name == property; });
    // The merge compares string values, so a property of another type, or one neither indexed nor
    // unique, is declined.
    if (def == props.end() || !(def->indexed || def->unique) || !string_type(def->data_type)) return Answer();

    std::vector<const UniquePropertyIndexDescriptor*> uniques;
    std::vector<const EqualityIndexDescriptor*> equalities;
    // Each table covering the label must bring an index. One without would leave its nodes out of
    // the merge unnoticed, so a single such table declines the request.
    for (size_t p : self().node_sst_positions()) {
        if (!sst_covers_label(p, label)) continue;
        const SidecarChoice choice = indexed_property(self().manifest().ssts[p], label, property);
        if (choice.unique) uniques.push_back(choice.unique);
        else if (choice.equality) equalities.push_back(choice.equality);
        else return Answer();
    }
    OrderedSources sources;
    for (const auto* u : uniques) {
        auto loaded = load_unique_sidecar(self().location_of(u->path));
        if (!loaded) {
            // A damaged or missing unique index declines as well, leaving the caller to find the
            // answer another way.
            if (node_tables::recoverable_index_error(loaded.error())) return Answer();
            return err(std::move(loaded).error());
        }
        const auto* map = std::get_if<UniqueSidecar>(loaded->get());
        if (!map) return Answer();
        sources.unique.push_back(std::shared_ptr<const OrderedOwners>(*loaded, &map->entries));
    }
    // Unflushed values join as one more source, never truncated, so the merge also sees nodes
    // whose value is not yet in a table.
    auto candidates = KORVEL_TRY(memtable_property_candidates(label, property));
    if (candidates && !candidates->empty()) {
        auto memtable = std::make_shared<OrderedPostings>();
        for (const auto& [key, ids] : *candidates) memtable->emplace_hint(memtable->end(), key, ids);
        sources.memtable = std::move(memtable);
    }
    sources.equality_count = equalities.size();
    // The callbacks capture locals by reference, which holds because the search finishes before
    // this method returns. Each retry calls this again with the larger budget.
    sources.load_equality = [&](size_t i, uint64_t budget) { return load_equality_prefix(*equalities[i], budget); };
    sources.lookup = [&](const std::vector<NodeId>& ids) { return self().batch_lookup_nodes(label, ids); };
    sources.context = self().read_context();
    return ordered_ids::search(sources, property, limit);
}

}  // namespace korvel
