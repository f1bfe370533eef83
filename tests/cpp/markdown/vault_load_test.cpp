#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "markdown/keys.h"
#include "markdown/vault_load.h"
#include "storage/flush/check_counter.h"
#include "storage/ingest/session_fixture.h"

namespace korvel {
namespace {

using testing::SessionTest;
using testing::StoreOp;
namespace fs = std::filesystem;

class VaultLoadTest : public SessionTest {
protected:
    // Three notes and one link: four staged writes, a.md and b.md first.
    std::string vault() {
        fs::path dir = testing::fresh_dir();
        fs::create_directories(dir);
        std::ofstream(dir / "a.md") << "[[b]]";
        std::ofstream(dir / "b.md") << "b";
        std::ofstream(dir / "c.md") << "c";
        return dir.string();
    }
    static bool has_note(WriterSession& s, const char* key) {
        auto n = s.snapshot().lookup_node("Note", markdown::key_id(key));
        return n.ok() && n->has_value();
    }
};

TEST_P(VaultLoadTest, BatchesCommitEveryNWritesAndTheRestAtTheEnd) {
    auto s = open_session();
    markdown::VaultLoadOptions opts;
    opts.commit_every = 2;
    auto r = markdown::load_vault(*s, vault(), opts);
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r->commit_batches, 2u);
    EXPECT_EQ(r->notes_loaded, 3u);
    EXPECT_EQ(s->staged().size(), 0u);
}

// A failed intermediate commit ends the load; what earlier batches committed stays.
TEST_P(VaultLoadTest, IntermediateCommitFailureKeepsEarlierBatches) {
    const std::string dir = vault();
    {
        auto s = open_session();
        faulty->fail(StoreOp::Put, "0000000000000002.wal");
        markdown::VaultLoadOptions opts;
        opts.commit_every = 2;
        auto r = markdown::load_vault(*s, dir, opts);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().stage, markdown::VaultLoadError::Stage::Load);
        EXPECT_NE(r.error().text.find("injected error"), std::string::npos) << r.error().text;
    }
    faulty->rule = nullptr;
    auto reopened = open_session(plain);
    EXPECT_TRUE(has_note(*reopened, "a"));
    EXPECT_TRUE(has_note(*reopened, "b"));
    EXPECT_FALSE(has_note(*reopened, "c"));
}

TEST_P(VaultLoadTest, FinalCommitFailureIsItsOwnStage) {
    auto s = open_session();
    faulty->fail(StoreOp::Put, "0000000000000001.wal");
    markdown::VaultLoadOptions opts;
    opts.commit_every = 0;
    auto r = markdown::load_vault(*s, vault(), opts);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().stage, markdown::VaultLoadError::Stage::FinalCommit);
    // The batch stays staged for a later commit.
    EXPECT_EQ(s->staged().size(), 4u);
    faulty->rule = nullptr;
    ASSERT_TRUE(s->commit_batch().ok());
    EXPECT_TRUE(has_note(*s, "c"));
}

TEST_P(VaultLoadTest, AWalkFailureNamesTheVaultAndStagesNothing) {
    auto s = open_session();
    auto r = markdown::load_vault(*s, "/no/such/vault", {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().stage, markdown::VaultLoadError::Stage::Load);
    EXPECT_EQ(r.error().text, "walking vault at /no/such/vault");
    EXPECT_EQ(s->staged().size(), 0u);

    // A failure inside the vault names the file and the cause as well.
    fs::path dir = testing::fresh_dir();
    fs::create_directories(dir / "archive" / "old");
    std::ofstream(dir / "a.md") << "[[b]]";
    std::ofstream(dir / "archive" / "old" / "bad.md") << "caf\xe9";
    auto inside = markdown::load_vault(*s, dir.string(), {});
    ASSERT_FALSE(inside.ok());
    EXPECT_EQ(inside.error().text, "walking vault at " + dir.string() + ": reading " +
                                       (dir / "archive" / "old" / "bad.md").string() +
                                       ": stream did not contain valid UTF-8");
    EXPECT_EQ(s->staged().size(), 0u);
}

// Enough notes to be parsed on several threads: the results keep the path order, so the later
// of two notes with one key still wins and every link resolves as in a sequential parse.
TEST_P(VaultLoadTest, ManyNotesKeepThePathOrder) {
    fs::path dir = testing::fresh_dir();
    fs::create_directories(dir / "sub");
    const int n = 300;
    for (int i = 0; i < n; ++i) {
        std::ofstream(dir / ("n" + std::to_string(i) + ".md")) << "[[n" << (i + 1) % n << "]] #t";
        std::ofstream(dir / "sub" / ("N" + std::to_string(i) + ".md")) << "later";
    }
    auto s = open_session();
    auto r = markdown::load_vault(*s, dir.string(), {});
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r->notes_loaded, 2u * n);
    EXPECT_EQ(r->name_collisions, static_cast<uint64_t>(n));
    EXPECT_EQ(r->links_resolved, static_cast<uint64_t>(n));
    EXPECT_EQ(r->tag_links, static_cast<uint64_t>(n));
    auto node = s->snapshot().lookup_node("Note", markdown::key_id("n7"));
    ASSERT_TRUE(node.ok() && node->has_value());
    EXPECT_EQ((*node)->properties.at("path"), Value::str("sub/N7.md"));
}

