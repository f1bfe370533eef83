// Random histories of a vector index written as an optional version 5 base plus deltas, opened
// from memory, with the final state they stand for (the newest version of every node) and exact
// brute-force neighbours over it.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "storage/search_read/vector_search.h"
#include "storage/sst/vector/v5/v5_fixture.h"
#include "storage/sst/vector/v6/v6_fixture.h"
#include "storage/sst/vector/v6/v6_open.h"
#include "storage/store/temp_dir.h"

namespace korvel::search_lsm_read::testing {

namespace vt = vector::v6::testing;
namespace v5t = sst::vector::v5_test;
using search_delta::FilterValue;

// Base rows carry LSN 0 and delta writes start at 1, so a delta's version is newer than the
// base's.
struct Version {
    uint64_t lsn = 0;
    std::optional<std::vector<float>> vec;  // none: deleted
    std::string colour;
};

// One delta's mutations, NodeId ascending, one per node.
using DeltaWrites = std::map<NodeId, Version>;

inline VectorIndexDescriptor index_descriptor(uint32_t dim, Metric metric) { return vt::descriptor(dim, metric); }

// The list is a function-local static, so the returned reference stays valid for the whole run.
inline const std::vector<std::string>& filter_properties() {
    static const std::vector<std::string> p = {"colour"};
    return p;
}

// A delta's object bytes and reference.
inline vt::Built build_delta(const DeltaWrites& writes, uint32_t dim, Metric metric, uint64_t page_rows = 16) {
    auto l = vt::limits();
    l.max_rows_per_page = page_rows;
    std::vector<vt::Step> steps;
    for (const auto& [id, v] : writes) {
        // A step without a payload is a delete. The colour of a deleted version is therefore
        // dropped here and never reaches the object.
        vt::Step s{id, v.lsn, std::nullopt};
        if (v.vec) {
            vector::v6_external::VectorV6Payload p;
            p.vector = *v.vec;
            p.filters = vt::filters({{"colour", FilterValue::of_str(v.colour)}});
            s.payload = std::move(p);
        }
        steps.push_back(std::move(s));
    }
    return vt::build(steps, index_descriptor(dim, metric), vt::context(filter_properties()), l).value().value();
}

inline OpenedVectorSegment open_delta_bytes(const std::string& bytes, const SearchSegmentRef& ref, uint32_t dim,
                                            Metric metric) {
    auto opened = vector::v6::open_for_reads(std::make_shared<BytesSource>(SharedBytes(bytes)), vt::vector_state(), ref,
                                             index_descriptor(dim, metric));
    EXPECT_TRUE(opened.ok()) << opened.error().message();
    OpenedVectorSegment out;
    // Only the delta reader is set; random_history fills the base member instead for its version 5
    // segment.
    out.delta = opened->segment;
    out.ref = ref;
    return out;
}

struct History {
    uint32_t dim = 0;
    Metric metric = Metric::Cosine;
    // A deleted node keeps an entry without a vector, which live_count and brute_force skip.
    std::map<NodeId, Version> final_state;  // live and deleted nodes
    std::vector<OpenedVectorSegment> segments;
    // Runs parallel to segments: objects[i] holds the bytes of segments[i], with the base at 0
    // when there is one.
    std::vector<std::string> objects;  // each segment's bytes, for damage tests

    uint64_t live_count() const {
        uint64_t n = 0;
        for (const auto& [id, v] : final_state) n += v.vec.has_value();
        return n;
    }

