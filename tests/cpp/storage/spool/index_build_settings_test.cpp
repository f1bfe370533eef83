/*
 * Checks how the text reader and the vector reader turn the same environment variables into a
 * memory budget and a spool directory, and where their answers differ. Each case sets its
 * variables through a ScopedEnv, calls the readers while that object lives, and compares either
 * the value or the whole error message. Variables that should play no part are unset explicitly,
 * so the environment of the test run cannot leak in. The budget table keeps the directory valid,
 * while the directory test leaves the budget unset.
 */
#include "storage/spool/index_build_settings.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "storage/spool/scoped_env.h"
#include "storage/store/temp_dir.h"

namespace korvel::testing {
namespace {

const char* kMem = "KORVEL_INDEX_BUILD_MEMORY_BYTES";

TEST(IndexBuildSettings, MemoryBudgetPerReader) {
    // An empty optional means the variable is unset, which is not the same as set to an empty
    // string. Results are kept as text so that one comparison serves both budgets and errors.
    struct Case {
        std::optional<std::string> value;
        std::string text;    // budget or the full error message
        std::string vector;  // likewise
    };
    const std::string bad_text = "precondition failed: KORVEL_INDEX_BUILD_MEMORY_BYTES must be an exact byte count: ";
    const std::string bad_vec = "invariant violation: KORVEL_INDEX_BUILD_MEMORY_BYTES must be an integer: ";
    // Unset gives different defaults, 64 MiB for text and 256 MiB for vector. A leading plus sign
    // parses but a leading space does not. Zero parses and then falls below each reader's own
    // minimum. For bytes that are not UTF-8 the text reader reports an error, while the vector
    // reader uses its default as if nothing were set.
    const Case cases[] = {
        {std::nullopt, "67108864", "268435456"},
        {"+1048576", "1048576", "1048576"},
        {" 1048576", bad_text + "invalid digit found in string", bad_vec + "invalid digit found in string"},
        {"1MiB", bad_text + "invalid digit found in string", bad_vec + "invalid digit found in string"},
        {"", bad_text + "cannot parse integer from empty string",
         bad_vec + "cannot parse integer from empty string"},
        {"0", "precondition failed: text v4 external memory budget 0 is below minimum 262144",
         "invariant violation: vector v5 external memory budget 0 is below the minimum 65536"},
        {"\xFF", "precondition failed: KORVEL_INDEX_BUILD_MEMORY_BYTES is not valid UTF-8", "268435456"},
    };
    TempDir tmp;
    for (const auto& c : cases) {
        ScopedEnv env({{kMem, c.value},
                       {"KORVEL_INDEX_BUILD_SPOOL_DIR", tmp.path()},
                       {"KORVEL_COMPACTION_SPOOL_DIR", std::nullopt},
                       {"KORVEL_SPOOL_DIR", std::nullopt}});
        auto text = text_v4_external::config_from_env(256, 128, 3);
        EXPECT_EQ(text.ok() ? std::to_string(text->memory_budget) : text.error().message(), c.text);
        auto vec = vector_v5_external::settings_from_env();
        EXPECT_EQ(vec.ok() ? std::to_string(vec->memory_budget) : vec.error().message(), c.vector);
    }
}

TEST(IndexBuildSettings, SpoolDirectoryChains) {
    TempDir tmp;
    std::string comp = tmp.sub("compaction");
    std::filesystem::create_directories(comp);
    {
        ScopedEnv env({{kMem, std::nullopt},
                       {"KORVEL_INDEX_BUILD_SPOOL_DIR", ""},
                       {"KORVEL_COMPACTION_SPOOL_DIR", comp},
                       {"KORVEL_SPOOL_DIR", std::nullopt}});
        auto text = text_v4_external::config_from_env(256, 128, 3);
        ASSERT_TRUE(text.ok()) << text.error().message();
        // The text reader passes over the empty index build value and takes the next directory in
        // the chain.
        EXPECT_EQ(text->spool_dir, comp);
        // The first limit is not among the arguments; 256 and 128 follow it in the order given,
        // and the 3 goes to extra.
        EXPECT_EQ(text->cardinality_limits[0], 4096u);
        EXPECT_EQ(text->cardinality_limits[1], 256u);
        EXPECT_EQ(text->cardinality_limits[2], 128u);
        EXPECT_EQ(text->extra, 3u);
        // The vector reader takes the empty value and its preparation refuses it.
        EXPECT_EQ(vector_v5_external::settings_from_env().error().message(),
                  "invariant violation: vector v5 spool path  is not a directory");
    }
    {
        ScopedEnv env({{kMem, std::nullopt},
                       {"KORVEL_INDEX_BUILD_SPOOL_DIR", std::nullopt},
                       {"KORVEL_COMPACTION_SPOOL_DIR", std::nullopt},
                       {"KORVEL_SPOOL_DIR", tmp.sub("made/by/vector")}});
        // The text reader must run first. It refuses a missing directory, while the vector reader
        // below creates it, parents included; in the other order this error would not appear.
        EXPECT_EQ(text_v4_external::config_from_env(256, 128, 3).error().message(),
                  "precondition failed: text v4 spool directory " + tmp.sub("made/by/vector") +
                      " is inaccessible: No such file or directory (os error 2)");
        auto vec = vector_v5_external::settings_from_env();
        ASSERT_TRUE(vec.ok()) << vec.error().message();
        EXPECT_EQ(vec->quantile_sample_rows, 16384u);
        EXPECT_TRUE(std::filesystem::is_directory(tmp.sub("made/by/vector")));
    }
    {
        ScopedEnv env({{kMem, std::nullopt},
                       {"KORVEL_INDEX_BUILD_SPOOL_DIR", std::nullopt},
                       {"KORVEL_COMPACTION_SPOOL_DIR", std::nullopt},
                       {"KORVEL_SPOOL_DIR", std::nullopt}});
        auto text = text_v4_external::config_from_env(256, 128, 3);
        ASSERT_TRUE(text.ok());
        // With no directory variable set the text reader still succeeds and leaves the choice
        // open.
        EXPECT_EQ(text->spool_dir, std::nullopt);
        EXPECT_EQ(text_v4_external::config_from_env(0, 128, 3).error().message(),
                  "precondition failed: text v4 external cardinality limits must be positive");
    }
}

}  // namespace
}  // namespace korvel::testing
