#include "storage/store/local_fs_store.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/runtime/runtime.h"
#include "storage/store/fs_util.h"
#include "storage/store/store_errors.h"
#include "storage/store/temp_dir.h"

namespace korvel::testing {
namespace {

using Kind = ObjectStoreError::Kind;

std::shared_ptr<LocalFileSystem> open_plain(const TempDir& tmp, bool flush_entries = false) {
    char resolved[PATH_MAX];
    if (!::realpath(tmp.path().c_str(), resolved)) return nullptr;
    return std::make_shared<LocalFileSystem>(resolved, flush_entries);
}

// Puts objects into `dir` (which starts the making of ready files there; the first put also
// makes the directory) and waits until some are ready.
bool prime(LocalFileSystem& store, const std::string& dir) {
    if (!store.put(dir + "/primer", "p", PutMode::create()).ok()) return false;
    if (!store.put(dir + "/primer", "p", PutMode::overwrite()).ok()) return false;
    const std::string path = store.root() + "/" + dir;
    for (int i = 0; i < 500; ++i) {
        if (store.ready_files(path) >= 2) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::set<std::string> entries(const std::string& dir) {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

TEST(LocalFileSystemReadyFiles, PutsLinkReadyFilesInAndLeaveNoOtherEntry) {
    TempDir tmp;
    auto store = open_plain(tmp);
    ASSERT_TRUE(store && prime(*store, "d"));
    const size_t ready = store->ready_files(store->root() + "/d");

    auto created = store->put("d/a", "first", PutMode::create());
    ASSERT_TRUE(created.ok());
    // The ETag names the inode: the file written is the one now under the key.
    EXPECT_EQ(store->head("d/a")->e_tag, created->e_tag);
    EXPECT_EQ(store->put("d/a", "second", PutMode::create()).error().kind, Kind::AlreadyExists);
    EXPECT_EQ(store->get("d/a")->bytes, "first");
    ASSERT_TRUE(store->put("d/b", "bee", PutMode::overwrite()).ok());
    ASSERT_TRUE(store->put("d/b", "replaced", PutMode::overwrite()).ok());
    auto prepared = store->prepare_create("d/c", "prepared");
    ASSERT_TRUE(prepared.ok());
    EXPECT_FALSE(std::filesystem::exists(store->file_path("d/c")));  // nothing shows before publish
    ASSERT_TRUE((*prepared)->publish().ok());
    auto taken = store->prepare_create("d/a", "late");
    ASSERT_TRUE(taken.ok());
    EXPECT_EQ((*taken)->publish().error().kind, Kind::AlreadyExists);
    ASSERT_TRUE(store->put("d/empty", "", PutMode::create()).ok());
    EXPECT_GE(store->head("d/empty")->last_modified_micros, store->head("d/a")->last_modified_micros);

    EXPECT_GT(ready, 0u);
    EXPECT_EQ(entries(store->root() + "/d"), (std::set<std::string>{"primer", "a", "b", "c", "empty"}));
    EXPECT_EQ(store->get("d/b")->bytes, "replaced");
    EXPECT_EQ(store->get("d/c")->bytes, "prepared");
    EXPECT_EQ(store->get("d/empty")->bytes, "");
}

// The files are made by a task of the putting thread's runtime. A runtime that is shut down
// drops it unstarted: the puts still succeed (making their own files), and the next put from a
// live runtime starts the making again.
TEST(LocalFileSystemReadyFiles, ATaskDroppedUnstartedIsStartedAgain) {
    TempDir tmp;
    auto store = open_plain(tmp);
    ASSERT_TRUE(store);
    {
        Runtime stopped(1);
        stopped.shutdown();
        const Runtime::Use use(&stopped);
        ASSERT_TRUE(store->put("d/a", "a", PutMode::create()).ok());
        ASSERT_TRUE(store->put("d/b", "b", PutMode::create()).ok());
        EXPECT_EQ(store->ready_files(store->root() + "/d"), 0u);
    }
    EXPECT_TRUE(prime(*store, "d"));
    EXPECT_EQ(store->get("d/a")->bytes, "a");
}

TEST(LocalFileSystemReadyFiles, ADirectoryPrunedMeanwhileIsMadeAgain) {
    TempDir tmp;
    auto store = open_plain(tmp);
    ASSERT_TRUE(store && prime(*store, "p"));
    const struct {
        const char* key;
        PutMode mode;
    } cases[] = {{"p/created", PutMode::create()}, {"p/replaced", PutMode::overwrite()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        // Removing the directory's last object removes the directory.
        auto keys = store->list_keys("p");
        ASSERT_TRUE(keys.ok());
        for (const auto& key : *keys) ASSERT_TRUE(store->remove(key).ok());
        ASSERT_FALSE(std::filesystem::exists(store->root() + "/p"));
        ASSERT_TRUE(store->put(c.key, c.key, c.mode).ok());
        EXPECT_EQ(store->get(c.key)->bytes, c.key);
        EXPECT_EQ(entries(store->root() + "/p"), std::set<std::string>{std::filesystem::path(c.key).filename()});
    }
}

TEST(LocalFileSystemReadyFiles, UnusedFilesCloseWithTheStore) {
    TempDir tmp;
    const size_t before = open_descriptors();
    auto store = open_plain(tmp);
    ASSERT_TRUE(store && prime(*store, "x"));
    EXPECT_GT(open_descriptors(), before);
    store.reset();
    // A descriptor the runtime opens for a moment on another thread (a sanitizer's, say) may
    // be counted once; one the store left open stays.
    size_t after = open_descriptors();
    for (int i = 0; i < 200 && after != before; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        after = open_descriptors();
    }
    EXPECT_EQ(after, before);
}

TEST(LocalFileSystemReadyFiles, AForkedChildNeverTakesItsParentsFiles) {
    TempDir tmp;
    auto store = open_plain(tmp);
    ASSERT_TRUE(store && prime(*store, "f"));
    // Parent and child share the descriptions of the files made before the fork: were both to
    // take the same one, both objects would be one file holding a mix of their bytes.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        bool ok = true;
        for (int i = 0; ok && i < 4; ++i)
            ok = store->put("f/child" + std::to_string(i), "from the child", PutMode::create()).ok();
        ::_exit(ok ? 0 : 1);
    }
    bool ok = true;
    for (int i = 0; ok && i < 4; ++i)
        ok = store->put("f/parent" + std::to_string(i), "parent's", PutMode::create()).ok();
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(ok);
    std::set<std::string> tags;
    for (int i = 0; i < 4; ++i) {
        const std::string n = std::to_string(i);
        EXPECT_EQ(store->get("f/child" + n)->bytes, "from the child");
        EXPECT_EQ(store->get("f/parent" + n)->bytes, "parent's");
        tags.insert(store->head("f/child" + n)->e_tag.value());
        tags.insert(store->head("f/parent" + n)->e_tag.value());
    }
    EXPECT_EQ(tags.size(), 8u);
}

// Remembers, per file, the link count each flush of it saw.
class LinkCounts : public fs::SyncObserver {
public:
    LinkCounts() { fs::set_sync_observer(this); }
    ~LinkCounts() override { fs::set_sync_observer(nullptr); }
    int before_sync(int fd) override {
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            std::lock_guard lock(mu_);
            seen_[st.st_ino].push_back(st.st_nlink);
        }
        return 0;
    }
    std::vector<nlink_t> of(ino_t ino) {
        std::lock_guard lock(mu_);
        return seen_[ino];
    }

private:
    std::mutex mu_;
    std::map<ino_t, std::vector<nlink_t>> seen_;
};

TEST(LocalFileSystemReadyFiles, ADurablePutFlushesItsFileOnceNamed) {
    // Alone, and beside the flush of its directory entry.
    for (bool flush_entries : {false, true}) {
        SCOPED_TRACE(flush_entries);
        TempDir tmp;
        auto store = open_plain(tmp, flush_entries);
        ASSERT_TRUE(store && prime(*store, "n"));
        LinkCounts counts;
        const struct {
            const char* key;
            int how;  // 0 create, 1 overwrite, 2 prepared create
        } cases[] = {{"n/created", 0}, {"n/replaced", 1}, {"n/prepared", 2}};
        for (const auto& c : cases) {
            SCOPED_TRACE(c.key);
            StoreResult<PutResult> put = err(store_errors::generic("t", "not run"));
            if (c.how == 2) {
                auto prepared = store->prepare_create(c.key, c.key);
                ASSERT_TRUE(prepared.ok());
                put = (*prepared)->publish();
            } else {
                put = store->put(c.key, c.key, c.how == 0 ? PutMode::create() : PutMode::overwrite());
            }
            ASSERT_TRUE(put.ok());
            struct stat st {};
            ASSERT_EQ(::stat(store->file_path(c.key).c_str(), &st), 0);
            // Its bytes were flushed while it had no name; a flush once it had one carries the link
            // count to the disk, without which a flushed entry would name a free inode.
            const auto seen = counts.of(st.st_ino);
            ASSERT_FALSE(seen.empty());
            EXPECT_GE(seen.back(), 1u);
        }
    }
}

}  // namespace
}  // namespace korvel::testing
