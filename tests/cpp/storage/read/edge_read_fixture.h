// Fixtures of the edge-read tests: a store that also counts whole reads and HEADs per key, and
// snapshots over hand-made manifests.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/cache/counting_store.h"
#include "storage/flush/flush_driver.h"
#include "storage/ingest/writer_session.h"
#include "storage/protocol/loaded_manifest.h"
#include "storage/read/snapshot.h"
#include "storage/store/memory_store.h"
#include "storage/store/object_store.h"

namespace korvel::testing {

// Counts whole reads and HEADs by key, then hands each call on to CountingStore. One mutex guards
// both maps, and the query methods take it too, so a test may ask for counts while other threads
// read.
class TallyStore : public CountingStore {
public:
    int gets(const std::string& key) const { return count(gets_, key); }
    int heads(const std::string& key) const { return count(heads_, key); }
    int total_gets() const { return total(gets_); }

    StoreResult<GetResult> get(const std::string& p) override {
        // Counted before the read, so a get that fails, for instance on a missing key, is in the
        // tally too. The lock is already released when the base store runs.
        bump(gets_, p);
        return CountingStore::get(p);
    }
    StoreResult<ObjectMeta> head(const std::string& p) override {
        bump(heads_, p);
        return CountingStore::head(p);
    }

private:
    using Tally = std::map<std::string, int>;
    void bump(Tally& t, const std::string& key) {
        std::lock_guard l(mu_);
        ++t[key];
    }
    int count(const Tally& t, const std::string& key) const {
        std::lock_guard l(mu_);
        // The map is const here, so find() is used: a key that was not asked for gives 0 and gains
        // no entry.
        auto it = t.find(key);
        return it == t.end() ? 0 : it->second;
    }
    int total(const Tally& t) const {
        std::lock_guard l(mu_);
        int n = 0;
        for (const auto& [k, v] : t) n += v;
        return n;
    }

    mutable std::mutex mu_;
    Tally gets_, heads_;
};

// A snapshot of `ssts` over `store` in namespace "root/acme" (its root text "root/acme").
inline Snapshot snapshot_over(StoreHandle store, std::vector<SstDescriptor> ssts,
                              Memtable memtable = {}, uint64_t version = 1) {
    Manifest m;
    m.version = version;
    m.ssts = std::move(ssts);
    // The index is built from the descriptors alone, with no store passed in. `m` is moved from
    // here and must not be read afterwards.
    auto loaded = manifest::build_sst_level_index(ManifestPointer{}, std::nullopt, std::nullopt,
                                                  std::move(m));
    return Snapshot(std::move(loaded), std::make_shared<const Memtable>(std::move(memtable)),
                    NamespaceStore{std::move(store), NamespacePaths("root", "acme")});
}

// A writer session over an in-memory namespace "acme", with flushes through the flush driver.
class EdgeSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = WriterSession::open(ns);
        // A fatal failure in SetUp keeps gtest from running the test body, so tests use `session`
        // without a null check.
        ASSERT_TRUE(opened.ok()) << opened.error().message();
        session = std::move(*opened);
    }
    void flush() {
        auto done = session->flush([&](const LoadedManifest& cur, const uuid::Bytes&, const Memtable& frozen)
                                       -> StorageResult<LoadedManifest> {
            auto out = KORVEL_TRY(flush::flush_memtable(ns, session->identity(), cur, frozen));
            return std::move(out.committed);
        });
        // ASSERT leaves only this helper; the calling test goes on unless it checks
        // HasFatalFailure().
        ASSERT_TRUE(done.ok()) << done.error().message();
    }
    void commit() { ASSERT_TRUE(session->commit_batch().ok()); }

    // Declaration order matters: `store` shares the object of `tally`, and `ns` is built from
    // `store`. `session` comes last and so is destroyed first.
    std::shared_ptr<TallyStore> tally = std::make_shared<TallyStore>();
    StoreHandle store = tally;
    NamespaceStore ns{store, NamespacePaths("", "acme")};
    std::unique_ptr<WriterSession> session;
};

}  // namespace korvel::testing
