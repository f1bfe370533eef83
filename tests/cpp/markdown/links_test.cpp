/*
 * Checks what a note body yields: wikilinks, embeds, Markdown links and tags, with code left out.
 * Links are compared as normalized keys, tags as they are written. The tag tests run in two steps,
 * as body_tags reads the text that walk_events returns with code blanked out. The last test fixes
 * that blanking byte by byte, since the tag scan depends on it.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "markdown/code_mask.h"
#include "markdown/links.h"

namespace korvel::testing {
namespace {

using Keys = std::vector<std::string>;

// Links and embeds are deduplicated separately, by key: "[[A]] ![[a]]" puts "a" in both lists,
// while three spellings of "Note" give one link. A lone ] or a line break inside the brackets
// voids the link. Text in an HTML block still counts, unlike text in code.
TEST(Wikilinks, Table) {
    struct Case {
        const char* body;
        Keys links;
        Keys embeds;
    } cases[] = {
        {"[[Note]] and [[note]] and [[NOTE|x]]", {"note"}, {}},
        {"![[Diagram.png]] ![[Other note#Part]]", {}, {"diagram.png", "other-note"}},
        {"[[A]] ![[a]]", {"a"}, {"a"}},
        {"[[a]b]] and [[]] and [[x\ny]]", {}, {}},
        {"[[[a]]", {"a"}, {}},
        {"```\n[[fenced]]\n```\n`[[inline]]` [[kept]]", {"kept"}, {}},
        {"    [[indented]]\n\npara [[p]]", {"p"}, {}},
        {"<div>\n[[in html]]\n</div>\n", {"in-html"}, {}},
        {"[[x|]] [[#h]] [[ | ]]", {"x"}, {}},
    };
    for (const auto& c : cases) {
        auto wl = markdown::extract_wikilinks(c.body);
        EXPECT_EQ(wl.links, c.links) << c.body;
        EXPECT_EQ(wl.embeds, c.embeds) << c.body;
    }
}

// An escaped slash or colon (%2F, %3A) does not make a path that counts, an invalid escape such as
// %zz stays as written, and a decoded byte that is not UTF-8 becomes U+FFFD. A note linked in both
// wiki and Markdown form is listed once.
TEST(MarkdownLinks, Table) {
    struct Case {
        const char* body;
        Keys links;
    } cases[] = {
        {"[x](Some%20Note.md)", {"some-note"}},
        {"[x](./folder/Some%20Note.MD#top)", {"some-note"}},
        {"[x](<Some Note.markdown>)", {"some-note"}},
        {"[x](abc://site/n.md) [x](//site/n.md) [x](tel:n.md) [x](#heading) [x](notes.txt)", {}},
        {"![i](n.md)", {}},
        {"[x](a%2Fb.md)", {}},
        {"[x](C:/x.md) [x](a%3Ab.md) [x](.md)", {}},
        {"[x][r]\n\n[r]: Ref%zz.md", {"ref%zz"}},
        {"[x](dir\\\\Back.md)", {"back"}},
        {"[[W]] [x](w.md) [y](Other.md) [[other]]", {"w", "other"}},
        {"`[x](code.md)`", {}},
        {"[x](b%FF.md)", {"b\xEF\xBF\xBD"}},
    };
    for (const auto& c : cases) EXPECT_EQ(markdown::collect_links(c.body), c.links) << c.body;
}

// A tag starts at the beginning of the text or after whitespace, Unicode spaces included, so
// "#a,#b" gives only "a". Digits alone are no tag, but "2024a" is. Tags differing in case stay
// apart.
TEST(Tags, Table) {
    struct Case {
        const char* body;
        Keys tags;
    } cases[] = {
        {"#project #Project/Alpha-1 #2024a", {"project", "Project/Alpha-1", "2024a"}},
        {"#2024 x#y (#y) # lone", {}},
        {"# Heading\n#tag. #a,#b", {"tag", "a"}},
        {"#a#b", {"a"}},
        {"#Tag #tag #Tag", {"Tag", "tag"}},
        {"x\xC2\xA0#nbsp x\xE3\x80\x80#ideo", {"nbsp", "ideo"}},
        {"#日本 #_x #-y #ab_1/2-c", {"日本", "_x", "-y", "ab_1/2-c"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(markdown::body_tags(markdown::walk_events(c.body)), c.tags) << c.body;
    }
}

TEST(Tags, CodeHoldsNoTags) {
    const char* body = "`#inline` and\n\n```\n#fenced\n```\n\n    #indented\n\n#real";
    EXPECT_EQ(markdown::body_tags(markdown::walk_events(body)), Keys{"real"});
}

TEST(WalkEvents, MasksCodeAndNothingElse) {
    // Each case: the text and the byte ranges [begin, end) that must turn into spaces.
    struct Case {
        // A std::string and not a pointer, because the case with a NUL byte must keep the code
        // span after it.
        std::string in;
        std::vector<std::pair<size_t, size_t>> masked;
    } cases[] = {
        {"ab `x [[y]]` c", {{3, 12}}},
        {"x ``a`b`` y", {{2, 9}}},
        {"` a `", {{0, 5}}},
        {"```\ncode\n```\nafter", {{0, 12}}},
        {"\t`k`", {{1, 4}}},                  // an indented code block: its range starts after the tab
        {"> a `x\n> y` b", {{4, 11}}},        // a span across a block quote's lines
        {"- q\n  r `zz` s", {{8, 12}}},
        {"a\r\nb `c` d", {{5, 8}}},
        {"a\rb `c` d", {{4, 7}}},             // a lone CR ends a line too
        {"\\`not code\\` `code`", {{13, 19}}},
        {"<a href=\"`\">x</a> `q`", {{18, 21}}},
        {"[l](`u`)", {}},
        {std::string("a\0`z`", 5), {{2, 5}}},  // a NUL byte keeps the columns after it
        {"`unclosed", {}},
        {"x ```\nno close", {}},
        {"~~~\nopen fence", {{0, 14}}},
        {"> ```\n> q\n> ```\nz", {{2, 15}}},
        {"`a` `b`\n`c`", {{0, 3}, {4, 7}, {8, 11}}},
    };
    for (const auto& c : cases) {
        std::string expected = c.in;
        // Each range is replaced by as many spaces, so the length and the later offsets hold. Line
        // breaks inside a range are blanked too: in the first fenced case, 3 + 1 + 4 + 1 + 3 = 12
        // bytes go, and the line break after the closing fence stays.
        for (auto [b, e] : c.masked) expected.replace(b, e - b, e - b, ' ');
        std::string got = markdown::walk_events(c.in);
        EXPECT_EQ(got, expected) << c.in;
    }
}

}  // namespace
}  // namespace korvel::testing
