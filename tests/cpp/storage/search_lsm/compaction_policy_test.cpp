/*
 * Checks how SearchLsmCompactionPolicy::from_env turns environment variables into a compaction
 * policy, without touching the real environment. Each table row is a map of variables that
 * lookup_of wraps as a lookup function; outcome runs from_env on it and flattens the policy or the
 * error into one string for comparison. A second test calls env_segment_count directly, to pin
 * that the default, the cap and the lower bound also hold when just one count is read.
 */
#include <gtest/gtest.h>

#include <map>

#include "storage/search_lsm/compaction_policy.h"

namespace korvel {
namespace {

using search_lsm::SearchLsmCompactionPolicy;

using Env = std::map<std::string, std::string>;

// The lambda holds its own copy of the map, so the lookup stays valid when it is built from a
// temporary such as lookup_of({}). A missing name gives nullopt, which differs from a variable set
// to "": the first takes the default, the second fails to parse.
env::Lookup lookup_of(const Env& vars) {
    return [vars](const char* name) -> env::Value {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

// "max/compact/bytes/percent/force" or the error's display text.
std::string outcome(const Env& vars) {
    // Success and failure share one string form, so a row that should fail but yields a policy
    // shows the resulting numbers in the mismatch.
    auto p = SearchLsmCompactionPolicy::from_env(lookup_of(vars));
    if (!p) return p.error().message();
    return std::to_string(p->max_segments) + "/" + std::to_string(p->compact_segments) + "/" +
           std::to_string(p->base_compact_bytes) + "/" + std::to_string(p->base_stale_percent) + "/" +
           (p->force_base_compaction ? "force" : "-");
}

constexpr const char* kMax = "KORVEL_SEARCH_LSM_MAX_SEGMENTS";
constexpr const char* kCompact = "KORVEL_SEARCH_LSM_COMPACT_SEGMENTS";
constexpr const char* kBytes = "KORVEL_SEARCH_LSM_BASE_COMPACT_BYTES";
constexpr const char* kStale = "KORVEL_SEARCH_LSM_BASE_STALE_PERCENT";
constexpr const char* kForce = "KORVEL_SEARCH_LSM_FORCE_BASE_COMPACTION";

TEST(SearchLsmCompactionPolicy, Settings) {
    const std::string pre = "precondition failed: ";
    struct Case {
        Env vars;
        std::string expected;
    };
    const Case cases[] = {
        {{}, "8/6/8589934592/800/-"},
        {{{kMax, " 12 "}}, "12/10/8589934592/800/-"},
        {{{kMax, "+12"}}, "12/10/8589934592/800/-"},
        {{{kMax, "\u00a012\u2028"}}, "12/10/8589934592/800/-"},
        {{{kMax, "1"}}, pre + "KORVEL_SEARCH_LSM_MAX_SEGMENTS must be at least 2"},
        {{{kMax, "2"}}, "2/2/8589934592/800/-"},
        {{{kMax, "4"}}, "4/2/8589934592/800/-"},
        {{{kMax, "5"}}, "5/3/8589934592/800/-"},
        {{{kMax, "32"}}, "32/30/8589934592/800/-"},
        {{{kMax, "100"}}, "32/30/8589934592/800/-"},
        {{{kMax, "18446744073709551615"}}, "32/30/8589934592/800/-"},
        {{{kMax, "-3"}}, pre + "KORVEL_SEARCH_LSM_MAX_SEGMENTS must be an exact integer: invalid digit found in string"},
        {{{kMax, "8.0"}}, pre + "KORVEL_SEARCH_LSM_MAX_SEGMENTS must be an exact integer: invalid digit found in string"},
        {{{kMax, "0x10"}}, pre + "KORVEL_SEARCH_LSM_MAX_SEGMENTS must be an exact integer: invalid digit found in string"},
        {{{kMax, "1 2"}}, pre + "KORVEL_SEARCH_LSM_MAX_SEGMENTS must be an exact integer: invalid digit found in string"},
        {{{kMax, "+"}}, pre + "KORVEL_SEARCH_LSM_MAX_SEGMENTS must be an exact integer: invalid digit found in string"},
        {{{kMax, ""}}, pre + "KORVEL_SEARCH_LSM_MAX_SEGMENTS must be an exact integer: cannot parse integer from empty string"},
        {{{kMax, "18446744073709551616"}},
         pre + "KORVEL_SEARCH_LSM_MAX_SEGMENTS must be an exact integer: number too large to fit in target type"},
        {{{kMax, std::string("1\xff", 2)}}, pre + "KORVEL_SEARCH_LSM_MAX_SEGMENTS is not valid UTF-8"},
        {{{kMax, "4"}, {kCompact, "10"}}, "4/4/8589934592/800/-"},
        {{{kCompact, "40"}}, "8/8/8589934592/800/-"},
        {{{kMax, "40"}, {kCompact, "40"}}, "32/32/8589934592/800/-"},
        {{{kCompact, "3"}}, "8/3/8589934592/800/-"},
        {{{kCompact, "1"}}, pre + "KORVEL_SEARCH_LSM_COMPACT_SEGMENTS must be at least 2"},
        {{{kBytes, "1"}, {kStale, "100000"}}, "8/6/1/100000/-"},
        {{{kStale, "0"}}, pre + "KORVEL_SEARCH_LSM_BASE_STALE_PERCENT must be greater than zero"},
        {{{kBytes, "0"}}, pre + "KORVEL_SEARCH_LSM_BASE_COMPACT_BYTES must be greater than zero"},
        {{{kBytes, "1e9"}},
         pre + "KORVEL_SEARCH_LSM_BASE_COMPACT_BYTES must be an exact positive integer: invalid digit found in string"},
        {{{kStale, ""}},
         pre + "KORVEL_SEARCH_LSM_BASE_STALE_PERCENT must be an exact positive integer: cannot parse integer from empty string"},
        {{{kForce, "TRUE"}}, "8/6/8589934592/800/force"},
        {{{kForce, " On "}}, "8/6/8589934592/800/force"},
        {{{kForce, "Yes"}}, "8/6/8589934592/800/force"},
        {{{kForce, "1"}}, "8/6/8589934592/800/force"},
        {{{kForce, "off"}}, "8/6/8589934592/800/-"},
        {{{kForce, "0"}}, "8/6/8589934592/800/-"},
        {{{kForce, "2"}}, pre + "KORVEL_SEARCH_LSM_FORCE_BASE_COMPACTION must be one of 1/0, true/false, yes/no, or on/off"},
        {{{kForce, "y"}}, pre + "KORVEL_SEARCH_LSM_FORCE_BASE_COMPACTION must be one of 1/0, true/false, yes/no, or on/off"},
        {{{kForce, ""}}, pre + "KORVEL_SEARCH_LSM_FORCE_BASE_COMPACTION must be one of 1/0, true/false, yes/no, or on/off"},
        // The first faulty variable in reading order is the one reported.
        {{{kMax, "x"}, {kForce, "maybe"}},
         pre + "KORVEL_SEARCH_LSM_MAX_SEGMENTS must be an exact integer: invalid digit found in string"},
        {{{kStale, "0"}, {kBytes, "0"}}, pre + "KORVEL_SEARCH_LSM_BASE_COMPACT_BYTES must be greater than zero"},
    };
    for (const auto& c : cases) {
        std::string vars;
        // The map iterates by key, so this prints the variables alphabetically and not in the
        // order from_env reads them; FORCE_BASE_COMPACTION is printed before MAX_SEGMENTS although
        // the latter is reported first.
        for (const auto& [k, v] : c.vars) vars += k + "=" + v + " ";
        EXPECT_EQ(outcome(c.vars), c.expected) << vars;
    }
}

TEST(SearchLsmCompactionPolicy, SegmentCountAloneForTheFlush) {
    EXPECT_EQ(search_lsm::env_segment_count(kMax, 8, lookup_of({})).value(), 8u);
    // 33 is one above the cap and comes back as 32, while 0 in the next check is an error of type
    // Precondition and is not raised to 2.
    EXPECT_EQ(search_lsm::env_segment_count(kMax, 8, lookup_of({{kMax, "33"}})).value(), 32u);
    EXPECT_TRUE(search_lsm::env_segment_count(kMax, 8, lookup_of({{kMax, "0"}})).error().is<storage_error::Precondition>());
}

}  // namespace
}  // namespace korvel
