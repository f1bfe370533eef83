// Opening vector index objects for a search: legacy graphs and centroid-tree segments through
// the client's cache, and every way an object turns out unusable (nothing opens) or too large
// (an error naming the budget).
#include "storage/search_read/vector_index_read.h"

#include <gtest/gtest.h>

#include "core/query_deadline.h"
#include "storage/ingest/session_fixture.h"
#include "storage/paths.h"
#include "storage/read/snapshot.h"
#include "storage/sst/vector/v5/v5_fixture.h"
#include "storage/sst/vector/vector_graph_encoder.h"

namespace korvel {
namespace {

using vector_graph_test::small_graph;

// Snapshots come from a real writer session over a memory store. The objects under test are put
// straight into that store and described by hand, because vector_index_read is given the
// descriptor and the manifest need not list it.
class VectorIndexReadTest : public ::testing::Test {
protected:
    void SetUp() override {
        store = make_memory_store();
        ns.emplace(NamespaceStore{store, NamespacePaths("", "acme")});
        auto s = WriterSession::open(*ns);
        ASSERT_TRUE(s.ok()) << s.error().message();
        session = std::move(s).value();
    }

    // A descriptor of `bytes` stored under `name` (not stored when `stored` is false), its
    // recorded size `size` when given.
    SstDescriptor object(const std::string& name, const std::string& bytes, bool stored = true,
                         std::optional<uint64_t> size = std::nullopt) {
        SstDescriptor d;
        d.kind = SstKind::VectorGraph;
        d.scope = "idx";
        d.path = "sst/level0/" + name + "-vector-graph-idx.vg";
        // Takes the size of the given bytes by default, so a damaged object still matches its
        // descriptor's size and has to be caught by its content.
        d.size_bytes = size.value_or(bytes.size());
        // These stats are the same for every object. The segment of v5_object has 40 rows of
        // dimension 4, and the tests still expect it to open under them.
        VectorGraphStats stats;
        stats.dim = 2;
        stats.metric = "cosine";
        stats.point_count = 6;
        d.kind_specific.value = stats;
        if (stored) {
            const Snapshot plain = session->snapshot();
            // The key is the namespace prefix joined to the descriptor's relative path. Overwrite
            // mode lets a test store the same name again.
            auto put = store->put(paths::normalize_key(plain.namespace_prefix() + "/" + d.path), bytes, PutMode::overwrite());
            EXPECT_TRUE(put.ok());
        }
        return d;
    }

    // A null cache leaves the snapshot without one, which is how the tests ask for uncached reads.
    Snapshot snapshot(std::shared_ptr<SstCache> cache) {
        Snapshot s = session->snapshot();
        if (cache) s.set_sst_cache(std::move(cache));
        return s;
    }

    // Only the search index budget varies; the other budgets stay at 1 MiB each.
    static std::shared_ptr<SstCache> cache_of(uint64_t search_index_bytes) {
        return SstCache::create(1 << 20, 1 << 20, 1 << 20, 1 << 20, 1 << 20, 1 << 20, 1 << 20, 1 << 20, search_index_bytes);
    }

    // "graph", "v5", "none" or "error: <message>".
    static std::string opened(const StorageResult<std::optional<OpenedVectorIndex>>& r, const void** reader = nullptr) {
        // The result has to be checked in this order, error first, then empty, then the reader
        // variant. For an error or an empty result the reader pointer is left as the caller set
        // it.
        if (!r.ok()) return "error: " + r.error().message();
        if (!*r) return "none";
        return std::visit(
            [&](const auto& p) -> std::string {
                if (reader) *reader = p.get();
                using T = std::decay_t<decltype(p)>;
                // The type held by the variant tells the formats apart, and whatever is not a
                // Graph is reported as v5.
                return std::is_same_v<T, OpenedVectorIndex::Graph> ? "graph" : "v5";
            },
            (*r)->reader);
    }

