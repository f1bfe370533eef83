// A pass waiting for the compaction lock or the writer mutex while another call holds it ends
// on its cancellation: nothing taken, the manifest as it was, both locks free, and a later pass
// runs to its end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "compaction_test_util.h"
#include "core/query_deadline.h"
#include "storage/compact/compaction_driver.h"
#include "storage/ingest/session_compaction.h"
#include "storage/ingest/session_fixture.h"

namespace korvel {
namespace {

using testing::node_n;

enum class Held { CompactionLock, WriterMutex };
enum class Delivery { Token, InstalledFlag };

struct WaitCase {
    const char* name;
    Held held;
    Delivery delivery;
};

class CompactionLockCancelTest : public testing::SessionTest {
protected:
    // Three flushed tables of one label: a pass has work.
    std::unique_ptr<WriterSession> three_tables() {
        auto s = open_session();
        for (int round = 0; round < 3; ++round) {
            for (uint64_t n = 1; n <= 100; ++n)
                EXPECT_TRUE(s->upsert_node(node_n(n), {"Doc"}, PropertyMap{{"v", Value::i64(round)}}).ok());
            commit(*s);
            auto f = testing::flush_session(*s, ns);
            EXPECT_TRUE(f.ok()) << (f.ok() ? "" : f.error().message());
        }
        return s;
    }

    std::mutex writer_mutex, compaction_mutex;
};

TEST_P(CompactionLockCancelTest, CancelEndsTheWaitForAHeldLock) {
    const WaitCase cases[] = {
        {"compaction lock, token", Held::CompactionLock, Delivery::Token},
        {"compaction lock, installed flag", Held::CompactionLock, Delivery::InstalledFlag},
        {"writer mutex, token", Held::WriterMutex, Delivery::Token},
        {"writer mutex, installed flag", Held::WriterMutex, Delivery::InstalledFlag},
    };
    for (const WaitCase& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();  // a fresh namespace
        auto s = three_tables();
        const Manifest before = s->manifest_state().manifest;
        std::mutex& held = c.held == Held::CompactionLock ? compaction_mutex : writer_mutex;

        CancelToken token;
        std::unique_lock<std::mutex> holder(held);
        auto pass = std::async(std::launch::async, [&] {
            const CancelToken* passed = c.delivery == Delivery::Token ? &token : nullptr;
            std::optional<query_deadline::CancelScope> scope;
            if (c.delivery == Delivery::InstalledFlag) scope.emplace(token);
            SessionCompaction session(*s, writer_mutex, passed);
            return compact::run_compaction(session, compaction_mutex, passed);
        });
        // Let the pass reach its wait, then cancel it while the lock is still held.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        token.cancel();
        const bool ended = pass.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        holder.unlock();
        ASSERT_TRUE(ended) << "the pass waited for the lock through its cancellation";
        auto r = pass.get();
        ASSERT_FALSE(r.ok()) << "a cancelled pass reported success";
        if (c.delivery == Delivery::Token) {
            EXPECT_NE(r.error().message().find(compact::kCancelledMessage), std::string::npos) << r.error().message();
        } else {
            EXPECT_TRUE(r.error().is<storage_error::Cancelled>()) << r.error().message();
        }
        // Nothing taken: both locks free, the manifest as it was, in the session and the store.
        ASSERT_TRUE(compaction_mutex.try_lock());
        compaction_mutex.unlock();
        ASSERT_TRUE(writer_mutex.try_lock());
        writer_mutex.unlock();
        EXPECT_EQ(s->manifest_state().manifest, before);
        auto stored = manifest::load_current(plain);
        ASSERT_TRUE(stored.ok());
        EXPECT_EQ(stored->manifest, before);

        // A later pass runs to its end.
        SessionCompaction session(*s, writer_mutex);
        auto later = compact::run_compaction(session, compaction_mutex);
        ASSERT_TRUE(later.ok()) << later.error().message();
        EXPECT_TRUE(later->applied);
        auto got = s->snapshot().lookup_node_by_id(node_n(7));
        ASSERT_TRUE(got.ok() && got->has_value());
        EXPECT_EQ(testing::i64_of((*got)->properties.at("v")), 2);
    }
}

TEST_P(CompactionLockCancelTest, CancelledInstallWaitInstallsNothing) {
    // The writer mutex held while a pass's result waits to be installed: the cancelled wait never
    // runs the install, and the session keeps its manifest.
    auto s = three_tables();
    const Manifest before = s->manifest_state().manifest;
    CancelToken token;
    SessionCompaction session(*s, writer_mutex, &token);
    std::unique_lock<std::mutex> holder(writer_mutex);
    std::atomic<bool> ran = false;
    auto waiting = std::async(std::launch::async, [&] {
        return session.install([&](const LoadedManifest&, const WriterIdentity&) -> StorageResult<compact::InstallOutcome> {
            ran = true;
            return err(StorageError::invariant("not reached"));
        });
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    token.cancel();
    const bool ended = waiting.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    holder.unlock();
    ASSERT_TRUE(ended) << "the install waited for the writer mutex through its cancellation";
    auto r = waiting.get();
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find(compact::kCancelledMessage), std::string::npos) << r.error().message();
    EXPECT_FALSE(ran);
    EXPECT_EQ(s->manifest_state().manifest, before);
    ASSERT_TRUE(writer_mutex.try_lock());
    writer_mutex.unlock();
}

INSTANTIATE_TEST_SUITE_P(Stores, CompactionLockCancelTest, ::testing::Values(testing::backends().front()),
                         ::testing::PrintToStringParamName());

}  // namespace
}  // namespace korvel
