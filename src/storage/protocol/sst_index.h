// The manifest's sorted-table level index: tables grouped by kind and scope, their key ranges
// organized by level so that readers find the tables that may hold a key without scanning the
// whole table list. Immutable once built; shared read-only by every snapshot of a manifest.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/node_id.h"
#include "storage/protocol/key_ranges.h"
#include "storage/manifest/sst_descriptor.h"

namespace korvel {

// The tables of one kind and scope.
struct ScopeIndex {
    std::vector<uint64_t> positions;   // ordered by min, max, level, position
    std::vector<LevelRanges> levels;   // levels above 0, ascending
    std::unique_ptr<IntervalNode> l0;  // absent without level-0 tables

    // Appends the positions of the tables that may hold `key`: level 0 first, then each level.
    void collect(const NodeId& key, std::vector<uint64_t>& out) const;
};

class ManifestSstIndex {
public:
    static std::shared_ptr<const ManifestSstIndex> build(const std::vector<SstDescriptor>& ssts);

    // The group of one kind and scope (exact, case-sensitive), or null.
    const ScopeIndex* find(SstKind kind, std::string_view scope) const;
    // Number of groups, for diagnostics.
    size_t group_count() const;
    // The number of tables indexed, and the positions of the node tables among them, ascending:
    // listed once per manifest rather than by every snapshot of it.
    size_t table_count() const { return table_count_; }
    const std::vector<size_t>& node_positions() const { return node_positions_; }

    // Appends, without clearing `out`, the position of every range under `root` holding `key`.
    static void collect_covering(const IntervalNode* root, const NodeId& key,
                                 std::vector<uint64_t>& out);

private:
    std::map<SstKind, std::map<std::string, ScopeIndex, std::less<>>> groups_;
    size_t table_count_ = 0;
    std::vector<size_t> node_positions_;
};

}  // namespace korvel
