/*
 * Covers the parsing of environment values and the choice among several variable names. One
 * integer parser explains each refusal with a text, the other hides it behind a default. The
 * precedence rules run against a map-backed lookup, so they do not depend on the real environment;
 * only the last test changes a process variable, and it leaves that unset.
 */
#include "core/env.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>

namespace korvel::env {
namespace {

// Maps a table's nullptr to an absent value and keeps "" as a present, empty one. The view points
// into the literal without copying it.
std::optional<std::string_view> view(const char* v) {
    return v ? std::optional<std::string_view>(v) : std::nullopt;
}

TEST(EnvExactInteger, ValueOrStandardParseText) {
    struct Case {
        const char* text;
        std::optional<uint64_t> value;
        const char* error;
    };
    // One leading plus is accepted, while spaces, units and digit separators are not. UINT64_MAX
    // still fits and one more is too large. A sign without digits counts as an invalid digit, not
    // as an empty string.
    for (const Case& c : {Case{"0", 0, nullptr}, Case{"+1048576", 1048576, nullptr},
                          Case{"18446744073709551615", UINT64_MAX, nullptr},
                          Case{"18446744073709551616", {}, "number too large to fit in target type"},
                          Case{"", {}, "cannot parse integer from empty string"},
                          Case{"+", {}, "invalid digit found in string"},
                          Case{"-", {}, "invalid digit found in string"},
                          Case{"-5", {}, "invalid digit found in string"},
                          Case{" 5", {}, "invalid digit found in string"},
                          Case{"5MiB", {}, "invalid digit found in string"},
                          Case{"1_000", {}, "invalid digit found in string"}}) {
        auto r = parse_exact_u64(c.text);
        // This tests presence, not the number, so the row expecting 0 still takes the success
        // branch.
        if (c.value) {
            ASSERT_TRUE(r.ok()) << c.text;
            EXPECT_EQ(*r, *c.value);
        } else {
            ASSERT_FALSE(r.ok()) << c.text;
            EXPECT_EQ(r.error(), c.error) << c.text;
        }
    }
}

// The bound is inclusive: 65535 passes and 65536 is refused. Text that is no number keeps its own
// error whatever the bound.
TEST(EnvExactInteger, BoundedByTheTargetWidth) {
    EXPECT_EQ(*parse_exact_u64("65535", 65535), 65535u);
    EXPECT_EQ(parse_exact_u64("65536", 65535).error(), "number too large to fit in target type");
    EXPECT_EQ(parse_exact_u64("x", 65535).error(), "invalid digit found in string");
}

TEST(EnvTrimmed, UnicodeSpaceAtBothEnds) {
    struct Case {
        std::string text;
        std::string want;
    };
    // The literals are split because a hex escape takes in each hex digit that follows: "\xA07"
    // would be one escape, not a space and a 7. Spaces inside the text stay, and multi-byte
    // characters are kept whole.
    const Case cases[] = {
        {"", ""},
        {"  42\t\n", "42"},
        {"\xC2\xA0" "7" "\xE3\x80\x80", "7"},         // no-break space, ideographic space
        {"\xE2\x80\x8A" "a b" "\xE2\x80\xA8", "a b"},  // hair space, line separator
        {"\xE2\x80\x8B" "1", "\xE2\x80\x8B" "1"},      // zero width space is no space
        {" \xC3\xA9 ", "\xC3\xA9"},
        {"\x0B\x0C\r", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(trim_unicode_space(c.text), c.want) << c.text;
}

TEST(EnvIntegerOrDefault, GarbageGivesTheDefault) {
    struct Case {
        const char* text;  // nullptr: unset
        uint64_t want;
    };
    // Nothing is trimmed here, so " 5" and "5 " both give the default. A number that is too large
    // also gives the default instead of being clamped, while "0" is a real value and is kept.
    const Case cases[] = {
        {nullptr, 7}, {"", 7},      {"0", 0},    {"+5", 5},  {" 5", 7},
        {"5 ", 7},    {"-1", 7},    {"+", 7},    {"++5", 7}, {"5x", 7},
        {"18446744073709551615", UINT64_MAX},    {"18446744073709551616", 7},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(u64_or(view(c.text), 7), c.want) << (c.text ? c.text : "<unset>");
    }
}

TEST(EnvFlagAndSwitch, WhichTextsTurnThemOn) {
    struct Case {
        const char* text;  // nullptr: unset
        bool flag;
        bool switch_on;
    };
    // The flag takes 1, true, yes and on, with the letter case ignored in the rows shown; the
    // switch takes exactly "1". Other texts, surrounding spaces included, mean off and are not
    // errors.
    const Case cases[] = {
        {nullptr, false, false}, {"", false, false},     {"1", true, true},
        {"true", true, false},   {"TRUE", true, false},  {"Yes", true, false},
        {"on", true, false},     {"ON", true, false},    {" 1", false, false},
        {"1 ", false, false},    {"01", false, false},   {"2", false, false},
        {"0", false, false},     {"false", false, false}, {"y", false, false},
    };
    for (const Case& c : cases) {
        const char* shown = c.text ? c.text : "<unset>";
        EXPECT_EQ(flag(view(c.text)), c.flag) << shown;
        EXPECT_EQ(switch_on(view(c.text)), c.switch_on) << shown;
    }
}

TEST(EnvFirstOf, SetAgainstNonEmpty) {
    const std::map<std::string, std::string> vars = {{"A", ""}, {"B", "b"}, {"C", "c"}};
    // A is present but empty, while X and Y are absent; the two functions under test differ on
    // just that distinction.
    Lookup fake = [&](const char* name) -> Value {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
    struct Case {
        std::initializer_list<const char*> names;
        Value set;
        Value non_empty;
    };
    // The order of the names decides, not the order in the map: X, C, B gives "c" although B is
    // set too. For A, B the first function stops at the empty A, while the second goes on to "b".
    const Case cases[] = {
        {{"A", "B"}, "", "b"},
        {{"B", "A"}, "b", "b"},
        {{"X", "C", "B"}, "c", "c"},
        {{"X", "A"}, "", std::nullopt},
        {{"X", "Y"}, std::nullopt, std::nullopt},
        {{}, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(first_set(c.names, fake), c.set);
        EXPECT_EQ(first_non_empty(c.names, fake), c.non_empty);
    }
}

TEST(EnvProcess, ReadsAtEachCall) {
    // The variable is unset first, so a value inherited from the shell cannot matter. It then
    // changes between calls, which would expose a lookup that kept a snapshot of the environment.
    const char* name = "KORVEL_ENV_TEST_VARIABLE";
    ::unsetenv(name);
    EXPECT_EQ(get(name), std::nullopt);
    EXPECT_EQ(process()(name), std::nullopt);
    ::setenv(name, "", 1);
    EXPECT_EQ(get(name), "");
    EXPECT_EQ(first_non_empty({name}), std::nullopt);
    ::setenv(name, "x", 1);
    EXPECT_EQ(process()(name), "x");
    EXPECT_EQ(first_set({name}), "x");
    ::unsetenv(name);
}

}  // namespace
}  // namespace korvel::env