    StoreHandle store;
    std::optional<NamespaceStore> ns;
    std::unique_ptr<WriterSession> session;
};

// With a target of 8 rows per page, 40 rows make about five pages, more than the branch factor of
// 3. The temporary directory only has to last until the bytes are built.
std::string v5_object() {
    testing::TempDir dir;
    sst::vector::v5_external::VectorBuildSettings settings;
    settings.target_rows_per_page = 8;
    settings.branch_factor = 3;
    auto bytes = sst::vector::v5_test::build_bytes(sst::vector::v5_test::random_rows(40, 4, 7),
                                                   sst::vector::v5_test::descriptor(4, Metric::Cosine), settings,
                                                   sst::vector::v5_test::spool_settings(dir.path()));
    EXPECT_TRUE(bytes.ok()) << bytes.error().message();
    // An empty string after a failed build lets the caller go on to its own checks instead of
    // reading a value that is not there.
    return bytes.ok() ? *bytes : std::string();
}

TEST_F(VectorIndexReadTest, UnusableObjectsOpenAsNothing) {
    const std::string graph = small_graph().encode();
    std::string corrupt = graph;
    // Cutting three bytes leaves the magic intact, and the recorded size is that of the cut
    // string, so only decoding the body can reveal the damage.
    corrupt.resize(corrupt.size() - 3);
    SstDescriptor not_a_graph = object("c", graph);
    // The stored bytes are a valid graph and the kind stays VectorGraph; only the stats are of
    // another type, so the descriptor alone decides this case.
    not_a_graph.kind_specific.value = NodesStats{};
    // The objects are stored while this array is initialised, before any read. The corrupt segment
    // keeps its first 200 bytes and is filled up with 300 zero bytes, so its start looks right and
    // the rest does not.
    struct Case {
        const char* what;
        SstDescriptor d;
        std::string want;
    } cases[] = {
        {"a legacy graph", object("a", graph), "graph"},
        {"a version-3 graph", object("b", [] { auto g = small_graph(); g.magic = "KORVVG03"; g.filters.clear(); return g.encode(); }()), "graph"},
        {"a centroid-tree segment", object("v", v5_object()), "v5"},
        {"deleted", object("d", graph, false), "none"},
        {"rewritten to another size", object("e", graph, true, graph.size() + 1), "none"},
        {"a corrupt graph body", object("f", corrupt), "none"},
        {"an unknown magic", object("g", "KORVVG09" + graph.substr(8)), "none"},
        {"shorter than a magic", object("h", "KORV"), "none"},
        {"a corrupt segment", object("i", v5_object().substr(0, 200) + std::string(300, '\0')), "none"},
        {"not described as a vector graph", not_a_graph, "none"},
    };
    // Every case runs once without a cache and once with a 64 MiB index budget, as both ways of
    // opening must give the same answer.
    for (const auto& cache : {std::shared_ptr<SstCache>(), cache_of(64 << 20)}) {
        for (const Case& c : cases) EXPECT_EQ(opened(vector_index_read(snapshot(cache), c.d)), c.want) << c.what;
    }
}

TEST_F(VectorIndexReadTest, ReadersAreSharedThroughTheCacheWhenTheyFit) {
    const SstDescriptor graph = object("a", small_graph().encode());
    const SstDescriptor segment = object("v", v5_object());
    for (const SstDescriptor* d : {&graph, &segment}) {
        // Without a cache every search opens the object again.
        const void* first = nullptr;
        const void* second = nullptr;
        opened(vector_index_read(snapshot(nullptr), *d), &first);
        opened(vector_index_read(snapshot(nullptr), *d), &second);
        EXPECT_NE(first, second);
        auto cache = cache_of(64 << 20);
        opened(vector_index_read(snapshot(cache), *d), &first);
        opened(vector_index_read(snapshot(cache), *d), &second);
        // Two separate snapshots share one cache, so equal addresses show that the second read got
        // the reader the first one left there.
        EXPECT_EQ(first, second);
    }
    // A segment larger than the cache is used uncached; no error.
    auto small = cache_of(300);
    const void* first = nullptr;
    const void* second = nullptr;
    EXPECT_EQ(opened(vector_index_read(snapshot(small), segment), &first), "v5");
    EXPECT_EQ(opened(vector_index_read(snapshot(small), segment), &second), "v5");
    EXPECT_NE(first, second);
}

TEST_F(VectorIndexReadTest, AGraphTooLargeForTheCacheIsAnErrorOnlyWhenItExists) {
    const std::string graph = small_graph().encode();
    // The same 300 byte budget that a centroid-tree segment tolerates in the test above makes a
    // stored legacy graph fail.
    auto small = cache_of(300);
    const SstDescriptor stored = object("a", graph);
    const std::string r = opened(vector_index_read(snapshot(small), stored));
    // Searching backwards from position 0 can only match at the very start, so this tests for a
    // prefix.
    EXPECT_EQ(r.rfind("error: ", 0), 0u) << r;
    // The full key and the setting to raise are checked, but not the estimated number, which may
    // change with the estimate.
    EXPECT_NE(r.find("vector index at " + snapshot(nullptr).namespace_prefix() + "/" + stored.path + " requires an estimated"),
              std::string::npos)
        << r;
    EXPECT_NE(r.find("raise KORVEL_SEARCH_INDEX_CACHE_MAX_BYTES"), std::string::npos) << r;
    // A graph that was never stored must read as none even under the small budget, so the size
    // error may not be raised from the descriptor alone.
    EXPECT_EQ(opened(vector_index_read(snapshot(small), object("b", graph, false))), "none");
    // Without caching there is no such limit.
    EXPECT_EQ(opened(vector_index_read(snapshot(nullptr), stored)), "graph");
}

TEST_F(VectorIndexReadTest, APassedDeadlineStopsBeforeTheObjectIsTouched) {
    const SstDescriptor d = object("a", small_graph().encode());
    // The object is stored before this scope begins, so the expired deadline applies to the read
    // and not to the setup.
    query_deadline::Scope late(query_deadline::Clock::now() - std::chrono::seconds(1));
    // The object is valid and would open as a graph, so a timeout can only come from the deadline.
    // The expected text is taken from the error type itself and follows any rewording.
    EXPECT_EQ(opened(vector_index_read(snapshot(nullptr), d)), "error: " + StorageError(storage_error::Timeout{}).message());
}

}  // namespace
}  // namespace korvel
