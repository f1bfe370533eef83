// Paged indexes opened by one snapshot serve the session's later snapshots: found again only
// under the generation a fresh HEAD names, answering as a fresh open would.
#include <gtest/gtest.h>

#include <random>

#include "storage/paths.h"
#include "storage/read/pinned_paged_source.h"
#include "storage/read/property_read_fixture.h"
#include "storage/sst/paged_index/index_probes.h"
#include "storage/sst/paged_index/paged_format.h"

namespace korvel::testing {
namespace {

class OpenedIndexTest : public PropertyReadTest {
protected:
    // `tables` flushed tables of 300 A nodes each, each with a paged unique index of `code`
    // ("c1" .. "c300" in the first, "c301" .. in the next).
    std::unique_ptr<WriterSession> flushed_tables(uint64_t tables) {
        auto s = open_session();
        if (!s) return nullptr;
        for (uint64_t t = 0; t < tables; ++t) {
            const uint64_t first = 1 + 300 * t;
            for (uint64_t n = first; n < first + 300; ++n)
                upsert(*s, n, {"A"}, {{"code", Value::str("c" + std::to_string(n))}});
            EXPECT_TRUE(s->commit_batch().ok());
            EXPECT_TRUE(flush(*s).ok());
        }
        return s;
    }

    static std::vector<UniquePropertyIndexDescriptor> unique_indexes(const Snapshot& snap) {
        std::vector<UniquePropertyIndexDescriptor> out;
        for (const auto& d : snap.manifest().ssts) {
            for (const auto& u : d.unique_property_indices)
                if (u.paged) out.push_back(u);
        }
        return out;
    }

    // A probe of the companion through the snapshot's source, as the reads make it.
    static StorageResult<UniqueIndex::Probe> probe(const Snapshot& snap, const PagedPropertyIndexDescriptor& at,
                                                   const std::vector<std::string>& keys) {
        auto source = KORVEL_TRY(snap.listed_paged_index_source(at.path, at.size_bytes));
        return UniqueIndex::lookup(PinnedPagedRangeSource(*source), keys);
    }

    // The same snapshot without the session's opened indexes: everything opened afresh.
    static Snapshot fresh(const WriterSession& s) {
        Snapshot snap = s.snapshot();
        snap.share_opened_indexes(nullptr);
        return snap;
    }
};

TEST_P(OpenedIndexTest, KeptIndexAnswersAsAFreshOpenOverRandomKeys) {
    auto s = flushed_tables(2);
    ASSERT_TRUE(s);
    const auto indexes = unique_indexes(s->snapshot());
    ASSERT_EQ(indexes.size(), 2u);
    std::mt19937_64 rng(78);
    for (int round = 0; round < 40; ++round) {
        std::vector<std::string> keys;
        const size_t n = 1 + rng() % 6;
        // Present keys of either table, absent ones past them and around their order.
        for (size_t i = 0; i < n; ++i) keys.push_back("c" + std::to_string(rng() % 700) + (rng() % 5 == 0 ? "x" : ""));
        std::sort(keys.begin(), keys.end());
        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
        // A new snapshot per round, as a statement takes after each commit.
        const Snapshot kept = s->snapshot();
        const Snapshot opened = fresh(*s);
        for (const auto& u : indexes) {
            auto want = opened.unique_index_lookup(u, keys);
            auto got = kept.unique_index_lookup(u, keys);
            ASSERT_TRUE(want.ok() && got.ok()) << u.path;
            EXPECT_EQ(*got, *want) << u.path << " round " << round;
        }
    }
    // The later snapshots used the sources the first one opened.
    const Snapshot a = s->snapshot(), b = s->snapshot();
    for (const auto& u : indexes) {
        auto first = a.listed_paged_index_source(u.paged->path, u.paged->size_bytes);
        auto second = b.listed_paged_index_source(u.paged->path, u.paged->size_bytes);
        ASSERT_TRUE(first.ok() && second.ok());
        EXPECT_EQ(first->get(), second->get()) << u.path;
    }
}

// An index object changed or removed after a snapshot opened it is opened again: the damage is
// found as a fresh open finds it, never answered from what was checked before.
TEST_P(OpenedIndexTest, ChangedOrMissingIndexIsNotServedFromWhatWasKept) {
    struct Case {
        const char* name;
        std::function<void(std::string&)> change;  // of the object's bytes; none: remove it
    };
    const Case cases[] = {
        {"header", [](std::string& b) { b[8] ^= 0x5a; }},
        {"first page", [](std::string& b) { b[paged_index::kHeaderSize + 100] ^= 0x5a; }},
        {"last page", [](std::string& b) { b[b.size() - 100] ^= 0x5a; }},
        {"removed", nullptr},
    };
    auto s = flushed_tables(std::size(cases));
    ASSERT_TRUE(s);
    const auto indexes = unique_indexes(s->snapshot());
    ASSERT_EQ(indexes.size(), std::size(cases));
    // Every key of every table, so that each probe reads and checks every page of its index.
    std::vector<std::string> keys;
    for (size_t n = 1; n <= 300 * std::size(cases); ++n) keys.push_back("c" + std::to_string(n));
    std::sort(keys.begin(), keys.end());
    for (const auto& u : indexes) {
        auto before = probe(s->snapshot(), *u.paged, keys);
        ASSERT_TRUE(before.ok()) << before.error().message();
        ASSERT_EQ(before->owners.size(), 300u);
    }
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const PagedPropertyIndexDescriptor& at = *indexes[i].paged;
        const std::string key = paths::normalize_key(s->snapshot().location_of(at.path));
        if (c.change) {
            std::string bytes = read(key);
            ASSERT_EQ(bytes.size(), at.size_bytes);
            c.change(bytes);
            write(key, bytes);
        } else {
            ASSERT_TRUE(inner->remove(key).ok());
        }
        auto want = probe(fresh(*s), at, keys);
        ASSERT_FALSE(want.ok()) << "a fresh open must see the change";
        auto got = probe(s->snapshot(), at, keys);
        ASSERT_FALSE(got.ok()) << "answered from what was kept";
        EXPECT_EQ(got.error().message(), want.error().message());
    }
}

INSTANTIATE_TEST_SUITE_P(Stores, OpenedIndexTest, ::testing::ValuesIn(testing::backends()),
                         ::testing::PrintToStringParamName());

}  // namespace
}  // namespace korvel::testing
