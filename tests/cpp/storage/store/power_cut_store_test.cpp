/*
 * Tests the power-cut store by acting on a root, writing the surviving state into a second
 * directory and reading files back from there. The first test bypasses the store and uses plain
 * file calls, which works because the fsync observer covers the whole process. The other two go
 * through the store, and so also check that the local store flushes enough before it reports
 * success. A missing file and an empty one are different outcomes throughout.
 */
#include "storage/store/power_cut_store.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "storage/store/fs_util.h"
#include "storage/store/temp_dir.h"

namespace korvel::testing {
namespace {

// Returns void because gtest's fatal assertions require it; a failure leaves only this helper and
// the caller runs on.
void write_file(const std::string& path, const std::string& text, bool flush) {
    // O_TRUNC rewrites an existing file in place, so it keeps its inode, and with it the bytes
    // recorded at an earlier flush.
    fs::UniqueFd fd(fs::open_retry(path, O_WRONLY | O_CREAT | O_TRUNC, 0644));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(fs::write_all(fd.get(), text), 0);
    if (flush) {
        ASSERT_EQ(fs::fsync_fd(fd.get()), 0);
    }
}

// Gives nullopt when the file cannot be opened and an empty string when it exists without content.
std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// What survives depends on which of the file and its directory were flushed, and when.
TEST(PowerCutStoreTest, KeepsOnlyWhatWasFlushed) {
    struct Case {
        const char* name;
        std::function<void(const std::string& root)> act;
        std::optional<std::string> want;  // the file "f" after the restart
    };
    const Case cases[] = {
        {"file and directory flushed",
         [](const std::string& root) {
             write_file(root + "/f", "a", true);
             ASSERT_EQ(fs::fsync_dir(root), 0);
         },
         "a"},
        {"file flushed, its directory entry not",
         [](const std::string& root) { write_file(root + "/f", "a", true); }, std::nullopt},
        {"directory entry flushed, the data not",
         [](const std::string& root) {
             write_file(root + "/f", "a", false);
             // The flushed directory names an inode whose bytes were never recorded, so the file
             // comes back empty.
             ASSERT_EQ(fs::fsync_dir(root), 0);
         },
         ""},
        {"rewritten after the flush",
         [](const std::string& root) {
             write_file(root + "/f", "a", true);
             ASSERT_EQ(fs::fsync_dir(root), 0);
             // The image still holds "a" for this inode, because only a flush replaces recorded
             // bytes.
             write_file(root + "/f", "bb", false);
         },
         "a"},
        {"removed without flushing the directory",
         [](const std::string& root) {
             write_file(root + "/f", "a", true);
             ASSERT_EQ(fs::fsync_dir(root), 0);
             // The recorded directory still lists f, and its bytes are kept by inode, so the file
             // returns.
             ASSERT_EQ(::unlink((root + "/f").c_str()), 0);
         },
         "a"},
        {"renamed into place, the rename not flushed",
         [](const std::string& root) {
             write_file(root + "/f#1", "a", true);
             ASSERT_EQ(fs::fsync_dir(root), 0);
             // The recorded directory knows only the name f#1, so nothing called f is written.
             ASSERT_EQ(::rename((root + "/f#1").c_str(), (root + "/f").c_str()), 0);
         },
         std::nullopt},
        {"renamed into place and flushed",
         [](const std::string& root) {
             write_file(root + "/f#1", "a", true);
             ASSERT_EQ(::rename((root + "/f#1").c_str(), (root + "/f").c_str()), 0);
             // The bytes were recorded under the old name; the inode number links them to the new
             // one.
             ASSERT_EQ(fs::fsync_dir(root), 0);
         },
         "a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        // A budget of 100 is far above what a case uses, so the power stays on and only the image
        // is tested. Each round's store is destroyed before the next opens, as the process-wide
        // observer requires.
        auto store = PowerCutStore::open(tmp.sub("root"), 100);
        ASSERT_TRUE(store.ok()) << store.error().message;
        // Uses the canonical root, the form in which the observer sees paths.
        c.act((*store)->root());
        ASSERT_TRUE((*store)->materialize(tmp.sub("after")));
        EXPECT_EQ(read_file(tmp.sub("after/f")), c.want);
    }
}

TEST(PowerCutStoreTest, PowerGoesAtTheChosenFsyncAndStaysOff) {
    TempDir tmp;
    std::filesystem::create_directories(tmp.sub("root/old"));
    write_file(tmp.sub("root/old/kept"), "before", false);  // on disk before: durable
    // The budget runs 4, 3, 2, 1 over the first put, then 0 after the second put's file flush; its
    // directory flush finds 0 and fails.
    auto opened = PowerCutStore::open(tmp.sub("root"), 4);
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    auto store = *opened;
    // A put into a new directory flushes the directory's parent, the staged file, then the
    // directory: three fsyncs. The next put into "a" needs two more; the power goes at its
    // last, so its directory entry is lost.
    ASSERT_TRUE(store->put("a/one", "1", PutMode::create()).ok());
    EXPECT_FALSE(store->power_lost());
    auto second = store->put("a/two", "2", PutMode::create());
    ASSERT_FALSE(second.ok());
    EXPECT_TRUE(store->power_lost());
    // A read makes no fsync, so this failure comes from the power check alone.
    auto after = store->get("a/one");
    ASSERT_FALSE(after.ok());
    EXPECT_EQ(after.error().message, "Generic PowerCutStore error: the power is off");

    ASSERT_TRUE(store->materialize(tmp.sub("after")));
    EXPECT_EQ(read_file(tmp.sub("after/a/one")), "1");
    // The bytes of a/two were recorded, but the last recorded entries of "a" do not name them.
    EXPECT_EQ(read_file(tmp.sub("after/a/two")), std::nullopt);
    EXPECT_EQ(read_file(tmp.sub("after/old/kept")), "before");
}

TEST(PowerCutStoreTest, ReturnedCopiesAndRenamesSurvive) {
    TempDir tmp;
    // Large enough not to run out, so what is missing afterwards was never flushed.
    auto opened = PowerCutStore::open(tmp.sub("root"), 1000);
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    auto store = *opened;
    ASSERT_TRUE(store->put("a/src", "payload", PutMode::create()).ok());
    // The target directory is new, so its own entry in the root must be durable as well as the
    // file's entry in it.
    ASSERT_TRUE(store->copy("a/src", "b/copied", CopyMode::Create).ok());
    ASSERT_TRUE(store->copy("a/src", "a/copied", CopyMode::Overwrite).ok());
    ASSERT_TRUE(store->rename("a/copied", "c/moved", CopyMode::Create).ok());
    ASSERT_TRUE(store->materialize(tmp.sub("after")));
    EXPECT_EQ(read_file(tmp.sub("after/a/src")), "payload");
    EXPECT_EQ(read_file(tmp.sub("after/b/copied")), "payload");
    EXPECT_EQ(read_file(tmp.sub("after/c/moved")), "payload");
    // Shows that the source directory was flushed after the rename; otherwise its recorded entries
    // would still list the old name.
    EXPECT_EQ(read_file(tmp.sub("after/a/copied")), std::nullopt);
}

}  // namespace
}  // namespace korvel::testing
