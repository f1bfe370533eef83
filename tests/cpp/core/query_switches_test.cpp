/*
 * Pins how a switch is read from environment text. The tests pass in a lookup of their own, so the
 * result does not depend on the real environment, and the same table is run through wcoj_enabled()
 * and trimmed_flag() to keep the two in step.
 */
#include "core/query_switches.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

env::Lookup wcoj_set_to(std::optional<std::string> value) {
    // Holds its own copy of the value, since the parameter is gone by the time the lookup is
    // called.
    return [value](const char* name) -> env::Value {
        if (std::string_view(name) == "KORVEL_WCOJ") return value;
        return std::nullopt;
    };
}

TEST(QuerySwitches, TrimmedWordsInAnyCase) {
    struct Case {
        std::optional<std::string> value;
        bool on;
    };
    const Case cases[] = {
        {" Yes ", true},      {"TRUE", true},         {"1", true},        {"\tOn\n", true},
        {"\xe2\x80\x83yes", true},  // an em space counts as white space
        {"y", false},         {"2", false},           {"", false},        {std::nullopt, false},
        {"yes please", false}, {"\xff" "1", false},  // not valid UTF-8
    };
    for (const auto& c : cases) {
        EXPECT_EQ(query_switches::wcoj_enabled(wcoj_set_to(c.value)), c.on) << c.value.value_or("<unset>");
        EXPECT_EQ(env::trimmed_flag(c.value), c.on);
    }
    // The lookup reports every other name as unset, so this would be true only if the switch read
    // KORVEL_WCOJ.
    EXPECT_FALSE(query_switches::factorize_enabled(wcoj_set_to("1")));
}

}  // namespace
}  // namespace korvel
