// A text index "docs" whose Search-LSM generation is one base and any number of deltas built by
// the real segment builder from a history of document changes, written to a store with its
// barrier and listed in a manifest that passes validation. The final documents are kept for
// a brute-force oracle.
#pragma once

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "../search_lsm/search_lsm_fixtures.h"
#include "search_read_fixture.h"
#include "storage/search_lsm/barrier_encoder.h"
#include "storage/sst/text/v4/builder.h"

namespace korvel::search_read_test {

inline NodeId node(uint32_t n) {
    NodeId id;
    for (int i = 0; i < 4; ++i) id.bytes[12 + i] = static_cast<uint8_t>(n >> (24 - 8 * i));
    return id;
}

// One change: the node's new text (none: the node leaves the index) and filter value.
struct Change {
    uint32_t node = 0;
    std::optional<std::string> text;
    bool flag = false;
    // Reuse the LSN of the last change of the same node instead of a new one.
    bool same_lsn = false;
};

struct TextGeneration : SnapshotFixture {
    struct Live {
        std::string text;
        bool flag = false;
        uint64_t lsn = 0;
    };

    Manifest m;
    std::map<uint32_t, Live> live;  // the newest version of every indexed node
    uint64_t posting_block = 4;
    uint64_t dictionary_block = 4;

    // Segment 0 is the base (its changes may not delete); the others are deltas.
    void build(std::vector<std::vector<Change>> segments) {
        using namespace search_lsm_test;
        m = valid_manifest();
        m.search_lsm.pop_back();  // the vector state and its objects are not needed here
        std::erase_if(m.ssts, [](const SstDescriptor& d) {
            return d.id == id_of(0x12) || d.kind == SstKind::VectorGraph || d.kind == SstKind::TextIndex;
        });
        SearchLsmState& state = m.search_lsm[0];
        state.segments.clear();
        state.next_event_seq = segments.size();
        state.base_frontier = 1;
        state.compat_barrier_sst_id = id_of(0x2B);

        uint64_t lsn = 0;
        std::map<uint32_t, uint64_t> last_lsn;
        for (size_t i = 0; i < segments.size(); ++i) {
            text_v4::TextV4BuildContext context;
            context.event_ranges = {{i, i + 1}};
            context.complete_filter_properties = {"flag"};
            context.segment_id = id_of(static_cast<uint8_t>(0x40 + i));
            TextV4ExternalSettings settings;
            settings.memory_budget = 1 << 20;
            settings.cardinality_limits[0] = 4096;
            settings.cardinality_limits[1] = posting_block;
            settings.cardinality_limits[2] = dictionary_block;
            settings.extra = 3;
            auto builder = text_v4::TextV4ExternalBuilder::create(state, context, settings, i > 0, {});
            std::stable_sort(segments[i].begin(), segments[i].end(),
                             [](const Change& a, const Change& b) { return a.node < b.node; });
            if (!builder) throw std::runtime_error(builder.error().message());
            for (const Change& c : segments[i]) {
                text_v4::TextV4Mutation mu;
                mu.node_id = node(c.node);
                mu.lsn = c.same_lsn ? last_lsn.at(c.node) : ++lsn;
                last_lsn[c.node] = mu.lsn;
                if (auto it = live.find(c.node); it != live.end() && i > 0) {
                    text_v4::TextV4Payload before;
                    before.text = it->second.text;
                    before.filters.entries.emplace("flag", search_delta::FilterValue::of_bool(it->second.flag));
                    mu.before = before;
                }
                if (c.text) {
                    text_v4::TextV4Payload after;
                    after.text = *c.text;
                    after.filters.entries.emplace("flag", search_delta::FilterValue::of_bool(c.flag));
                    mu.after = after;
                    live[c.node] = {*c.text, c.flag, mu.lsn};
                } else {
                    live.erase(c.node);
                }
                auto pushed = builder->push_mutation(std::move(mu));
                if (!pushed) throw std::runtime_error(pushed.error().message());
            }
            auto finished = std::move(*builder).finish();
            if (!finished || !*finished) throw std::runtime_error("segment not built");
            const auto& f = (*finished)->segment;
            add_segment(m, state, index_sst(static_cast<uint8_t>(0x40 + i), SstKind::TextIndex, "docs",
                                            f.segment.min_lsn, f.segment.max_lsn), f);
        }
        SstDescriptor& nodes = sst(m, 0x11);
        nodes.max_lsn = std::max<uint64_t>(lsn, 1);
        state.coverage = {covers(0x11, nodes.max_lsn, 0, 1)};
        for (size_t i = 1; i < segments.size(); ++i) state.coverage[0].event_ranges.push_back({i, i + 1});
        write_barrier();
    }

    // Writes the state's barrier object and lists it at its size.
    void write_barrier() {
        using namespace search_lsm_test;
        SearchLsmState& state = m.search_lsm[0];
        const std::string bytes = search_lsm::encode_barrier_object(state).value();
        std::erase_if(m.ssts, [](const SstDescriptor& d) { return d.id == id_of(0x2B); });
        m.ssts.push_back(search_lsm::barrier_descriptor(state, id_of(0x2B), 0, "sst/level0/t.slb", bytes.size()));
        put("sst/level0/t.slb", bytes);
    }

    const SstDescriptor& segment_descriptor(size_t i) const {
        for (const auto& d : m.ssts)
            if (d.id == search_lsm_test::id_of(static_cast<uint8_t>(0x40 + i))) return d;
        throw std::logic_error("no such segment");
    }
};

}  // namespace korvel::search_read_test
