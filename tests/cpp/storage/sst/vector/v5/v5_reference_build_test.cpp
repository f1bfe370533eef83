/*
 * Rebuilds in memory the centroid tree and the page id lists that a build should produce, then
 * compares both with a segment from the real builder. The recursion works depth first: it measures
 * a group of rows, appends a node, and either closes the group as a page or splits it and descends
 * into the parts. Rows travel as indices into one shared vector and keep their input order within
 * a group, so node numbers, page numbers and page contents follow from the recursion order.
 * Results accumulate in the two public vectors, so a second run on one object would append a
 * second tree.
 */
#include <bit>
#include <cstring>

#include "core/hash.h"
#include "core/little_endian.h"
#include "core/quantize.h"
#include "storage/sst/vector/v5/v5_fixture.h"
#include "soak.h"

namespace korvel::sst::vector::v5_test {
namespace {

// The tree rebuilt in memory from the format's rules alone: exact per-dimension statistics,
// quantile splits over a hashed sample, the positional fallback, leaves in spool order.
class ReferenceBuild {
public:
    // The rows are held by reference, so the vector has to outlive this object and stay unchanged
    // until run() returns.
    ReferenceBuild(const std::vector<Row>& rows, Metric metric, uint64_t rows_per_page, uint64_t branch,
                   uint64_t budget, uint64_t sample_rows)
        : rows_(rows), metric_(metric), rpp_(rows_per_page), branch_(branch), budget_(budget), sample_rows_(sample_rows) {}

    // There must be at least one row, because partition() takes the dimension from rows_[0].
    void run() {
        std::vector<size_t> all(rows_.size());
        for (size_t i = 0; i < all.size(); ++i) all[i] = i;
        partition(all, 0);
    }

    std::vector<v5::CentroidNode> nodes;
    std::vector<std::vector<NodeId>> pages;

private:
    // Mixes the split dimension s and the depth t into the hash, so the order of ids differs from
    // split to split. The tag keeps the choice of the sample separate from the breaking of ties.
    static uint64_t key(const NodeId& id, uint64_t s, uint64_t t, uint8_t tag) {
        std::string msg(id.as_bytes());
        le::append_u64(msg, s);
        le::append_u64(msg, t);
        msg.push_back(static_cast<char>(tag));
        return xxh3_64(msg);
    }
    struct Entry {
        float value;
        uint64_t tie;
        NodeId id;
    };
    static bool before(const Entry& a, const Entry& b) {
        auto total = [](float f) {
            // Flipping the magnitude bits of negative floats makes integer order match numeric
            // order. -0.0 becomes -1 and +0.0 becomes 0, so the two are ordered instead of equal.
            const int32_t x = std::bit_cast<int32_t>(f);
            return x ^ static_cast<int32_t>(static_cast<uint32_t>(x >> 31) >> 1);
        };
        if (total(a.value) != total(b.value)) return total(a.value) < total(b.value);
        if (a.tie != b.tie) return a.tie < b.tie;
        return a.id.bytes < b.id.bytes;
    }

    // Row o of n goes to group o * c / n, which gives contiguous groups of nearly equal size: 10
    // rows in 4 groups give 3, 2, 3 and 2. With more groups than rows some stay empty and are
    // dropped.
    std::vector<std::vector<size_t>> by_position(const std::vector<size_t>& rows, uint64_t c) {
        std::vector<std::vector<size_t>> out(c);
        for (size_t o = 0; o < rows.size(); ++o) out[std::min<uint64_t>(o * c / rows.size(), c - 1)].push_back(rows[o]);
        std::erase_if(out, [](const auto& v) { return v.empty(); });
        return out;
    }

    std::vector<std::vector<size_t>> split(const std::vector<size_t>& rows, uint64_t s, double var, uint64_t c, uint64_t t) {
        if (var <= 2.220446049250313e-16) return by_position(rows, c);
        uint64_t b = budget_ / 160;
        if (b < 3) b = 2;
        b = std::min<uint64_t>({b, sample_rows_, rows.size()});
        if (b < 3) b = 2;
        // The b rows with the smallest (sample key, id).
        std::vector<std::pair<std::pair<uint64_t, std::array<uint8_t, 16>>, size_t>> keyed;
        for (size_t r : rows) keyed.push_back({{key(rows_[r].id, s, t, 0x51), rows_[r].id.bytes}, r});
        std::sort(keyed.begin(), keyed.end());
        keyed.resize(std::min<size_t>(b, keyed.size()));
        std::vector<Entry> sample;
        for (const auto& k : keyed) sample.push_back({rows_[k.second].vec[s], key(rows_[k.second].id, s, t, 0xA7), rows_[k.second].id});
        std::sort(sample.begin(), sample.end(), before);
        const uint64_t m = sample.size();
        uint64_t n = std::min(m, c);
        if (n < 3) n = 2;
        std::vector<Entry> points;
        // Evenly spaced sample entries become the boundaries: 7 samples and 3 children give
        // indices 7 / 3 = 2 and 14 / 3 = 4.
        for (uint64_t j = 1; j < n; ++j) points.push_back(sample[std::min(j * m / n, m - 1)]);
        std::vector<std::vector<size_t>> out(n);
        for (size_t r : rows) {
            // The tie key needs the same tag, dimension and depth as in the sample, or a boundary
            // row would not compare equal to itself.
            const Entry e{rows_[r].vec[s], key(rows_[r].id, s, t, 0xA7), rows_[r].id};
            size_t child = 0;
            while (child < points.size() && before(points[child], e)) ++child;
            out[child].push_back(r);
        }
        std::erase_if(out, [](const auto& v) { return v.empty(); });
        // A single group means no progress. With 2 samples the boundary is sample[1], and if no
        // row sorts after it, all rows land in child 0; partition() would then recurse on the same
        // rows.
        if (out.size() < 2) return by_position(rows, c);
        return out;
    }

