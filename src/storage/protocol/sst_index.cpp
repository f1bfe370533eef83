/*
 * Groups a manifest's tables by kind and scope, then splits each group by level so a key lookup
 * can go range by range. Building happens once and yields a const index; a reader then finds a
 * group and collects from it. What comes back are offsets into the vector given to the build, so
 * they are meaningful only beside that same table list.
 */
#include "storage/protocol/sst_index.h"

#include <algorithm>
#include <map>
#include <tuple>

namespace korvel {

void ManifestSstIndex::collect_covering(const IntervalNode* root, const NodeId& key,
                                        std::vector<uint64_t>& out) {
    IntervalNode::collect_covering(root, key, out);
}

void ScopeIndex::collect(const NodeId& key, std::vector<uint64_t>& out) const {
    ManifestSstIndex::collect_covering(l0.get(), key, out);
    for (const auto& level : levels) level.collect(key, out);
}

std::shared_ptr<const ManifestSstIndex> ManifestSstIndex::build(
    const std::vector<SstDescriptor>& ssts) {
    auto index = std::make_shared<ManifestSstIndex>();
    index->table_count_ = ssts.size();
    for (uint64_t pos = 0; pos < ssts.size(); ++pos) {
        const auto& d = ssts[pos];
        index->groups_[d.kind][d.scope].positions.push_back(pos);
        if (d.kind == SstKind::Nodes) index->node_positions_.push_back(pos);
    }
    for (auto& [kind, scopes] : index->groups_) {
        for (auto& [scope, group] : scopes) {
            auto key_of = [&](uint64_t p) {
                const auto& d = ssts[p];
                return std::tie(d.min_key, d.max_key, d.level);
            };
            // The position breaks ties, so tables with equal keys and level still have one fixed
            // order: positions 3 and 1 with the same bounds come out as 1, 3.
            std::sort(group.positions.begin(), group.positions.end(),
                      [&](uint64_t a, uint64_t b) {
                          auto ka = key_of(a), kb = key_of(b);
                          return ka != kb ? ka < kb : a < b;
                      });
            std::vector<KeyRange> l0;
            // The ordered map yields levels ascending and skips unused ones: with tables at levels
            // 1 and 3, levels[1] describes level 3, so an index into levels is not a level number.
            std::map<uint32_t, std::vector<KeyRange>> deeper;
            // Walking the sorted positions hands each level its ranges already ordered by min key.
            for (uint64_t p : group.positions) {
                const auto& d = ssts[p];
                KeyRange r{d.min_key, d.max_key, p};
                if (d.level == 0) {
                    l0.push_back(r);
                } else {
                    deeper[d.level].push_back(r);
                }
            }
            for (auto& [level, ranges] : deeper) {
                group.levels.push_back(LevelRanges::build(level, std::move(ranges)));
            }
            group.l0 = IntervalNode::build(std::move(l0));
        }
    }
    return index;
}

// The returned pointer refers into this index and is valid only while the index lives.
const ScopeIndex* ManifestSstIndex::find(SstKind kind, std::string_view scope) const {
    auto k = groups_.find(kind);
    if (k == groups_.end()) return nullptr;
    auto s = k->second.find(scope);
    return s == k->second.end() ? nullptr : &s->second;
}

size_t ManifestSstIndex::group_count() const {
    size_t n = 0;
    for (const auto& [kind, scopes] : groups_) n += scopes.size();
    return n;
}

}  // namespace korvel
