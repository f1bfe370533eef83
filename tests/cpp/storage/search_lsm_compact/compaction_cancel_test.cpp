// A compaction that rebuilds the search indexes, cancelled at any of its cancellation checks,
// leaves the manifest (and with it the search state) as it was; run again to its end it gives
// what a pass never cancelled gives. The index builds' long passes (sorting, merging and
// assembling the text occurrences, reading the vector spool) check on their way.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <tuple>

#include "search_lsm_manifest.h"
#include "storage/compact/compaction_driver.h"
#include "storage/flush/check_counter.h"
#include "storage/ingest/session_compaction.h"
#include "storage/ingest/session_fixture.h"
#include "storage/search_lsm_compact/search_compaction_hooks.h"

namespace korvel::search_lsm_compact {
namespace {

using testing::node_n;

env::Lookup unset_env() {
    return [](const char*) { return env::Value{}; };
}

// What a finished pass leaves, without the fresh ids and times: the tables and index objects
// by kind, scope, level and rows, and the index builds it recorded.
using Shape = std::vector<std::tuple<int, std::string, uint32_t, uint64_t>>;

Shape shape_of(const Manifest& m) {
    Shape out;
    for (const auto& d : m.ssts) out.emplace_back(static_cast<int>(d.kind), d.scope, d.level, d.row_count);
    for (const auto& b : m.search_index_builds) out.emplace_back(-1, b.name + "/" + b.catalog_signature, 0, b.max_node_lsn);
    std::sort(out.begin(), out.end());
    return out;
}

class SearchCompactionCancelTest : public testing::SessionTest {
protected:
    // Enough documents for the builds' long passes to reach their checks: more than 4,096 text
    // occurrences, and vector rows read more than 4,096 times over the build's passes.
    static constexpr uint64_t kDocs = 1500;

    static std::string body_of(uint64_t n, uint64_t round) {
        static const char* words[] = {"amber", "birch", "cedar", "delta", "ember", "fjord", "grove"};
        return std::string(words[(n + round) % 7]) + " " + words[(n * 3 + round) % 7] + " w" + std::to_string(n % 300);
    }
    static std::vector<float> vector_of(uint64_t n, uint64_t round) {
        return {float((n * 7 + round) % 11) - 5.0f, float((n * 3 + 2 * round) % 13) - 6.0f,
                float((n * 5 + 3 * round) % 17) - 8.0f, 1.0f + float(n % 4)};
    }

    // Documents in two flushed tables (the second rewrites every third), then the text and
    // vector indexes declared: the pass merges the tables and builds both indexes from them.
    std::unique_ptr<WriterSession> fill() {
        auto s = open_session();
        auto put = [&](uint64_t n, uint64_t round) {
            ASSERT_TRUE(s->upsert_node(node_n(n), {"Doc"},
                                       {{"body", Value::str(body_of(n, round))}, {"vec", Value::vec(vector_of(n, round))}})
                            .ok());
        };
        for (uint64_t n = 1; n <= kDocs; ++n) put(n, 0);
        commit(*s);
        EXPECT_TRUE(testing::flush_session(*s, ns).ok());
        for (uint64_t n = 1; n <= kDocs; n += 3) put(n, 1);
        commit(*s);
        EXPECT_TRUE(testing::flush_session(*s, ns).ok());
        s.reset();

        auto cur = manifest::load_current(plain);
        EXPECT_TRUE(cur.ok());
        Manifest next = successor(*cur);
        const Manifest catalog = search_lsm_test::valid_manifest();
        next.vector_indexes = catalog.vector_indexes;
        next.text_indexes = catalog.text_indexes;
        EXPECT_TRUE(manifest::commit(plain, WriterIdentity{uuid::new_v7(), next.epoch}, *cur, next).ok());
        return open_session();
    }

    // A pass with the counter installed; the checks made, and the outcome.
    std::pair<uint64_t, StorageResult<CompactionReport>> counted_compact(WriterSession& s, uint64_t cancel_at) {
        CancelToken token;
        testing::CheckCounter counter(token, cancel_at);
        const query_deadline::CancelScope scope(token);
        SessionCompaction session(s, writer_mutex);
        const SearchLsmCompactionHooks hooks({}, unset_env(), ns);
        auto r = compact::run_compaction(session, compaction_mutex, &token, hooks);
        return {counter.checks(), std::move(r)};
    }

    std::mutex writer_mutex, compaction_mutex;
};

TEST_P(SearchCompactionCancelTest, CancelAtEveryCheckLeavesTheManifestAndARerunBuildsTheSame) {
    // The pass never cancelled, on its own namespace.
    auto reference = fill();
    auto [all_checks, uncut] = counted_compact(*reference, 0);
    ASSERT_TRUE(uncut.ok()) << uncut.error().message();
    const Shape want = shape_of(reference->manifest_state().manifest);
    ASSERT_EQ(reference->manifest_state().manifest.search_index_builds.size(), 2u) << "both indexes were built";
    reference.reset();

    SetUp();  // a fresh namespace
    auto s = fill();
    const Manifest before = s->manifest_state().manifest;
    uint64_t cancelled = 0;
    for (uint64_t at = 1;; ++at) {
        SCOPED_TRACE("cancelled at check " + std::to_string(at));
        auto [checks, r] = counted_compact(*s, at);
        if (r.ok()) break;
        ASSERT_TRUE(r.error().is<storage_error::Cancelled>()) << r.error().message();
        ++cancelled;
        ASSERT_EQ(s->manifest_state().manifest, before);
        auto stored = manifest::load_current(plain);
        ASSERT_TRUE(stored.ok());
        ASSERT_EQ(stored->manifest, before);
        // Checks also come by elapsed time, so a slower run may take more of them.
        ASSERT_LT(at, 2 * all_checks + 100) << "the pass never ends";
    }
    EXPECT_GT(cancelled, 0u);
    EXPECT_EQ(shape_of(s->manifest_state().manifest), want);
    s.reset();
    auto again = open_session();
    EXPECT_EQ(shape_of(again->manifest_state().manifest), want);
    for (uint64_t n : {uint64_t{1}, uint64_t{2}, kDocs}) {
        auto got = again->snapshot().lookup_node_by_id(node_n(n));
        ASSERT_TRUE(got.ok() && got->has_value()) << n;
        EXPECT_EQ((*got)->properties.at("body"), Value::str(body_of(n, n % 3 == 1 ? 1 : 0)));
    }
}

// The cuts fall in the prepare phase's work, where the store only takes uploads nothing will
// reference: one store is enough.
INSTANTIATE_TEST_SUITE_P(Stores, SearchCompactionCancelTest, ::testing::Values(testing::backends().front()),
                         ::testing::PrintToStringParamName());

}  // namespace
}  // namespace korvel::search_lsm_compact
