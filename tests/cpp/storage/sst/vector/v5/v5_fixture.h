// Shared helpers of the vector v5 tests: rows, a build of them into object bytes, an opened
// segment over those bytes, and exact brute-force neighbours.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ann/space.h"
#include "storage/sst/vector/v5/external/build.h"
#include "storage/sst/vector/v5/v5_reader.h"
#include "storage/sst/vector/v5/v5_search.h"
#include "storage/store/fs_util.h"
#include "storage/store/temp_dir.h"

namespace korvel::sst::vector::v5_test {

// Writes i big-endian into bytes 8 to 15, so comparing ids byte by byte orders them as their
// numbers. For i = 258, byte 14 is 1 and byte 15 is 2. The page order checks and the ties in
// brute_force rely on this.
inline NodeId test_id(uint64_t i) {
    NodeId id;
    for (int b = 0; b < 8; ++b) id.bytes[15 - b] = static_cast<uint8_t>(i >> (8 * b));
    id.bytes[0] = 0x01;
    return id;
}

struct Row {
    NodeId id;
    std::vector<float> vec;
    v5_external::RowFilters filters;
};

// The same arguments give the same rows, with ids 0 to n - 1 in order. The standard does not fix
// the algorithm of normal_distribution, so the values can differ between standard libraries and
// tests should not hard-code them. Clustered rows lie around 16 centres spread four times as wide
// as the noise about them.
inline std::vector<Row> random_rows(uint64_t n, uint32_t d, uint64_t seed, bool clustered = false) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<float> g(0.0f, 1.0f);
    std::vector<std::vector<float>> centers;
    if (clustered) {
        for (int c = 0; c < 16; ++c) {
            std::vector<float> ctr(d);
            for (float& x : ctr) x = 4.0f * g(rng);
            centers.push_back(ctr);
        }
    }
    std::vector<Row> rows(n);
    for (uint64_t i = 0; i < n; ++i) {
        rows[i].id = test_id(i);
        rows[i].vec.resize(d);
        // The centre is drawn before the components, from the same generator. Reordering the draws
        // would change every vector for a given seed.
        const std::vector<float>* ctr = clustered ? &centers[rng() % centers.size()] : nullptr;
        for (uint32_t j = 0; j < d; ++j) rows[i].vec[j] = g(rng) + (ctr ? (*ctr)[j] : 0.0f);
    }
    return rows;
}

inline VectorIndexDescriptor descriptor(uint32_t dim, Metric metric) {
    VectorIndexDescriptor d;
    d.name = "idx";
    d.label = "Doc";
    d.property = "embedding";
    d.dim = dim;
    d.metric = metric;
    d.r = 16;
    d.l_build = 64;
    return d;
}

inline VectorV5ExternalSettings spool_settings(const std::string& dir, uint64_t budget = 268435456,
                                               uint64_t sample_rows = 16384) {
    return VectorV5ExternalSettings{dir, budget, sample_rows};
}

// The bytes of the object the build returns, or its error.
inline StorageResult<std::string> build_bytes(const std::vector<Row>& rows, const VectorIndexDescriptor& desc,
                                              const v5_external::VectorBuildSettings& settings,
                                              const VectorV5ExternalSettings& config,
                                              v5_external::BuildStats* stats = nullptr) {
    v5_external::SpoolWriter w = KORVEL_TRY(v5_external::SpoolWriter::create(config));
    for (const Row& r : rows) KORVEL_TRY(w.push_row(r.id, r.vec, r.filters));
    // build takes over the writer, and with it the spool, so w cannot be used after this line.
    auto out = KORVEL_TRY(v5_external::build(std::move(w), desc, settings));
    // An empty string stands for a build that had nothing to index. stats is left as it was in
    // this case, and also on an error.
    if (!out) return std::string();
    if (stats) *stats = out->stats;
    std::string bytes;
    if (int e = fs::pread_full(out->file.get(), 0, out->object_len, bytes)) {
        return err(StorageError(IoError::from_errno(e, "read object")));
    }
    return bytes;
}

inline std::shared_ptr<const ByteSource> source_of(std::string bytes) {
    return std::make_shared<BytesSource>(SharedBytes(std::move(bytes)));
}

// Records a test failure and returns null when the bytes do not open, so callers need an ASSERT
// before using the result. The message is evaluated only if the check fails.
inline std::shared_ptr<const v5::Segment> open_bytes(const std::string& bytes) {
    auto seg = v5::open_segment(source_of(bytes), bytes.size());
    EXPECT_TRUE(seg.ok()) << seg.error().message();
    return seg.ok() ? *seg : nullptr;
}

// An Invariant gives its bare message, which the tests compare word for word. Other kinds fall
// back to message().
inline std::string error_text(const StorageError& e) {
    if (const auto* inv = e.get_if<storage_error::Invariant>()) return inv->message;
    return e.message();
}

// Exact scores of every row, best first (the search's order), the k first.
inline std::vector<ann::ScoredVectorHit> brute_force(const std::vector<Row>& rows, std::span<const float> q,
                                                     Metric metric, uint64_t k,
                                                     const std::function<bool(const Row&)>& keep = nullptr) {
    // The cast needs both Metric enums to number their values alike.
    const auto m = static_cast<ann::Metric>(metric);
    std::vector<ann::ScoredVectorHit> all;
    for (const Row& r : rows) {
        // Leaves out the rows a Cosine build does not index, so that both sides rank the same set.
        // The comparison also holds for -0.0.
        if (metric == Metric::Cosine && std::all_of(r.vec.begin(), r.vec.end(), [](float x) { return x == 0.0f; })) continue;
        if (keep && !keep(r)) continue;
        all.push_back({r.id, static_cast<float>(ann::space::exact_score(m, r.vec, q))});
    }
    const bool asc = metric == Metric::Euclidean;
    std::stable_sort(all.begin(), all.end(), [asc](const auto& a, const auto& b) {
        // A smaller score is better for Euclidean and a larger one for the others. Equal scores go
        // by id, so the order does not depend on the input.
        if (a.score != b.score) return asc ? a.score < b.score : a.score > b.score;
        return a.id.bytes < b.id.bytes;
    });
    if (all.size() > k) all.resize(k);
    return all;
}

// The node ids of each page, in page order.
inline std::vector<std::vector<NodeId>> page_node_ids(const v5::Segment& seg) {
    std::vector<std::vector<NodeId>> out;
    std::string raw;
    for (const v5::PageRecord& p : seg.footer.pages) {
        auto stored = seg.source->read_range(p.navigation.offset, p.navigation.offset + p.navigation.compressed_len);
        EXPECT_TRUE(stored.ok());
        EXPECT_TRUE(v5::decode_block(stored->view(), p.navigation, "navigation page", raw).ok());
        auto page = v5::decode_navigation_page(raw);
        EXPECT_TRUE(page.ok());
        // A page that fails to decode still gets an empty entry, so that positions in the result
        // stay page numbers.
        out.push_back(page.ok() ? page->node_ids : std::vector<NodeId>{});
    }
    return out;
}

// Counts the direct entries, subdirectories included. The directory must exist, as the iterator
// throws otherwise.
inline size_t files_in(const std::string& dir) {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
    return n;
}

}  // namespace korvel::sst::vector::v5_test
