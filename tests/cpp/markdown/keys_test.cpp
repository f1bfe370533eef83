/*
 * Pins how names and link targets become normalized keys, and how keys and tags become node ids.
 * The link tests expect the same normal form as plain names, so a target may differ from a note's
 * name in case and spacing. The id test computes its digests directly from blake3, which fixes the
 * exact bytes that are hashed.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/blake3.h"
#include "markdown/keys.h"

namespace korvel::testing {
namespace {

using markdown::normalize_key;
using markdown::split_wikilink_target;

TEST(NormalizeKey, Table) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"  My Note_Title  ", "my-note-title"},
        {"A -- B", "a-b"},
        {"-x-", "x"},
        {"___", ""},
        {"", ""},
        {"a/b.c#d!", "a/b.c#d!"},
        {"  Straße  Über  ", "straße-über"},
        {"ΟΔΟΣ", "οδοσ"},                       // capital sigma always lowers to σ
        {"İstanbul", "i\xCC\x87stanbul"},      // dotted capital I: i plus combining dot
        {"a\xC2\xA0\xE3\x80\x80" "b", "a-b"},  // no-break and ideographic spaces separate
        {"\xE2\x80\x83x\xE2\x80\x83", "x"},    // em spaces are trimmed
        {"Tab\tand\nline", "tab-and-line"},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_key(c.in), c.out) << c.in;
}

// Alias, heading and folders are dropped and the rest is normalized: "Projects/My Plan#Goals|the
// plan" leaves "My Plan", then "my-plan". A target whose key would be empty gives nullopt, not an
// empty key.
TEST(SplitWikilinkTarget, Table) {
    struct Case {
        const char* in;
        std::optional<std::string> out;
    } cases[] = {
        {"Projects/My Plan#Goals|the plan", "my-plan"},
        {"image.png", "image.png"},
        {"Note|", "note"},
        {"|alias only", std::nullopt},
        {"#heading only", std::nullopt},
        {"  ", std::nullopt},
        {"folder/", std::nullopt},
        {"a/b/ C ", "c"},
        {"___", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(split_wikilink_target(c.in), c.out) << c.in;
}

TEST(FrontMatterWikilink, OnlyAWholeLinkCounts) {
    std::unordered_set<std::string> seen;
    std::vector<std::string> list;
    for (const char* v : {"[[Other Note]]", "  [[other note|x]] ", "![[Embed]]", "[[a]] and [[b]]",
                          "[[x\ny]]", "text [[c]]", "[[]]", "[[D#h]]"}) {
        // Both containers carry over between calls, so the list collects the accepted keys in call
        // order.
        markdown::front_matter_wikilink(v, seen, list);
    }
    EXPECT_EQ(list, (std::vector<std::string>{"other-note", "d"}));
}

TEST(Ids, KeyAndTagIdsComeFromTheirOwnDigests) {
    auto first16 = [](const blake3::Digest& d) {
        NodeId id;
        std::copy(d.begin(), d.begin() + 16, id.bytes.begin());
        return id;
    };
    EXPECT_EQ(markdown::key_id(""), first16(blake3::hash("")));
    EXPECT_EQ(markdown::key_id("plan"), first16(blake3::hash("plan")));
    // The length 9 is needed because the literal holds NUL bytes: 1 + 3 + 1 + 4. Without it the
    // string would end at the first NUL.
    EXPECT_EQ(markdown::tag_id("plan"), first16(blake3::hash(std::string("\0tag\0plan", 9))));
    EXPECT_NE(markdown::key_id("plan"), markdown::tag_id("plan"));
}

}  // namespace
}  // namespace korvel::testing
