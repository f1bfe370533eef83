// A vector index "emb" (dimension 4, cosine) whose search-store generation is a run of deltas
// built by the real segment builder from a history of node changes, written to a store with its
// barrier and listed in a manifest that passes validation. The newest version of every node is
// kept for a brute-force oracle.
#pragma once

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "../search_lsm/search_lsm_fixtures.h"
#include "search_read_fixture.h"
#include "storage/search_lsm/barrier_encoder.h"
#include "storage/search_lsm/validate_manifest.h"
#include "storage/sst/search_delta/search_delta_constants.h"
#include "storage/sst/vector/v6/v6_builder.h"

namespace korvel::search_read_test {

// Writes n big-endian into bytes 12 to 15, so the nodes sort in the same order as their numbers.
// For example, n = 258 gives the bytes 0, 0, 1, 2 there.
inline NodeId vector_node(uint32_t n) {
    NodeId id;
    id.bytes[0] = 0x01;
    for (int i = 0; i < 4; ++i) id.bytes[12 + i] = static_cast<uint8_t>(n >> (24 - 8 * i));
    return id;
}

struct VectorChange {
    uint32_t node = 0;
    std::optional<std::vector<float>> vec;  // none: the node leaves the index
    bool flag = false;
};

// Call build before state() or segment_descriptor(), since both look into the manifest that build
// fills.
struct VectorGeneration : SnapshotFixture {
    struct Live {
        std::vector<float> vec;
        bool flag = false;
    };
    Manifest m;
    // Holds live nodes only, as a delete erases its entry. build does not clear it and counts each
    // delta's net change against it, so one fixture takes one build.
    std::map<uint32_t, Live> live;

    // Comes from a fresh valid_manifest(), the same source build starts from, so the builder and a
    // test that opens a segment by hand agree on the index.
    static VectorIndexDescriptor index() {
        return search_lsm_test::valid_manifest().vector_indexes.at(0);
    }
    // Position 0 is the vector state only after build has erased the text state that stood before
    // it.
    SearchLsmState& state() { return m.search_lsm.at(0); }

    void build(const std::vector<std::vector<VectorChange>>& deltas) {
        using namespace search_lsm_test;
        m = valid_manifest();
        m.search_lsm.erase(m.search_lsm.begin());  // the text state and its objects are not needed
        std::erase_if(m.ssts, [](const SstDescriptor& d) {
            return d.id == id_of(0x12) || d.kind == SstKind::VectorGraph || d.kind == SstKind::TextIndex;
        });
        SearchLsmState& s = state();
        s.segments.clear();
        // With no base, every segment is a delta. Delta i covers the events [i, i + 1), which is
        // why the next event number equals the number of deltas.
        s.base_frontier.reset();
        s.next_event_seq = deltas.size();
        uint64_t lsn = 0;
        for (size_t i = 0; i < deltas.size(); ++i) {
            std::map<uint32_t, VectorChange> ordered;  // NodeId order, one change per node
            // Assignment lets the last change win when a delta names a node twice.
            for (const VectorChange& c : deltas[i]) ordered[c.node] = c;
            int64_t net = 0;
            // Must run before the loop below updates live. A new node counts +1, a rewrite 0, a
            // delete of a live node -1 and a delete of an absent node 0. A delta that deletes two
            // live nodes and rewrites two others gives -2.
            for (const auto& [n, c] : ordered) net += (c.vec.has_value() ? 1 : 0) - (live.count(n) ? 1 : 0);
            vector::v6_external::VectorV6BuildContext context;
            context.event_ranges = {{i, i + 1}};
            context.complete_filter_properties = {"flag"};
            context.sst_id = id_of(static_cast<uint8_t>(0x40 + i));
            vector::v6_external::VectorV6BuildLimits limits;
            // Tiny pages make even small histories span several: twelve rows need at least four.
            limits.max_rows_per_page = 3;
            auto builder = vector::v6_external::VectorV6ExternalBuilder::create(s, index(), context, limits, net);
            if (!builder) throw std::runtime_error(builder.error().message());
            for (const auto& [n, c] : ordered) {
                // Deletes take an LSN too. The mutation starts out as a delete, with the
                // suppression fingerprint, and a change with a vector replaces that by its
                // payload's fingerprint. The payload pointer pushed below stays null for a delete.
                vector::v6_external::VectorV6Mutation mu{vector_node(n), ++lsn, search_delta::kCanonicalSuppressionFingerprint};
                std::optional<vector::v6_external::VectorV6Payload> payload;
                if (c.vec) {
                    payload.emplace();
                    payload->vector = *c.vec;
                    payload->filters.entries.emplace("flag", search_delta::FilterValue::of_bool(c.flag));
                    mu.fingerprint = vector::v6_external::payload_fingerprint(*payload).value();
                    live[n] = {*c.vec, c.flag};
                } else {
                    live.erase(n);
                }
                auto pushed = builder->push(mu, payload ? &*payload : nullptr);
                if (!pushed) throw std::runtime_error(pushed.error().message());
            }
            auto finished = std::move(*builder).finish();
            // An empty result counts as a failure as well as an error does, because each delta
            // must yield a segment for the ids and event ranges to line up.
            if (!finished || !*finished) throw std::runtime_error("segment not built");
            const auto& f = (*finished)->segment;
            add_segment(m, s, index_sst(static_cast<uint8_t>(0x40 + i), SstKind::VectorGraph, "emb",
                                        f.segment.min_lsn, f.segment.max_lsn), f);
        }
        SstDescriptor& nodes = search_lsm_test::sst(m, 0x11);
        // With no changes at all lsn is still 0, and the maximum keeps the recorded LSN at 1.
        nodes.max_lsn = std::max<uint64_t>(lsn, 1);
        SearchCoverage c = covers(0x11, nodes.max_lsn, 0, 1);
        // The range from covers() is replaced by one range per delta, matching what each build
        // context was given: three deltas give {0, 1}, {1, 2}, {2, 3}.
        c.event_ranges.clear();
        for (uint64_t i = 0; i < deltas.size(); ++i) c.event_ranges.push_back({i, i + 1});
        s.coverage = {c};
        // The barrier is encoded from the state, so the segments and coverage must be final by
        // now. Validation follows because it needs the barrier's descriptor in the manifest.
        write_barrier();
        auto valid = search_lsm::validate_manifest(m);
        if (!valid) throw std::runtime_error("fixture manifest is invalid: " + valid.error().display());
    }

    // Drops the earlier descriptor before adding the new one, so repeated calls leave a single
    // barrier listed. After a change to the state, call it again if the barrier is to match.
    void write_barrier() {
        using namespace search_lsm_test;
        const std::string bytes = search_lsm::encode_barrier_object(state()).value();
        std::erase_if(m.ssts, [](const SstDescriptor& d) { return d.id == id_of(0x3B); });
        m.ssts.push_back(search_lsm::barrier_descriptor(state(), id_of(0x3B), 0, "sst/level0/e.slb", bytes.size()));
        put("sst/level0/e.slb", bytes);
    }

    // Returns a reference into the manifest, so a test can alter the listing in place. Index 1
    // finds the id 0x41 that build gave to the second delta.
    SstDescriptor& segment_descriptor(size_t i) {
        return search_lsm_test::sst(m, static_cast<uint8_t>(0x40 + i));
    }
};

}  // namespace korvel::search_read_test