    uint32_t partition(const std::vector<size_t>& rows, uint64_t depth) {
        const size_t d = rows_[0].vec.size();
        std::vector<double> sum(d, 0.0), sumsq(d, 0.0);
        for (size_t r : rows) {
            for (size_t j = 0; j < d; ++j) {
                sum[j] += rows_[r].vec[j];
                sumsq[j] += static_cast<double>(rows_[r].vec[j]) * rows_[r].vec[j];
            }
        }
        const double n = static_cast<double>(rows.size());
        size_t s = 0;
        double best = -INFINITY;
        std::vector<float> centroid(d);
        for (size_t j = 0; j < d; ++j) {
            const double mean = sum[j] / n;
            // Rounding can push the difference slightly below zero for nearly equal values, hence
            // the clamp.
            const double var = std::max(0.0, sumsq[j] / n - mean * mean);
            // The strict comparison gives ties to the lowest dimension.
            if (var > best) {
                best = var;
                s = j;
            }
            centroid[j] = static_cast<float>(mean);
        }
        if (metric_ == Metric::Cosine) {
            float q = 0.0f;
            for (float x : centroid) q += x * x;
            if (q > 0.0f) {
                const float norm = std::sqrt(q);
                for (float& x : centroid) x /= norm;
            }
        }
        QuantizedI8 qc = quantize_i8(centroid);
        // Taking the index before recursing numbers a parent ahead of its children. The node is
        // reached through nodes[index] afterwards because recursion grows the vector and may move
        // its elements.
        const uint32_t index = static_cast<uint32_t>(nodes.size());
        nodes.push_back({qc.codes, qc.scale, {}, std::nullopt});
        if (rows.size() <= rpp_) {
            nodes[index].page = static_cast<uint32_t>(pages.size());
            pages.emplace_back();
            for (size_t r : rows) pages.back().push_back(rows_[r].id);
            return index;
        }
        // Pages needed, rounded up and capped by the branch factor: 900 rows at 32 per page need
        // 29, so a branch of 4 gives 4 children.
        const uint64_t c = std::max<uint64_t>(2, std::min<uint64_t>(branch_, (rows.size() + rpp_ - 1) / rpp_));
        std::vector<uint32_t> children;
        for (const auto& child : split(rows, s, best, c, depth)) children.push_back(partition(child, depth + 1));
        nodes[index].children = children;
        return index;
    }

    const std::vector<Row>& rows_;
    Metric metric_;
    uint64_t rpp_, branch_, budget_, sample_rows_;
};

// The built tree and pages equal the reference's, node for node, under a budget that samples
// partitions partly and under the default one; so the searches of both are the same search.
TEST(VectorV5Build, TreeEqualsAnInMemoryReference) {
    const uint64_t seed = korvel::testing::test_seed();
    std::printf("VectorV5Build.TreeEqualsAnInMemoryReference seed %llu\n", static_cast<unsigned long long>(seed));
    testing::TempDir dir;
    struct Case {
        Metric metric;
        uint64_t rows, dim, page_rows, branch, budget, sample_rows;
        bool clustered;
    };
    const std::vector<Case> cases = {
        {Metric::Euclidean, 900, 8, 32, 4, 65536, 16384, true},     // samples of 409 rows
        {Metric::Cosine, 700, 6, 20, 8, 268435456, 16384, false},   // whole samples
        {Metric::Dot, 500, 5, 16, 3, 268435456, 7, true},           // 7-row samples, 3 children
    };
    for (const Case& c : cases) {
        std::vector<Row> rows = random_rows(c.rows, static_cast<uint32_t>(c.dim), seed + c.rows, c.clustered);
        // Runs of equal values, and a block of identical rows, exercise the tie keys and the fallback.
        for (size_t i = 0; i < rows.size(); i += 3) rows[i].vec[0] = 1.0f;
        // 40 identical rows exceed the page size of each case (32, 20 and 16), so they cannot
        // share one page.
        for (size_t i = 0; i < 40; ++i) rows[i].vec = std::vector<float>(c.dim, 0.5f);
        auto bytes = build_bytes(rows, descriptor(static_cast<uint32_t>(c.dim), c.metric), {c.page_rows, c.branch, 3},
                                 spool_settings(dir.path(), c.budget, c.sample_rows));
        ASSERT_TRUE(bytes.ok()) << bytes.error().message();
        auto seg = open_bytes(*bytes);
        ASSERT_TRUE(seg);
        ReferenceBuild ref(rows, c.metric, c.page_rows, c.branch, c.budget, c.sample_rows);
        ref.run();
        EXPECT_EQ(seg->footer.nodes, ref.nodes) << c.rows;
        EXPECT_EQ(page_node_ids(*seg), ref.pages) << c.rows;
    }
}

}  // namespace
}  // namespace korvel::sst::vector::v5_test
