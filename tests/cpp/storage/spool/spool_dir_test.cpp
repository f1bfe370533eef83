/*
 * Checks how the spool directory is chosen, how it is vetted for text compaction, and how spool
 * files are created and copied. The choice is compared purely as a path, so the directories named
 * there need not exist. The other tests work on real files inside a TempDir.
 */
#include "storage/spool/spool_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "storage/spool/scoped_env.h"
#include "storage/store/temp_dir.h"

namespace korvel::testing {
namespace {

TEST(SpoolDir, FromTheEnvironmentOnEveryCall) {
    struct Case {
        std::optional<std::string> spool, tmpdir;
        std::string want;
    };
    // KORVEL_SPOOL_DIR comes before TMPDIR, and /tmp is the last resort. An empty value counts as
    // unset for both variables.
    for (const Case& c : {Case{std::nullopt, std::nullopt, "/tmp"}, Case{"", "/var/x", "/var/x"},
                          Case{"/data/spool", "/var/x", "/data/spool"},
                          Case{std::nullopt, "", "/tmp"}}) {
        ScopedEnv env({{"KORVEL_SPOOL_DIR", c.spool}, {"TMPDIR", c.tmpdir}});
        EXPECT_EQ(spool::spool_dir(), c.want);
    }
}

TEST(SpoolDir, TextCompactionCheck) {
    TempDir tmp;
    ASSERT_TRUE(spool::check_text_spool_dir(tmp.path()).ok());
    std::string file = tmp.sub("f");
    { std::ofstream(file) << "x"; }
    EXPECT_EQ(spool::check_text_spool_dir(file).error().message(),
              "precondition failed: text compaction spool path " + file + " is not a directory");
    EXPECT_EQ(spool::check_text_spool_dir(tmp.sub("none")).error().message(),
              "precondition failed: text compaction spool directory " + tmp.sub("none") +
                  " is not accessible: No such file or directory (os error 2)");
    // The check only looks: a missing directory is reported and not created.
    EXPECT_FALSE(std::filesystem::exists(tmp.sub("none")));
}

TEST(SpoolDir, SpoolFilesArePrivateAndNameless) {
    TempDir tmp;
    auto f = spool::create_spool_file(tmp.path());
    ASSERT_TRUE(f.ok()) << f.error().message;
    struct stat st {};
    ASSERT_EQ(::fstat(f->get(), &st), 0);
    // The mask drops the file type bits and keeps the permissions, which must be read and write
    // for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_nlink, 0u);  // no name anyone could guess or replace
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));

    ASSERT_EQ(::write(f->get(), "spooled bytes", 13), 13);
    // Writing left the offset at 13; back at 0, a copy that reads from the current position gets
    // all the bytes.
    ASSERT_EQ(::lseek(f->get(), 0, SEEK_SET), 0);
    auto out = spool::create_spool_file(tmp.path());
    ASSERT_TRUE(out.ok());
    auto copied = spool::copy_spool(f->get(), out->get());
    ASSERT_TRUE(copied.ok());
    EXPECT_EQ(*copied, 13u);

    EXPECT_FALSE(spool::create_spool_file(tmp.sub("missing")).ok());
}

}  // namespace
}  // namespace korvel::testing
