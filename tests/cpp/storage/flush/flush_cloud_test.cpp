// A flush on every cloud emulator: the level-0 objects land under the namespace, the new version
// lists them and no WAL segment, and after a reopen from the URI the stored table holds every
// flushed node and the WAL the write committed after the flush. The Nodes table and its property pages are made larger than
// one 5 MiB part, so both multipart paths (in memory and spooled) run against each service.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "storage/flush/flush_driver.h"
#include "stored_node_rows.h"
#include "storage/ingest/session_fixture.h"
#include "storage/store/cloud/backends.h"
#include "storage/store/cloud/emulator.h"
#include "storage/store/store_uri.h"

namespace korvel::testing {
namespace {

class CloudFlush : public ::testing::TestWithParam<CloudBackend> {
protected:
    static NamespaceStore open(const std::string& uri) {
        auto opened = store_uri::open_store(uri);
        EXPECT_TRUE(opened.ok()) << opened.error().message();
        if (!opened.ok()) return NamespaceStore{nullptr, NamespacePaths("", "")};
        return NamespaceStore{opened->store, NamespacePaths(opened->prefix, opened->namespace_name)};
    }
    static StorageResult<LoadedManifest> flush(WriterSession& s) {
        return s.flush([&](const LoadedManifest& cur, const uuid::Bytes&, const Memtable& frozen)
                           -> StorageResult<LoadedManifest> {
            auto out = KORVEL_TRY(flush::flush_memtable(s.store(), s.identity(), cur, frozen));
            return std::move(out.committed);
        });
    }
};

// Text that compresses poorly, so the tables keep their size.
std::string noise(std::mt19937_64& rng, size_t n) {
    static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/";
    std::string s(n, ' ');
    for (auto& c : s) c = kAlphabet[rng() % 64];
    return s;
}

TEST_P(CloudFlush, FlushAndReopenRecoverEverything) {
    ASSERT_TRUE(GetParam().make({}));
    const std::string uri = GetParam().uri(fresh_root("flush"), "acme");
    NamespaceStore ns = open(uri);
    ASSERT_TRUE(ns.store);
    auto s = WriterSession::open(ns);
    ASSERT_TRUE(s.ok()) << s.error().message();

    constexpr uint64_t kNodes = 40000;
    std::mt19937_64 rng(42);
    std::vector<std::string> texts;
    for (uint64_t n = 1; n <= kNodes; ++n) {
        texts.push_back(noise(rng, 200));
        PropertyMap props{{"n", Value::i64(static_cast<int64_t>(n))}, {"text", Value::str(texts.back())}};
        ASSERT_TRUE((*s)->upsert_node(node_n(n), {n % 3 ? "Person" : "Robot"}, props).ok());
    }
    for (const char* type : {"b", "a"}) {
        for (uint64_t n = 1; n <= 100; ++n) {
            ASSERT_TRUE((*s)->upsert_edge(type, node_n(n), node_n(n + 1), {{"w", Value::i64(1)}}).ok());
        }
    }
    auto flushed = flush(**s);  // commits the staged writes first
    ASSERT_TRUE(flushed.ok()) << flushed.error().message();
    const Manifest m = flushed->manifest;
    EXPECT_TRUE(m.wal_segments.empty());
    std::vector<std::pair<SstKind, std::string>> tables;
    for (const auto& d : m.ssts) tables.emplace_back(d.kind, d.kind == SstKind::Nodes ? "" : d.scope);
    const std::vector<std::pair<SstKind, std::string>> want = {
        {SstKind::Nodes, ""}, {SstKind::EdgesFwd, "a"}, {SstKind::EdgesInv, "a"},
        {SstKind::EdgesFwd, "b"}, {SstKind::EdgesInv, "b"}};
    ASSERT_EQ(tables, want);
    auto listed = ns.store->list(ns.paths.join({"sst", "level0"}));
    ASSERT_TRUE(listed.ok()) << listed.error().message;
    std::map<std::string, uint64_t> sizes;
    for (const auto& o : *listed) sizes[o.location] = o.size;
    for (const auto& d : m.ssts) EXPECT_TRUE(sizes.count(ns.paths.join({d.path}))) << d.path;
    // The table (in memory) and its largest side object (spooled) both went up in parts.
    const std::string nodes_key = ns.paths.join({m.ssts[0].path});
    const std::string nodes_stem = nodes_key.substr(0, nodes_key.rfind('.'));
    uint64_t largest_side = 0;
    for (const auto& [key, size] : sizes) {
        if (key != nodes_key && key.rfind(nodes_stem, 0) == 0) largest_side = std::max(largest_side, size);
    }
    EXPECT_GT(sizes[nodes_key], 5242880u);
    EXPECT_GT(largest_side, 5242880u);

    // A write after the flush goes to the WAL only.
    ASSERT_TRUE((*s)->upsert_node(node_n(kNodes + 1), {"Person"}, {{"n", Value::i64(0)}}).ok());
    ASSERT_TRUE((*s)->commit_batch().ok());
    s->reset();

    auto again = WriterSession::open(open(uri));
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_EQ((*again)->manifest_state().manifest.ssts, m.ssts);
    // Every row of the table, read back through ranged reads of the stored object.
    auto rows = read_stored_node_rows(ns.store, nodes_key, m.ssts[0].size_bytes,
                                      (*again)->manifest_state().manifest.label_dict.names(), {"n", "text"});
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    ASSERT_EQ(rows->size(), kNodes);
    for (uint64_t n = 1; n <= kNodes; ++n) {
        const StoredNodeRow& r = (*rows)[n - 1];  // node_n orders by n
        ASSERT_EQ(r.id, node_n(n));
        EXPECT_EQ(r.labels, std::set<std::string>{n % 3 ? "Person" : "Robot"});
        EXPECT_EQ(r.properties.at("n"), Value::i64(static_cast<int64_t>(n)));
        ASSERT_EQ(r.properties.at("text"), Value::str(texts[n - 1])) << n;
    }
    // The write made after the flush came back from the WAL.
    auto replayed = contents(*memtable_of(**again));
    ASSERT_EQ(replayed.size(), 1u);
    EXPECT_EQ(replayed.begin()->first, "n:" + node_n(kNodes + 1).to_string());
}

INSTANTIATE_TEST_SUITE_P(Cloud, CloudFlush,
                         ::testing::Values(s3_backend(), gcs_backend(), azure_backend()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace korvel::testing