// A load cancelled at any of its checks (parsing, resolving, staging, its commits) takes back
// what it staged since its last commit, its final commit included, and keeps the caller's staged
// write and what earlier commits made durable; the load that runs to its end loads every note.
TEST_P(VaultLoadTest, ACancelAtEveryCheckTakesBackTheLoad) {
    constexpr int kNotes = 1100;  // parsed in several pieces; resolved over more than one check
    for (uint64_t commit_every : {uint64_t{0}, uint64_t{1500}}) {
        SCOPED_TRACE("commit every " + std::to_string(commit_every));
        SetUp();
        fs::path dir = testing::fresh_dir();
        fs::create_directories(dir);
        for (int i = 0; i < kNotes; ++i) {
            std::ofstream(dir / ("n" + std::to_string(i) + ".md"))
                << "See [[n" << (i + 1) % kNotes << "]] #tag" << i % 7 << "\n";
        }
        auto s = open_session();
        put(*s, 90'000);
        const std::string callers(s->staged().encode_records().at(0).payload);
        markdown::VaultLoadOptions opts;
        opts.commit_every = commit_every;
        const testing::CountedChecksOnly counted;
        uint64_t cancelled = 0;
        for (uint64_t at = 1;; ++at) {
            SCOPED_TRACE("cancelled at check " + std::to_string(at));
            std::optional<Result<markdown::VaultLoadReport, markdown::VaultLoadError>> r;
            {
                CancelToken token;
                testing::CheckCounter counter(token, at);
                const query_deadline::CancelScope scope(token);
                r.emplace(markdown::load_vault(*s, dir.string(), opts));
            }
            if (r->ok()) {
                EXPECT_EQ((*r)->notes_loaded, static_cast<uint64_t>(kNotes));
                break;
            }
            ASSERT_EQ(r->error().stage, markdown::VaultLoadError::Stage::Load) << r->error().text;
            ++cancelled;
            ASSERT_FALSE(s->committer().poisoned());
            // Staged: the caller's write alone, until a commit of the load took it with it.
            const auto staged = s->staged().encode_records();
            ASSERT_LE(staged.size(), 1u);
            if (staged.size() == 1) {
                ASSERT_EQ(std::string(staged[0].payload), callers);
            }
            const uint64_t committed = testing::memtable_of(*s)->size() - (staged.empty() ? 1 : 0);
            if (commit_every == 0) {
                ASSERT_EQ(committed, 0u);
            } else {
                ASSERT_EQ(committed % commit_every, 0u) << committed;
            }
            ASSERT_LT(at, 1000u) << "the load never ends";
        }
        EXPECT_GT(cancelled, static_cast<uint64_t>(kNotes) / 64);
        EXPECT_EQ(s->staged().size(), 0u);
        s.reset();
        auto again = open_session();
        for (const char* key : {"n0", "n1099"}) EXPECT_TRUE(has_note(*again, key)) << key;
        auto callers_node = again->snapshot().lookup_node_by_id(testing::node_n(90'000));
        EXPECT_TRUE(callers_node.ok() && callers_node->has_value());
        TearDown();
    }
}

INSTANTIATE_TEST_SUITE_P(Stores, VaultLoadTest, ::testing::ValuesIn(testing::backends()),
                         ::testing::PrintToStringParamName());

}  // namespace
}  // namespace korvel
