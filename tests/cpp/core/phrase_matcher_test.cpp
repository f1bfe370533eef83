/*
 * Tests a matcher that takes a document one token at a time and records which groups of tokens
 * have occurred as unbroken runs. PhraseSet::build prepares the groups with a fallback table for
 * each, and a PhraseMatcher over that set keeps the progress as tokens are fed. A document
 * qualifies once every group has matched, in whatever order.
 */
#include "core/phrase_matcher.h"

#include <gtest/gtest.h>

namespace korvel::text {
namespace {

using Groups = std::vector<std::vector<std::string>>;

bool qualifies(const Groups& groups, const std::vector<std::vector<std::string>>& properties) {
    PhraseSet set = PhraseSet::build(groups);
    PhraseMatcher m(set);
    // One stream across the properties: the matcher is not reset between them.
    for (const auto& prop : properties) {
        for (const auto& t : prop) m.feed(t);
    }
    return m.all_matched();
}

TEST(PhraseMatcher, FailureTables) {
    PhraseSet set = PhraseSet::build({{"a", "a", "b"}, {"a", "b", "a", "b", "c"}, {}});
    // An entry is the length of the longest proper prefix of the group that also ends at that
    // token: after a, b, a, b in the second group it is 2.
    EXPECT_EQ(set.groups[0].failure, (std::vector<uint32_t>{0, 1, 0}));
    EXPECT_EQ(set.groups[1].failure, (std::vector<uint32_t>{0, 0, 1, 2, 0}));
    EXPECT_TRUE(set.groups[2].failure.empty());
}

TEST(PhraseMatcher, Cases) {
    struct Case {
        const char* what;
        Groups groups;
        std::vector<std::vector<std::string>> doc;
        bool matched;
    };
    const Case cases[] = {
        {"no groups", {}, {}, true},
        {"only empty groups, empty doc", {{}, {}}, {}, true},
        {"partial match carried over", {{"a", "a", "b"}}, {{"a", "a", "a", "b"}}, true},
        {"x y in x x y", {{"x", "y"}}, {{"x", "x", "y"}}, true},
        {"x y not in x z y", {{"x", "y"}}, {{"x", "z", "y"}}, false},
        {"across properties", {{"end", "start"}}, {{"the", "end"}, {"start", "here"}}, true},
        {"groups in any order", {{"c", "d"}, {"a", "b"}}, {{"a", "b", "c", "d"}}, true},
        {"overlapping groups", {{"a", "b"}, {"b", "c"}}, {{"a", "b", "c"}}, true},
        {"one group missing", {{"a"}, {"z"}}, {{"a", "b"}}, false},
        {"exact bytes", {{"Cat"}}, {{"cat"}}, false},
        {"repeat after a match", {{"a", "b"}}, {{"a", "b", "x", "a"}}, true},
        {"abab c", {{"a", "b", "a", "b", "c"}}, {{"a", "b", "a", "b", "a", "b", "c"}}, true},
    };
    // In the last row, four tokens match before an a arrives where c is due; falling back to
    // length 2 keeps the a b just read, so the run still completes.
    for (const Case& c : cases) EXPECT_EQ(qualifies(c.groups, c.doc), c.matched) << c.what;
}

TEST(PhraseMatcher, MatchedFlagsPerGroup) {
    PhraseSet set = PhraseSet::build({{"a"}, {}, {"q"}});
    PhraseMatcher m(set);
    EXPECT_EQ(m.matched(), (std::vector<bool>{false, true, false}));
    m.feed("a");
    EXPECT_EQ(m.matched(), (std::vector<bool>{true, true, false}));
    EXPECT_FALSE(m.all_matched());
}

}  // namespace
}  // namespace korvel::text
