// The label-index shortcuts of disjoint node tables: a label's nodes listed from the postings
// (then fetched with the batched lookup), and label membership of many ids answered from the
// index alone. Both decline, never fail, when an index is missing, old, inconsistent or damaged.
#include <algorithm>
#include <set>

#include "storage/read/node_table_access.h"
#include "storage/read/pinned_paged_source.h"
#include "storage/read/snapshot.h"
#include "storage/sst/paged_index/label_walk.h"

namespace korvel {
namespace {

// The most postings one step of a label walk asks for, and so the largest id batch handed to a
// node lookup between two looks at the read's limits. Without a limit, 1200 postings need at least
// three steps.
constexpr uint64_t kChunk = 512;

// The descriptor checks both shortcuts make before trusting a table's label index.
bool usable_label_index(const SstDescriptor& d, size_t dictionary_size) {
    // Empty counts are refused because the walk takes its expected number of postings from them
    // and could not tell a short index from a complete one.
    return d.label_index && d.label_index->format == SidecarFormat::PagedV1 &&
           !d.label_index->per_label_counts.empty() && node_tables::valid_label_counts(d, dictionary_size);
}

// Whether a table may hold nodes of `label` (its scope, or its label counts).
bool covers_label(const Snapshot& snap, const SstDescriptor& d, std::string_view label) {
    // A table with a scope is judged by that name alone; its counts are not looked at here.
    if (!d.scope.empty()) return d.scope == label;
    if (d.label_index && !d.label_index->per_label_counts.empty()) {
        auto id = snap.manifest().label_dict.id_of(label);
        if (!id) return false;
        for (const auto& [l, c] : d.label_index->per_label_counts) {
            if (l == *id) return c != 0;
        }
        // Counts that are present but do not list the label mean the table holds none of its
        // nodes, so the caller may skip it.
        return false;
    }
    // With neither scope nor counts the table might hold the label. Answering true makes the
    // caller go on to the descriptor checks and decline, where false would silently drop nodes.
    return true;
}

// The label-index object pinned for reads; none (the caller declines) when it is missing, of
// another size, or the store refuses it for a precondition.
StorageResult<std::optional<PinnedPagedRangeSource>> pin_label_index(const Snapshot& snap,
                                                                     const LabelIndexDescriptor& li) {
    auto pinned = snap.head_sidecar(snap.location_of(li.path), li.size_bytes);
    if (pinned) return std::optional<PinnedPagedRangeSource>(PinnedPagedRangeSource(std::move(*pinned)));
    // An empty optional is the signal to decline; errors that are not recoverable still reach the
    // caller as errors.
    if (node_tables::recoverable_index_error(pinned.error())) return std::optional<PinnedPagedRangeSource>();
    return err(std::move(pinned).error());
}

}  // namespace

// An empty optional means declined, while an empty vector is a real answer of no nodes. Nodes come
// out table by table in the order of `positions` and are not deduplicated, so the tables must not
// share ids. A decline at any point drops what was gathered so far.
StorageResult<std::optional<std::vector<NodeRecord>>> NodeReads::label_index_candidates(
    const std::vector<size_t>& positions, std::string_view label, const std::vector<PropertyPredicate>& predicates,
    const std::optional<std::vector<std::string>>& projection, std::optional<uint64_t> limit) const {
    using Answer = std::optional<std::vector<NodeRecord>>;
    const auto& ssts = self().manifest().ssts;
    // Nodes are fetched whole below and trimmed afterwards, so a projection saves no reading here.
    // One listed table with property pages is enough to decline, even if it does not cover the
    // label.
    if (projection) {
        for (size_t p : positions) {
            if (ssts[p].node_locator && ssts[p].node_locator->property_pages) return Answer();
        }
    }
    const auto label_id = self().manifest().label_dict.id_of(label);
    if (!label_id) return Answer(std::vector<NodeRecord>{});
    std::optional<std::set<std::string>> keep;
    if (projection) keep.emplace(projection->begin(), projection->end());
    std::vector<NodeRecord> out;
    out.reserve(static_cast<size_t>(std::min<uint64_t>(limit.value_or(64), 64)));
    const size_t dictionary_size = self().manifest().label_dict.size();
    for (size_t p : positions) {
        const SstDescriptor& d = ssts[p];
        if (!covers_label(self(), d, label)) continue;
        if (!usable_label_index(d, dictionary_size)) return Answer();
        const LabelIndexDescriptor& li = *d.label_index;
        auto entry = std::find_if(li.per_label_counts.begin(), li.per_label_counts.end(),
                                  [&](const auto& e) { return e.first == *label_id; });
        // Reached by scoped tables only: without a scope, a label missing from the counts was
        // already skipped above.
        if (entry == li.per_label_counts.end()) return Answer();
        const uint64_t expected = entry->second;
        if (expected == 0) continue;
        auto pinned = KORVEL_TRY(pin_label_index(self(), li));
        if (!pinned) return Answer();
        const PinnedPagedRangeSource& source = *pinned;
        std::optional<NodeId> cursor;
        uint64_t total = 0;
        while (true) {
            KORVEL_TRY(self().read_context().check());
            // Each posting costs a node read: a limited read asks for no more than it can still take.
            const uint64_t want = limit ? std::clamp<uint64_t>(*limit - out.size(), 1, kChunk) : kChunk;
            auto chunk = label_index::read_postings(source, li.per_label_counts, source.size(), d.id, *label_id,
                                                    cursor, want);
            if (!chunk) {
                if (node_tables::recoverable_index_error(chunk.error())) return Answer();
                return err(std::move(chunk).error());
            }
            if (chunk->entry_count != li.posting_count) return Answer();
            if (__builtin_add_overflow(total, uint64_t{chunk->ids.size()}, &total))
                return err(StorageError::invariant("label candidate count overflows"));
            // Checked before the nodes are fetched, so surplus postings cost no lookups.
            if (total > expected) return Answer();
            if (chunk->ids.empty() && chunk->next) return Answer();
            // The lookup also merges the memtable, so a node deleted or stripped of the label
            // there comes back empty and makes the walk decline.
            auto nodes = KORVEL_TRY(batch_lookup_nodes(label, chunk->ids));
            if (nodes.size() != chunk->ids.size()) return Answer();
            for (auto& n : nodes) {
                // A posting must name a live node of the label; anything else means the index
                // and the rows disagree.
                if (!n || !n->labels.count(std::string(label))) return Answer();
                // A node the predicates reject still counts in `total`, being a valid posting, but
                // not towards the limit. Predicates run before the trimming below, so they may use
                // properties outside the projection.
                if (!predicates::row_matches(n->properties, predicates)) continue;
                if (keep) {
                    for (auto it = n->properties.begin(); it != n->properties.end();)
                        it = keep->count(it->first) ? std::next(it) : n->properties.erase(it);
                }
                out.push_back(std::move(*n));
                if (limit && out.size() >= *limit) return Answer(std::move(out));
            }
            if (!chunk->next) {
                // A finished walk must match the count exactly: 512 and then 487 postings against
                // an expected 1000 decline. A walk stopped by its limit returns earlier, without
                // this check.
                if (total != expected) return Answer();
                break;
            }
            // The cursor must strictly advance, or the same postings could be read again without
            // end.
            if (cursor && !(*cursor < *chunk->next)) return Answer();
            cursor = chunk->next;
        }
    }
    return Answer(std::move(out));
}

// Flag i tells whether `ids[i]` carries every one of `labels`, so repeated ids each get their own
// flag. An empty optional means declined, not false.
StorageResult<std::optional<std::vector<bool>>> NodeReads::label_membership(const std::vector<std::string>& labels,
                                                                             const std::vector<NodeId>& ids) const {
    using Answer = std::optional<std::vector<bool>>;
    if (ids.empty()) return Answer(std::vector<bool>{});
    auto decline = [&]() -> StorageResult<Answer> {
        node_tables::count(self(), node_tables::kMembershipDeclines, 1);
        return Answer();
    };
    if (labels.empty()) return decline();
    const auto tables = disjoint_node_ssts();
    if (!tables) return decline();
    std::vector<uint32_t> label_ids;
    for (const auto& name : labels) {
        auto id = self().manifest().label_dict.id_of(name);
        if (!id) {
            node_tables::count(self(), node_tables::kMembershipAnswers, 1);
            // No node can carry a label the dictionary lacks, so one unknown name settles all ids
            // without reading an index.
            return Answer(std::vector<bool>(ids.size(), false));
        }
        label_ids.push_back(*id);
    }
    const auto& ssts = self().manifest().ssts;
    // Each id goes to the one table whose range may hold it; groups in position order.
    std::map<size_t, std::vector<size_t>> groups;
    for (size_t i = 0; i < ids.size(); ++i) {
        // The search relies on tables ordered by key with ranges that do not overlap. With ranges
        // 10-20 and 30-40, id 25 lands on the second table and fails its lower bound, so it joins
        // no group and stays false.
        auto it = std::partition_point(tables->begin(), tables->end(),
                                       [&](size_t p) { return ssts[p].max_key < ids[i]; });
        if (it != tables->end() && !(ids[i] < ssts[*it].min_key)) groups[*it].push_back(i);
    }
    std::vector<bool> answer(ids.size(), false);
    const size_t dictionary_size = self().manifest().label_dict.size();
    for (const auto& [position, members] : groups) {
        KORVEL_TRY(self().read_context().check());
        const SstDescriptor& d = ssts[position];
        if (!usable_label_index(d, dictionary_size)) return decline();
        const LabelIndexDescriptor& li = *d.label_index;
        auto pinned = KORVEL_TRY(pin_label_index(self(), li));
        if (!pinned) return decline();
        const PinnedPagedRangeSource& source = *pinned;
        std::vector<NodeId> group_ids;
        for (size_t i : members) group_ids.push_back(ids[i]);
        // Flags start true and are narrowed by each label's probe; `flags[k]`, `group_ids[k]` and
        // `members[k]` all speak of the same id.
        std::vector<bool> flags(group_ids.size(), true);
        for (uint32_t label_id : label_ids) {
            auto probe = label_index::probe_membership(source, li.per_label_counts, source.size(), d.id, label_id,
                                                       group_ids);
            if (!probe) {
                if (node_tables::recoverable_index_error(probe.error())) return decline();
                return err(std::move(probe).error());
            }
            node_tables::count(self(), node_tables::kMembershipWalks, 1);
            node_tables::count(self(), node_tables::kMembershipIds, group_ids.size());
            node_tables::count(self(), node_tables::kMembershipPages, probe->pages_fetched);
            node_tables::count(self(), node_tables::kMembershipLeafEntries, probe->leaf_entries);
            node_tables::count(self(), node_tables::kMembershipBytes, probe->bytes_fetched);
            if (probe->found.size() != flags.size() || probe->total_postings != li.posting_count) return decline();
            bool any = false;
            for (size_t k = 0; k < flags.size(); ++k) {
                flags[k] = flags[k] && probe->found[k];
                any = any || flags[k];
            }
            // Once no id of the group is left, further labels cannot turn a flag back on, so their
            // probes are saved.
            if (!any) break;
        }
        // Puts the group's flags back at the callers' positions: members 0 and 3 with flags true
        // and false set `answer[0]` and leave `answer[3]` false.
        for (size_t k = 0; k < members.size(); ++k) answer[members[k]] = flags[k];
    }
    node_tables::count(self(), node_tables::kMembershipAnswers, 1);
    return Answer(std::move(answer));
}

}  // namespace korvel
