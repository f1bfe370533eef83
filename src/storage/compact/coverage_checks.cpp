/*
 * Checks that a prepared Nodes rewrite still fits the current manifest, and builds the
 * search-index coverage that goes with it. Input descriptors are compared with the current tables;
 * then captured and current search states are paired by key, shown to differ by appends alone, and
 * passed through rewrite_coverage one rewrite after another. That function reads the inputs'
 * entries from the captured state but edits a working copy of the current one, so entries appended
 * since the capture survive. A state that moved on gives a precondition error, malformed data an
 * invariant error.
 */
#include "storage/compact/coverage_checks.h"

#include <algorithm>
#include <set>

#include "core/uuid.h"

namespace korvel::compact {

namespace {

StorageError abandon(const std::string& what) {
    return StorageError::precondition("abandoning prepared compaction: " + what);
}

// Coverage entries are equal when ids, LSNs and ranges agree and the dispositions are the same
// kind with the same fields.
bool same_coverage(const SearchCoverage& a, const SearchCoverage& b) {
    return a.node_sst_id == b.node_sst_id && a.node_sst_max_lsn == b.node_sst_max_lsn &&
           a.event_ranges == b.event_ranges && a.disposition == b.disposition;
}

template <class T, class Eq>
bool is_prefix(const std::vector<T>& prefix, const std::vector<T>& of, Eq eq) {
    if (prefix.size() > of.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (!eq(prefix[i], of[i])) return false;
    return true;
}

// Fills `keys` as it goes and stops at the first duplicate, so the set is complete only when this
// returns true.
bool unique_keys(const std::vector<SearchLsmState>& states, std::set<IndexKey>& keys) {
    for (const auto& s : states)
        if (!keys.insert(index_key(s)).second) return false;
    return true;
}

// Hands one rewrite's coverage in the captured state over to its output, in the working copy.
StorageResult<bool> rewrite_coverage(const NodesRewrite& rw, const SearchLsmState& captured, SearchLsmState& work,
                                     const SearchCompactionHooks& hooks) {
    std::vector<SearchCoverage> collected;
    bool uncovered = false;
    for (const auto& input : rw.inputs) {
        const SearchCoverage* found = nullptr;
        for (const auto& c : captured.coverage) {
            if (c.node_sst_id != input.id) continue;
            if (found) return err(StorageError::invariant("captured Search-LSM has duplicate Nodes coverage"));
            found = &c;
        }
        // An Active index must have covered each input at prepare time. In another status a gap is
        // tolerated here, but the check after the loop accepts it only when no input was covered
        // at all.
        if (found) {
            collected.push_back(*found);
        } else if (captured.status == SearchLsmStatus::Active) {
            return err(abandon("active Search-LSM '" + captured.index_name + "' did not cover Nodes input " +
                               uuid::to_string(input.id) + " at prepare time"));
        } else {
            uncovered = true;
        }
    }
    if (uncovered) {
        if (!collected.empty())
            return err(abandon("Building Search-LSM '" + captured.index_name +
                               "' has partial coverage for the selected Nodes inputs"));
        // False tells the caller that this rewrite left the coverage as it was.
        return false;
    }
    // The working copy may already carry the changes of earlier rewrites, so each collected entry
    // must still be there exactly once and unchanged. `equal` reflects the last match, which is
    // enough because a second match fails on the count.
    for (const auto& c : collected) {
        size_t matches = 0;
        bool equal = false;
        for (const auto& w : work.coverage) {
            if (w.node_sst_id != c.node_sst_id) continue;
            ++matches;
            equal = same_coverage(w, c);
        }
        if (matches != 1 || !equal)
            return err(abandon("Nodes input coverage " + uuid::to_string(c.node_sst_id) + " changed after prepare"));
    }
    auto is_input = [&](const uuid::Bytes& id) {
        return std::any_of(rw.inputs.begin(), rw.inputs.end(), [&](const SstDescriptor& d) { return d.id == id; });
    };
    if (rw.output) {
        for (const auto& w : work.coverage) {
            // The output may reuse the id of one of its own inputs, since that entry is replaced
            // below; an id held by another table's coverage would become ambiguous.
            if (w.node_sst_id == rw.output->id && !is_input(w.node_sst_id))
                return err(abandon("Nodes output UUID " + uuid::to_string(rw.output->id) +
                                   " already has unrelated coverage"));
        }
    }
    std::vector<SearchEventRange> ranges;
    for (const auto& c : collected) {
        for (const auto& r : c.event_ranges) {
            if (r.start >= r.end)
                return err(StorageError::invariant("Nodes rewrite input coverage has no valid event range"));
            ranges.push_back(r);
        }
    }
    if (ranges.empty()) return err(StorageError::invariant("Nodes rewrite input coverage has no valid event range"));
    std::sort(ranges.begin(), ranges.end(), [](const auto& a, const auto& b) {
        return a.start != b.start ? a.start < b.start : a.end < b.end;
    });
    std::vector<SearchEventRange> merged;
    // Sorting by start lets one pass join overlapping or touching ranges: 1-4, 4-6 and 8-9 become
    // 1-6 and 8-9. The max keeps a longer range from being cut by one nested inside it, as with
    // 2-5 after 1-9.
    for (const auto& r : ranges) {
        if (!merged.empty() && r.start <= merged.back().end) {
            merged.back().end = std::max(merged.back().end, r.end);
        } else {
            merged.push_back(r);
        }
    }
    // The digest is taken over the entries in the order of rw.inputs, not in coverage order.
    const uint64_t digest = KORVEL_TRY(hooks.nodes_coverage_rewrite_digest(collected));
    // Without an output the entry stays empty, and the inputs' coverage is removed with nothing
    // put in its place.
    std::optional<SearchCoverage> entry;
    if (rw.output) {
        entry = SearchCoverage{rw.output->id, rw.output->max_lsn, std::move(merged),
                               CoverageDisposition::logical_rewrite(digest)};
    }
    auto first = std::find_if(work.coverage.begin(), work.coverage.end(),
                              [&](const SearchCoverage& w) { return is_input(w.node_sst_id); });
    if (first == work.coverage.end()) return err(abandon("captured Nodes inputs disappeared from coverage"));
    std::vector<SearchCoverage> rebuilt;
    // The new entry takes the place of the first input and the rest keep their order: with inputs
    // A and B and output O, coverage A, X, B becomes O, X.
    for (auto it = work.coverage.begin(); it != work.coverage.end(); ++it) {
        if (it == first && entry) rebuilt.push_back(*entry);
        if (!is_input(it->node_sst_id)) rebuilt.push_back(*it);
    }
    work.coverage = std::move(rebuilt);
    return true;
}

}  // namespace

StorageResult<void> check_nodes_rewrite_inputs(const std::vector<SstDescriptor>& current,
                                               const std::vector<NodesRewrite>& rewrites) {
    // Shared by all rewrites, so a table picked by two of them is caught as well as one listed
    // twice in a single rewrite.
    std::set<uuid::Bytes> seen;
    for (const auto& rw : rewrites) {
        if (rw.inputs.empty()) return err(StorageError::invariant("prepared Nodes rewrite has no input descriptors"));
        for (const auto& input : rw.inputs) {
            if (input.kind != SstKind::Nodes || !seen.insert(input.id).second)
                return err(StorageError::invariant("prepared Nodes rewrite inputs are not unique Nodes descriptors"));
            const SstDescriptor* found = nullptr;
            size_t count = 0;
            for (const auto& d : current) {
                if (d.id == input.id) {
                    found = &d;
                    ++count;
                }
            }
            if (count != 1)
                return err(abandon("Nodes input " + uuid::to_string(input.id) + " is missing or ambiguous"));
            if (!(*found == input))
                return err(abandon("Nodes input " + uuid::to_string(input.id) + " changed after prepare"));
        }
        if (rw.output && rw.output->kind != SstKind::Nodes)
            return err(StorageError::invariant("prepared Nodes rewrite output is not a Nodes descriptor"));
    }
    return {};
}

StorageResult<void> check_append_only_advance(const SearchLsmState& captured, const SearchLsmState& current) {
    // Identity, status and conflict count must match exactly, while the event sequence may grow
    // and the three lists may gain entries at their ends. A reordered or removed entry fails the
    // prefix test.
    const bool ok = captured.kind == current.kind && captured.index_name == current.index_name &&
                    captured.catalog_signature == current.catalog_signature &&
                    captured.generation_id == current.generation_id && captured.status == current.status &&
                    captured.base_frontier == current.base_frontier &&
                    captured.equal_lsn_conflict_count == current.equal_lsn_conflict_count &&
                    current.next_event_seq >= captured.next_event_seq &&
                    is_prefix(captured.segments, current.segments, std::equal_to<>()) &&
                    is_prefix(captured.proven_empty_event_ranges, current.proven_empty_event_ranges,
                              std::equal_to<>()) &&
                    is_prefix(captured.coverage, current.coverage, same_coverage);
    if (ok) return {};
    return err(abandon("Search-LSM generation '" + captured.index_name +
                       "' did not advance append-only from the captured prefix"));
}

StorageResult<std::vector<SearchLsmState>> check_search_coverage(const std::vector<SearchLsmState>& captured,
                                                                 const std::vector<SearchLsmState>& current,
                                                                 const std::vector<NodesRewrite>& rewrites,
                                                                 const SearchCompactionHooks& hooks) {
    std::vector<SearchLsmState> out;
    if (rewrites.empty()) return out;
    std::set<IndexKey> captured_keys, current_keys;
    if (!unique_keys(captured, captured_keys) || !unique_keys(current, current_keys) || captured_keys != current_keys)
        return err(abandon("Search-LSM generation set changed after prepare"));
    for (const auto& c : captured) {
        // The key sets were just found equal and free of duplicates, so this search cannot come
        // back empty and the dereference is valid.
        const auto& now = *std::find_if(current.begin(), current.end(),
                                        [&](const SearchLsmState& s) { return index_key(s) == index_key(c); });
        KORVEL_TRY(check_append_only_advance(c, now));
        SearchLsmState work = now;
        bool changed = false;
        // The call stands before `|| changed` so that each rewrite runs even after an earlier one
        // has changed the state.
        for (const auto& rw : rewrites) changed = KORVEL_TRY(rewrite_coverage(rw, c, work, hooks)) || changed;
        if (changed) out.push_back(std::move(work));
    }
    return out;
}

}  // namespace korvel::compact
