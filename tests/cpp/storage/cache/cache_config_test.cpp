/*
 * Checks how the cache budgets are read from environment variables and scaled to fit one total.
 * Each case installs a set of variables through ScopedEnv, calls the reader and compares exact
 * byte counts. The CacheConfig tests cover the whole path from variables to twelve fitted budgets,
 * with one test driving the fitting step alone on hand-made requests. The CacheEnv tests cover the
 * single-variable readers, which differ in how they treat spaces, empty text and bad numbers.
 */
#include "storage/cache/cache_config.h"

#include <gtest/gtest.h>

#include "storage/cache/cache_env.h"
#include "storage/cache/env_vars.h"
#include "storage/spool/scoped_env.h"

namespace korvel {
namespace {

using testing::ScopedEnv;
using Vars = testing::EnvVars;

// Every variable the configuration reads, unset, with the overrides applied on top.
Vars clean(Vars overrides = {}) {
    // A value inherited from the surrounding shell would change the expected numbers, so a newly
    // read variable has to be listed here too. Overrides are written after the unset entries and
    // therefore win.
    return testing::unset_all({"KORVEL_CACHE_MAX_BYTES", "KORVEL_SST_CACHE", "KORVEL_NODE_CACHE", "KORVEL_ADJACENCY",
          "KORVEL_SST_CACHE_BUDGET_MIB", "KORVEL_DECODED_NODE_RG_CACHE_BUDGET_MIB",
          "KORVEL_PROPERTY_SIDECAR_CACHE_BUDGET_MIB", "KORVEL_SST_METADATA_CACHE_BUDGET_MIB",
          "KORVEL_EDGE_STREAM_CACHE_BUDGET_MIB", "KORVEL_EDGE_READER_CACHE_BUDGET_MIB",
          "KORVEL_BLOOM_FILTER_CACHE_BUDGET_MIB", "KORVEL_TEXT_INDEX_CACHE_BUDGET_MIB",
          "KORVEL_VECTOR_INDEX_CACHE_BUDGET_MIB", "KORVEL_CACHE_PATH_REGISTRY_BUDGET_MIB",
          "KORVEL_NODE_CACHE_BUDGET_MIB", "KORVEL_ADJACENCY_BUDGET_MIB",
          "KORVEL_RAM_PAGE_CACHE_MAX_BYTES", "KORVEL_SEARCH_INDEX_CACHE_MAX_BYTES"},
                              overrides);
}

// Takes the configuration by value because budgets() hands out pointers to mutable fields; they
// point into this copy. The sum is plain 64-bit and wraps if the budgets together exceed that
// range.
uint64_t sum12(CacheConfig c) {
    uint64_t s = 0;
    for (uint64_t* f : c.budgets()) s += *f;
    return s;
}

TEST(CacheConfig, DefaultsFittedIntoOneGibibyte) {
    ScopedEnv env(clean());
    CacheConfig c = CacheConfig::from_env();
    EXPECT_EQ(c.total_bytes, 1073741824u);
    // The requests add up to 3040 MiB, so a 256 MiB request gets 1073741824 * 256 / 3040 =
    // 90420364, rounded down. Rounding leaves 2 bytes over in all, and the first two fields take
    // one each, which is why these two are one byte larger than edge_stream_bytes.
    EXPECT_EQ(c.sst_bytes, 90420365u);
    EXPECT_EQ(c.decoded_node_rg_bytes, 90420365u);
    EXPECT_EQ(c.property_sidecar_bytes, 180840728u);
    EXPECT_EQ(c.sst_metadata_bytes, 22605091u);
    EXPECT_EQ(c.edge_stream_bytes, 90420364u);
    EXPECT_EQ(c.edge_reader_bytes, 90420364u);
    EXPECT_EQ(c.bloom_filter_bytes, 22605091u);
    EXPECT_EQ(c.search_index_bytes, 361681456u);
    EXPECT_EQ(c.cache_path_registry_bytes, 11302545u);
    EXPECT_EQ(c.ram_page_cache_bytes, 22605091u);
    EXPECT_EQ(c.node_cache_bytes, 90420364u);
    // Adjacency is off unless switched on, so it asks for nothing and takes no share of the total.
    EXPECT_EQ(c.adjacency_bytes, 0u);
    EXPECT_EQ(sum12(c), 1073741824u);
}

TEST(CacheConfig, TotalsSwitchesAndOverride) {
    {
        ScopedEnv env(clean({{"KORVEL_CACHE_MAX_BYTES", "0"}}));
        CacheConfig c = CacheConfig::from_env();
        EXPECT_EQ(c, CacheConfig{});
    }
    {
        // Room for every request: nothing changes.
        ScopedEnv env(clean({{"KORVEL_CACHE_MAX_BYTES", " 100000000000 "}}));
        CacheConfig c = CacheConfig::from_env();
        EXPECT_EQ(c.sst_bytes, 256u << 20);
        EXPECT_EQ(c.search_index_bytes, 1024u << 20);
        EXPECT_EQ(c.ram_page_cache_bytes, 64u << 20);
    }
    {
        // The huge total rules out scaling, so a zero here can only come from the switch.
        ScopedEnv env(clean({{"KORVEL_SST_CACHE", "0"}, {"KORVEL_SEARCH_INDEX_CACHE_MAX_BYTES", "100"},
                             {"KORVEL_CACHE_MAX_BYTES", "1000000000000"}}));
        CacheConfig c = CacheConfig::from_env();
        EXPECT_EQ(c.sst_bytes, 0u);
        EXPECT_EQ(c.search_index_bytes, 0u);  // the override needs the SST switch
        EXPECT_EQ(c.node_cache_bytes, 256u << 20);
    }
    // Of these spellings none turns the cache off, although "0" does; an empty value also leaves
    // it on.
    for (const char* off_not : {"00", "", "false", "off"}) {
        ScopedEnv env(clean({{"KORVEL_SST_CACHE", off_not}}));
        EXPECT_GT(CacheConfig::from_env().sst_bytes, 0u) << off_not;
    }
    {
        ScopedEnv env(clean({{"KORVEL_SEARCH_INDEX_CACHE_MAX_BYTES", "100"}}));
        CacheConfig c = CacheConfig::from_env();
        EXPECT_EQ(c.total_bytes, 1073741824u);
        // The override is kept exactly rather than scaled with the other requests, which still
        // exceed the total and are fitted into the remaining 1073741724 bytes.
        EXPECT_EQ(c.search_index_bytes, 100u);
        EXPECT_EQ(sum12(c), 1073741824u);
    }
    {
        ScopedEnv env(clean({{"KORVEL_SEARCH_INDEX_CACHE_MAX_BYTES", "5000000000"}}));
        CacheConfig c = CacheConfig::from_env();
        // An override above the total is cut to the total, which leaves zero for the other eleven
        // budgets.
        EXPECT_EQ(c.search_index_bytes, 1073741824u);
        EXPECT_EQ(sum12(c), 1073741824u);
    }
    {
        // The switch ignores surrounding spaces and letter case. The large total lets the full 512
        // MiB request through.
        ScopedEnv env(clean({{"KORVEL_ADJACENCY", "  YeS "}, {"KORVEL_CACHE_MAX_BYTES", "1000000000000"}}));
        EXPECT_EQ(CacheConfig::from_env().adjacency_bytes, 512u << 20);
    }
}

TEST(CacheConfig, FittingHandsOutTheRemainderInFieldOrder) {
    CacheConfig c;
    for (uint64_t* f : c.budgets()) *f = 10;
    // Each share is 10 * 115 / 120 = 9 rounded down, 108 in all, so the first seven fields get one
    // byte more.
    CacheConfig fitted = CacheConfig::fit_to_total(c, 115);  // 120 asked: 9 each, 7 left over
    uint64_t expect[12] = {10, 10, 10, 10, 10, 10, 10, 9, 9, 9, 9, 9};
    auto f = fitted.budgets();
    for (size_t i = 0; i < 12; ++i) EXPECT_EQ(*f[i], expect[i]) << i;
    // Huge requests fit with 128-bit arithmetic and never exceed what was asked.
    for (uint64_t* b : c.budgets()) *b = UINT64_MAX;
    fitted = CacheConfig::fit_to_total(c, 1000);
    // Twelve equal requests get 83 bytes each, 996 together, and the 4 left over bring the sum to
    // exactly 1000.
    EXPECT_EQ(sum12(fitted), 1000u);
}

TEST(CacheEnv, MibBudgets) {
    // Text that does not parse gives the default of 7 MiB, and spaces are not trimmed. A number
    // that parses but overflows when turned into bytes saturates instead: 17592186044416 is 2^44,
    // and times 2^20 that is 2^64, one past the maximum. Twenty nines do not fit in 64 bits at
    // all, so they count as unparsable.
    struct Case {
        std::optional<std::string> value;
        uint64_t bytes;
    } cases[] = {
        {std::nullopt, 7u << 20}, {"3", 3u << 20},   {"+3", 3u << 20}, {" 3", 7u << 20},
        {"-3", 7u << 20},         {"", 7u << 20},    {"+", 7u << 20},  {"3MiB", 7u << 20},
        {"0", 0},                 {"17592186044416", UINT64_MAX},     {"17592186044415", 17592186044415ull << 20},
        {"99999999999999999999", 7u << 20},
    };
    for (const auto& c : cases) {
        ScopedEnv env({{"KORVEL_TEST_MIB", c.value}});
        EXPECT_EQ(cache::env_mib("KORVEL_TEST_MIB", 7), c.bytes) << c.value.value_or("<unset>");
    }
}

TEST(CacheEnv, ExactByteCounts) {
    const std::string prefix = "KORVEL_TEST_BYTES must be an exact non-negative byte count: ";
    struct Case {
        std::optional<std::string> value;
        // Decides whether text that is blank after trimming reads as unset or as an error.
        bool empty_is_unset;
        // No value means the variable counts as unset, which is a successful result and distinct
        // from zero.
        std::optional<uint64_t> bytes;
        // Empty when the read must succeed; otherwise the whole expected message. The invalid
        // UTF-8 case has its own wording without the shared prefix.
        std::string error;
    } cases[] = {
        {std::nullopt, false, std::nullopt, ""},
        {" 2048 ", true, 2048, ""},
        {"\u00a0+2048\u3000", true, 2048, ""},
        {"  ", true, std::nullopt, ""},
        {"  ", false, std::nullopt, prefix + "cannot parse integer from empty string"},
        {"4 KiB", true, std::nullopt, prefix + "invalid digit found in string"},
        {"-1", true, std::nullopt, prefix + "invalid digit found in string"},
        {"18446744073709551616", true, std::nullopt, prefix + "number too large to fit in target type"},
        {"\xff", true, std::nullopt, "KORVEL_TEST_BYTES is not valid UTF-8"},
    };
    for (const auto& c : cases) {
        ScopedEnv env({{"KORVEL_TEST_BYTES", c.value}});
        auto got = cache::env_byte_count("KORVEL_TEST_BYTES", c.empty_is_unset);
        if (c.error.empty()) {
            ASSERT_TRUE(got.ok()) << got.error();
            EXPECT_EQ(got.value(), c.bytes);
        } else {
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(got.error(), c.error);
        }
    }
}

TEST(CacheEnv, SnapshotBudgetsAndAdjacencySwitch) {
    {
        ScopedEnv env({{"KORVEL_CACHE_MAX_BYTES", "33554432"}, {"KORVEL_TEST_SNAP", std::nullopt}});
        // With the variable unset the budget is derived from the cache total: 33554432 / 64 =
        // 524288.
        EXPECT_EQ(cache::snapshot_cache_budget_from_env("KORVEL_TEST_SNAP"), 524288u);
    }
    // Once the variable is set, blank or unparsable text gives 0 and does not fall back to the
    // derived budget. The number is in bytes, not MiB.
    for (auto [value, bytes] : std::vector<std::pair<std::string, uint64_t>>{{"", 0}, {"abc", 0}, {" 77 ", 77}}) {
        ScopedEnv env({{"KORVEL_TEST_SNAP", value}});
        EXPECT_EQ(cache::snapshot_cache_budget_from_env("KORVEL_TEST_SNAP"), bytes) << value;
    }
    // Only whole words count: "yes" switches it on but "y" does not.
    for (auto [value, on] : std::vector<std::pair<std::string, bool>>{
             {"1", true}, {" TRUE ", true}, {"On", true}, {"yes", true}, {"0", false}, {"y", false}}) {
        ScopedEnv env({{"KORVEL_ADJACENCY", value}});
        EXPECT_EQ(cache::adjacency_enabled(), on) << value;
    }
}

}  // namespace
}  // namespace korvel