    // The exact k best live nodes (optionally of some colours), best first.
    std::vector<ann::ScoredVectorHit> brute_force(std::span<const float> q, uint64_t k,
                                                  const std::vector<std::string>* colours = nullptr) const {
        std::vector<ann::ScoredVectorHit> all;
        for (const auto& [id, v] : final_state) {
            if (!v.vec) continue;
            // A null list means no filter, while an empty list matches no node.
            if (colours && std::find(colours->begin(), colours->end(), v.colour) == colours->end()) continue;
            // The cast between the two metric enums relies on their values being numbered alike.
            all.push_back({id, static_cast<float>(ann::space::exact_score(static_cast<ann::Metric>(metric), *v.vec, q))});
        }
        // Euclidean scores are distances, where lower is better; the other metrics rank higher
        // scores first.
        const bool higher = metric != Metric::Euclidean;
        std::sort(all.begin(), all.end(), [&](const auto& a, const auto& b) {
            // Both sides pass the same leading values, so only score and id can decide. Equal
            // scores follow the rule of candidate_better, not a second copy of it here.
            return candidate_better({false, 0, 0, a.id, a.score}, {false, 0, 0, b.id, b.score}, higher);
        });
        // When k exceeds the number of matching nodes, all of them are returned.
        if (all.size() > k) all.resize(k);
        return all;
    }
};

// Draws each coordinate from a normal distribution with deviation 1 and shifts it by centre. The
// distribution object is local, so no leftover draw carries over into the next call.
inline std::vector<float> random_vector(std::mt19937_64& rng, uint32_t dim, float centre = 0.0f) {
    std::normal_distribution<float> g;
    std::vector<float> v(dim);
    for (float& x : v) x = centre + g(rng);
    return v;
}

// `deltas` deltas of random inserts, updates and deletes over `nodes` NodeIds, on top of an
// optional base of `base_rows` rows (version 5, pages of 64 rows, isotropic Gaussian data).
inline History random_history(std::mt19937_64& rng, uint32_t dim, Metric metric, uint64_t base_rows, size_t deltas,
                              uint64_t nodes, uint64_t writes_per_delta, const std::string& spool_dir = {}) {
    // All randomness comes from rng, so the order of the draws is part of the result: adding or
    // moving one changes every history that a given seed produces.
    History h;
    h.dim = dim;
    h.metric = metric;
    const char* colours[] = {"red", "green", "blue"};
    uint64_t lsn = 1;
    if (base_rows > 0) {
        std::vector<v5t::Row> rows = v5t::random_rows(base_rows, dim, rng(), false);
        for (v5t::Row& r : rows) {
            const std::string colour = colours[rng() % 3];
            // The colour goes both into the row's filters and into final_state, so the object and
            // the oracle agree on it.
            r.filters["colour"] = Value::str(colour);
            h.final_state[r.id] = Version{0, r.vec, colour};
        }
        sst::vector::v5_external::VectorBuildSettings settings;
        settings.target_rows_per_page = 64;
        auto d = v5t::descriptor(dim, metric);
        auto bytes = v5t::build_bytes(rows, d, settings, v5t::spool_settings(spool_dir)).value();
        OpenedVectorSegment base;
        base.base = v5t::open_bytes(bytes);
        // This ref is not taken from a builder; only the filter properties are filled in, to
        // declare that colour is complete in the base.
        base.ref.complete_filter_properties = filter_properties();
        h.segments.push_back(std::move(base));
        h.objects.push_back(std::move(bytes));
    }
    for (size_t d = 0; d < deltas; ++d) {
        DeltaWrites writes;
        for (uint64_t w = 0; w < writes_per_delta; ++w) {
            // nodes is the divisor, so it must be above zero whenever a delta has writes.
            const NodeId id = vt::node(rng() % nodes);
            // The LSN advances on every draw, even when the write is replaced later in the same
            // delta, so the LSNs in a delta can have gaps.
            Version v{lsn++, std::nullopt, colours[rng() % 3]};
            // About one write in four is a delete, possibly of a node that was never inserted. The
            // rest are vectors centred on 0, 1 or 2, which gives three loose clusters.
            if (rng() % 4 != 0) v.vec = random_vector(rng, dim, static_cast<float>(rng() % 3));
            // A node drawn twice keeps only its last write, which has the higher LSN. A delta may
            // therefore hold fewer than writes_per_delta mutations.
            writes[id] = v;
        }
        // Deltas are applied in LSN order, so plain overwriting leaves the newest version.
        for (const auto& [id, v] : writes) h.final_state[id] = v;
        vt::Built built = build_delta(writes, dim, metric);
        h.segments.push_back(open_delta_bytes(built.bytes, built.segment, dim, metric));
        // The bytes are moved out only after the segment has been opened from them in the step
        // before.
        h.objects.push_back(std::move(built.bytes));
    }
    return h;
}

}  // namespace korvel::search_lsm_read::testing
