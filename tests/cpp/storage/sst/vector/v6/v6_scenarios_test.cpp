// The delta halves of the vector search scenarios, run over segments built here: exact search
// of a delta, native filters, memory budgets and spools, and a damaged page.
#include <gtest/gtest.h>
#include <dirent.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "storage/sst/search_delta/filter_value_order.h"
#include "v6_fixture.h"

namespace korvel::vector::v6::testing {
namespace {

using search_delta::FilterValue;

struct Hit {
    NodeId id;
    float score;
};

// Open, fetch, decode, filter and score every row of one delta: the exact read of a segment.
StorageResult<std::vector<Hit>> search(const Built& b, const VectorIndexDescriptor& d, std::span<const float> query,
                                       size_t k, std::optional<std::pair<std::string, FilterValue>> filter = {}) {
    // The source hands out byte ranges of the built segment, so this read goes through the same
    // open, fetch and checksum steps as stored bytes.
    BytesSource source{SharedBytes(b.bytes)};
    const auto opened = KORVEL_TRY(open_segment(source, vector_state(), b.segment, d));
    std::optional<search_delta::FilterRowSet> allowed;
    if (filter) {
        // Engaged before the lookup, so a property or value missing from the footer leaves the
        // default row set in force instead of turning into an unfiltered scan.
        allowed.emplace();
        for (const auto& f : opened.footer.filters) {
            if (f.property != filter->first) continue;
            for (const auto& v : f.values) {
                if (!(v.value == filter->second)) continue;
                const auto stored = KORVEL_TRY(source.read_range(v.block.offset, v.block.offset + v.block.stored_len));
                const auto raw = KORVEL_TRY(block_fetch_and_decode(stored.view(), v.block, kPostingLabel));
                // Posting ordinals number rows across the whole segment, so the bound is the live
                // payload count and not a page's row count. The scan below looks rows up by the
                // same numbering.
                allowed = KORVEL_TRY(decode_filter_posting(raw, v.cardinality, v.posting == search_delta::FilterPostingKind::Dense,
                                                           b.segment.live_payload_count));
            }
        }
    }
    std::vector<Hit> hits;
    DecodedPage page;  // reused from page to page, as a scan does
    for (const auto& p : opened.footer.pages) {
        const auto stored = KORVEL_TRY(source.read_range(p.block.offset, p.block.offset + p.block.stored_len));
        const auto raw = KORVEL_TRY(block_fetch_and_decode(stored.view(), p.block, kPageLabel));
        KORVEL_TRY(decode_page_into(raw, p, opened.footer.dimension, page));
        for (size_t i = 0; i < page.size(); ++i)
            if (!allowed || allowed->contains(page.ordinal(i)))
                hits.push_back({page.node_ids[i], exact_distance(d.metric, page.row(i), query)});
    }
    // Cosine and dot rank the highest score first, while for Euclidean the smallest distance is
    // the best.
    const bool descending = d.metric != Metric::Euclidean;
    std::sort(hits.begin(), hits.end(), [&](const Hit& a, const Hit& b) {
        // Equal scores fall back to the node id, so the order, and with it the cut at k, does not
        // depend on how std::sort treats ties.
        if (a.score != b.score) return descending ? a.score > b.score : a.score < b.score;
        return a.id < b.id;
    });
    if (hits.size() > k) hits.resize(k);
    return hits;
}

std::vector<float> random_vector(std::mt19937_64& rng, uint32_t dim) {
    std::vector<float> v(dim);
    for (auto& x : v) x = std::uniform_real_distribution<float>(-1, 1)(rng);
    return v;
}

TEST(VectorV6Scenarios, DeltaExactness) {
    std::mt19937_64 rng(5);
    const auto d = descriptor(64);
    std::vector<Step> steps;
    // These rows take sequence numbers 100 to 299, below the 400 and 500 of the later deltas for
    // node 17.
    for (uint64_t i = 0; i < 200; ++i) steps.push_back({node(i), 100 + i, VectorV6Payload{random_vector(rng, 64), {}}});
    auto small_pages = limits();
    small_pages.max_rows_per_page = 64;  // pages of 64, 64, 64 and 8 rows
    // The first value() unwraps the result and the second the optional segment, which is empty for
    // a stream without steps.
    const auto first = build(steps, d, context(), small_pages).value().value();
    const std::vector<float> q = steps[17].payload->vector;
    auto hits = search(first, d, q, 10).value();
    ASSERT_EQ(hits.size(), 10u);
    EXPECT_EQ(hits[0].id, node(17));
    // The query is a copy of row 17, so its cosine is 1 up to rounding.
    EXPECT_NEAR(hits[0].score, 1.0f, 1e-6);

    // The tombstone's delta holds a suppression and no row for it.
    const auto gone = build({{node(17), 400, std::nullopt}}, d, context(), limits(), -1).value().value();
    EXPECT_EQ(gone.segment.suppress_count, 1u);
    EXPECT_TRUE(search(gone, d, q, 10).value().empty());

    // An update moves it: the new vector scores where it now lies.
    std::vector<float> moved = q;
    for (auto& x : moved) x = -x;
    // Negating the vector turns the cosine from 1 to -1. The row is still returned, because the
    // search has no lower limit on scores.
    const auto updated = build({{node(17), 500, VectorV6Payload{moved, {}}}}, d, context(), limits()).value().value();
    auto after = search(updated, d, q, 1).value();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_NEAR(after[0].score, -1.0f, 1e-6);
}

TEST(VectorV6Scenarios, NativeFilters) {
    std::mt19937_64 rng(7);
    const auto d = descriptor(8);
    std::vector<Step> steps;
    for (uint64_t i = 0; i < 300; ++i) {
        VectorV6Payload p{random_vector(rng, 8), {}};
        // Five nodes carry 'a'; the rest 'b' or 'c'.
        p.filters.entries["category"] = FilterValue::of_str(i % 60 == 7 ? "a" : (i % 2 ? "b" : "c"));
        steps.push_back({node(i), 1, std::move(p)});
    }
    // Nodes 7, 67, 127, 187 and 247 carry "a". They are all odd, so "b" keeps 145 rows and "c" has
    // 150.
    const auto b = build(steps, d, context({"category"}), limits()).value().value();
    const auto q = random_vector(rng, 8);
    auto hits = search(b, d, q, 10, std::pair{std::string("category"), FilterValue::of_str("a")}).value();
    // Ten hits are asked for and five match, so the result is short instead of being filled up
    // with other rows.
    ASSERT_EQ(hits.size(), 5u);
    for (const auto& h : hits) {
        const auto& id = h.id;
        const auto it = std::find_if(steps.begin(), steps.end(), [&](const Step& s) { return s.id == id; });
        EXPECT_EQ(it->payload->filters.entries.at("category"), FilterValue::of_str("a"));
    }
    auto bs = search(b, d, q, 10, std::pair{std::string("category"), FilterValue::of_str("b")}).value();
    // The 145 matching rows are cut to the ten asked for.
    EXPECT_EQ(bs.size(), 10u);
}

// Counts direct entries, subdirectories included, without descending into them.
size_t entries_in(const std::string& dir) {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
    return n;
}

TEST(VectorV6Scenarios, SmallBudgetAndSpoolDirectory) {
    // The process id in the name keeps test processes running at the same time out of each other's
    // directory, which would upset the entry counts.
    const std::string dir = (std::filesystem::temp_directory_path() / ("korvel-v6-spool-" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(dir);
    const char* old = ::getenv("KORVEL_SPOOL_DIR");
    // The text is copied because the pointer from getenv may no longer be valid once setenv
    // changes the variable.
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("KORVEL_SPOOL_DIR", dir.c_str(), 1);
    std::mt19937_64 rng(9);
    std::vector<Step> steps;
    for (uint64_t i = 0; i < 50000; ++i) {
        VectorV6Payload p{random_vector(rng, 16), {}};
        // Gives 1000 distinct values with 50 rows each.
        p.filters.entries["k"] = FilterValue::of_i64(static_cast<int64_t>(i % 1000));
        steps.push_back({node(i), 1 + i, std::move(p)});
    }
    // The vectors alone take 50000 x 16 x 4 = 3,200,000 bytes, more than the 2,097,152 byte
    // budget, so the build cannot keep everything in memory.
    auto ok = build(steps, descriptor(16), context({"k"}), limits(2097152));
    ASSERT_TRUE(ok.ok() && ok->has_value()) << ok.error().message();
    EXPECT_GT((*ok)->stats.sorter_spills, 0u);
    EXPECT_LE((*ok)->stats.peak_bytes, 2097152u);
    // The built result is still alive here, so the spool files must be gone when build returns,
    // not when its result is destroyed.
    EXPECT_EQ(entries_in(dir), 0u);
    // A forced failure (a filter the index does not advertise) leaves the directory empty too.
    auto failed = build(steps, descriptor(16), context({}), limits(2097152));
    EXPECT_FALSE(failed.ok());
    EXPECT_EQ(entries_in(dir), 0u);
    // The environment belongs to the whole process, so the earlier value, or its absence, is put
    // back for the tests that follow.
    if (saved) ::setenv("KORVEL_SPOOL_DIR", saved->c_str(), 1);
    else ::unsetenv("KORVEL_SPOOL_DIR");
    std::filesystem::remove_all(dir);
}

TEST(VectorV6Scenarios, DamagedPageIsAnError) {
    std::mt19937_64 rng(11);
    std::vector<Step> steps;
    for (uint64_t i = 0; i < 50; ++i) steps.push_back({node(i), 1, VectorV6Payload{random_vector(rng, 4), {}}});
    auto b = build(steps, descriptor(4), context(), limits()).value().value();
    // The footer is read while the bytes are still intact, to find where the first page lies.
    const auto footer = decode_all(b.bytes, b.segment, descriptor(4)).value().footer;
    // XOR with a non-zero mask is sure to change the byte and keeps the length, so the page's
    // checksum and not a size check has to notice.
    b.bytes[footer.pages[0].block.offset + 3] ^= 0x10;
    auto r = search(b, descriptor(4), random_vector(rng, 4), 5);
    ASSERT_FALSE(r.ok());
    // The message names the compressed checksum, so the damage is caught on the stored bytes,
    // before they are decoded into rows.
    EXPECT_EQ(r.error().message(), "invariant violation: vector v6 vector page compressed checksum mismatch");
}

}  // namespace
}  // namespace korvel::vector::v6::testing
