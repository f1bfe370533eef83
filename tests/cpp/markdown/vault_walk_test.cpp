/*
 * Runs markdown::walk_vault_dir over real directory trees and checks which notes come back, under
 * which paths and with what content. The fixture builds a fresh tree for each test: base_ is a
 * scratch directory and the vault sits one level down in root_, so a test can put files outside
 * the vault that are still cleaned up. Tests fill the tree with write() and filesystem calls, then
 * use walk(), which expects success and returns a map. Tests that need the order or the error call
 * walk_vault_dir themselves.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "markdown/vault_walk.h"

namespace korvel::testing {
namespace {

namespace fs = std::filesystem;

class VaultWalk : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep test processes that run at the same time out of
        // each other's tree.
        base_ = fs::temp_directory_path() /
                ("korvel_walk_" + std::to_string(::getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(base_);
        root_ = base_ / "vault";
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(base_); }

    void write(const fs::path& rel, const std::string& text, const fs::path& under = {}) {
        fs::path p = (under.empty() ? root_ : under) / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
    // path -> content of a successful walk.
    std::map<std::string, std::string> walk() {
        std::vector<markdown::VaultFile> files;
        auto r = markdown::walk_vault_dir(root_, root_, files);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
        std::map<std::string, std::string> out;
        // The map sorts by path and folds equal paths into one, so neither listing order nor
        // duplicates show in the result.
        for (auto& f : files) out[f.path] = f.content;
        return out;
    }

    fs::path base_, root_;
};

TEST_F(VaultWalk, PicksNotesByExtensionAndSkipsHiddenDirectories) {
    // Case counts: .md matches but .MD and .Md do not, and _templates is skipped while _Templates
    // is read. A leading dot hides a directory, not a file, and the bare name .md has no
    // extension.
    for (const char* name : {"a.md", "b.markdown", "c.MD", "d.txt", "e", ".md", ".hidden.md",
                             "x.Md", ".obsidian/o.md", ".trash/t.md", "_templates/t.md",
                             "_Templates/T.md", "templates/t.md", "sub/deep/n.md", "empty.md"}) {
        write(name, std::string(name) == "empty.md" ? "" : name);
    }
    fs::create_directories(root_ / "old.md");
    write("old.md/inside.md", "in");
    auto got = walk();
    std::vector<std::string> paths;
    for (auto& [p, _] : got) paths.push_back(p);
    EXPECT_EQ(paths, (std::vector<std::string>{".hidden.md", "_Templates/T.md", "a.md", "b.markdown",
                                               "empty.md", "old.md/inside.md", "sub/deep/n.md",
                                               "templates/t.md"}));
    EXPECT_EQ(got["a.md"], "a.md");
    // operator[] would also give an empty string for a missing key; the path list above is what
    // proves the file was found.
    EXPECT_EQ(got["empty.md"], "");
}

TEST_F(VaultWalk, DepthFirstInListingOrder) {
    write("sub/n.md", "1");
    write("z.md", "2");
    write("sub/inner/m.md", "3");
    std::vector<markdown::VaultFile> files;
    ASSERT_TRUE(markdown::walk_vault_dir(root_, root_, files).ok());
    // Whatever the listing order, a directory's notes sit together where it was listed.
    std::vector<std::string> paths;
    for (auto& f : files) paths.push_back(f.path);
    auto sub = std::find(paths.begin(), paths.end(), "sub/n.md");
    auto inner = std::find(paths.begin(), paths.end(), "sub/inner/m.md");
    ASSERT_NE(sub, paths.end());
    ASSERT_NE(inner, paths.end());
    // Either note may be listed first, but z.md must not fall between them.
    EXPECT_EQ(std::abs(sub - inner), 1);
}

TEST_F(VaultWalk, BackslashInAFileNameBecomesSlash) {
    write("dir/a\\b.md", "x");
    auto got = walk();
    EXPECT_EQ(got.count("dir/a/b.md"), 1u);
}

TEST_F(VaultWalk, LinksAreFollowedOnlyInsideTheVault) {
    write("real/n.md", "inside");
    // Both files outside the vault contain the word "outside", so the scan near the end catches a
    // leak under whatever path it appears.
    write("secret.md", "outside", base_);
    write("outdir/o.md", "outside dir", base_);
    fs::create_directory_symlink(root_ / "real", root_ / "linked");
    fs::create_symlink(root_ / "real" / "n.md", root_ / "alias.md");
    fs::create_symlink("real/n.md", root_ / "relative.md");
    fs::create_symlink(base_ / "secret.md", root_ / "leak.md");
    fs::create_directory_symlink(base_ / "outdir", root_ / "outlink");
    fs::create_symlink(root_ / "missing.md", root_ / "dangling.md");
    fs::create_directory_symlink(root_, root_ / "real" / "loop");  // a cycle back to the root
    fs::create_directory_symlink(root_ / ".hidden", root_ / "shown");
    write(".hidden/h.md", "via link");
    auto got = walk();
    EXPECT_EQ(got["real/n.md"], "inside");
    EXPECT_EQ(got["linked/n.md"], "inside");
    EXPECT_EQ(got["alias.md"], "inside");
    EXPECT_EQ(got["relative.md"], "inside");
    EXPECT_EQ(got["shown/h.md"], "via link");  // its own name decides whether it is skipped
    EXPECT_EQ(got.count("leak.md"), 0u);
    EXPECT_EQ(got.count("outlink/o.md"), 0u);
    EXPECT_EQ(got.count("dangling.md"), 0u);
    for (auto& [p, c] : got) EXPECT_EQ(c.find("outside"), std::string::npos) << p;
    EXPECT_LT(got.size(), 10u);  // the loop was entered at most once along each path
}

TEST_F(VaultWalk, FifosAndDevicesAreNotRead) {
    // Opening a FIFO that has no writer blocks, and /dev/zero never ends, so a walk that read
    // either would hang here rather than fail.
    ASSERT_EQ(::mkfifo((root_ / "pipe.md").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", root_ / "zero.md");
    write("n.md", "x");
    auto got = walk();
    EXPECT_EQ(got.size(), 1u);
    EXPECT_EQ(got.count("n.md"), 1u);
}

TEST_F(VaultWalk, Failures) {
    write("ok.md", "x");
    // The bytes 0xFF and 0xFE never occur in UTF-8. One such note fails the whole walk, although
    // ok.md is readable, and the error names the full path.
    write("bad.md", "\xff\xfe not text");
    std::vector<markdown::VaultFile> files;
    auto r = markdown::walk_vault_dir(root_, root_, files);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "reading " + (root_ / "bad.md").string());

    std::vector<markdown::VaultFile> none;
    auto missing = markdown::walk_vault_dir(base_ / "nope", base_ / "nope", none);
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace korvel::testing
