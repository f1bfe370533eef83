// The Markdown scan parses a large text a piece at a time; its answer must be the one parse of
// the whole text gives, whatever the text. And a parse that runs out of memory throws, with
// every block of the parser freed.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "markdown/code_mask.h"

namespace korvel::testing {
namespace {

using namespace std::string_literals;

// Pieces of Markdown whose block structure spans lines, interrupts, or continues lazily.
const std::vector<std::string> kSnippets = {
    "plain text with `code` and [a](Note%20A.md) and [[wiki]]",
    "# Heading `x`", "Setext\n===", "Setext two\n---", "***", "- - -",
    "- item `one`\n- item [b](b.md)\n  - nested ``two ` ticks``\n- [ ] task",
    "1. first\n2. second\n\n3. loose `c`", "2) other\n3) delim", "* star\n+ plus\n- minus",
    "-\n  empty start", "- a\n\n      indented code in item\n- b",
    "```\nfenced [x](in-code.md)\n\n\nstill code\n```", "~~~ info\ncode\n~~~~",
    "```\nunclosed fence [y](y.md)", "    indented code\n\n    more `code`",
    "> quote `q`\nlazy [l](l.md)\n> - list in quote\n>\n> ```\n> code\n> ```",
    "<div>\nhtml [h](h.md)\n\n</div>", "<!--\ncomment\n\n`not code`\n-->", "<script>\nx\n\ny\n</script>",
    "<del>inline html</del> `z`", "<https://auto.link/x.md> <mail@x.org>", "![img](i.md) [t](<a b.md> \"title\")",
    "para\n    continuation not code", "a `span\nacross lines` b", "``` `` ```", "tab\tseparated\t`c`",
    "\t- tab indented item", "text with \xEF\xBB\xBF mark", "\xEF\xBB\xBF" "bom line", "nul \0 byte `x`"s,
    "line\r\nwith crlf `y`\r\n- item\r\n", "cr only\rline `z`\r", "\\`escaped` backtick`", "| a | b |\n|---|---|",
    "> > nested `n`\n> > - item [q](q.md)\n> lazy", "- item\n  ```\n  fenced in item\n\n  still\n  ```\nafter",
    "   - three spaces\n    continuation `c`", "10. ten\n11. eleven", "- a\nlazy `x` line", "<pre>\ncode\n\n</pre>",
    "<?php `x` ?>", "<!DOCTYPE html>", "<![CDATA[\n`x`\n]]>", "text\n<div>interrupting `y`</div>",
    "[x](a.md)[y](b.md)`c`[z](c.md)", "````\n```\nnested fence\n````", "`` a ` b ``", "```",
    "- ```\n  in item\n- next", "> ```\n> quoted fence\n\nout", "  ~~~\n  indented fence\n  ~~~",
};

std::string random_document(std::mt19937& rng, bool references) {
    const char* joins[] = {"\n", "\n\n", "\n\n\n", "\r\n", "\r\n\r\n", "", " "};
    std::string doc;
    const size_t n = 1 + rng() % 40;
    for (size_t i = 0; i < n; ++i) {
        doc += kSnippets[rng() % kSnippets.size()];
        doc += joins[rng() % std::size(joins)];
    }
    if (references) doc += "\n[ref]: far.md\n[use][ref]\n";
    return doc;
}

TEST(MarkdownScan, PiecesGiveTheAnswerOfTheWholeText) {
    std::mt19937 rng(5);
    for (int round = 0; round < 3000; ++round) {
        const std::string doc = random_document(rng, round % 50 == 0);
        const markdown::MarkdownScan whole = markdown::scan_markdown(doc, SIZE_MAX);
        for (size_t piece : {size_t{1}, size_t{17}, size_t{200}}) {
            const markdown::MarkdownScan pieces = markdown::scan_markdown(doc, piece);
            ASSERT_EQ(pieces.masked, whole.masked) << piece << ": " << ::testing::PrintToString(doc);
            ASSERT_EQ(pieces.link_destinations, whole.link_destinations)
                << piece << ": " << ::testing::PrintToString(doc);
        }
    }
}

// One paragraph cannot be cut into pieces, and each emphasis is two parser nodes: far more
// than the parse may take. It throws, and the parser's blocks are all freed (the leak checker
// of the sanitizer build sees to that); the next parse works as before.
TEST(MarkdownScan, AParseOverItsBudgetThrowsAndFreesEverything) {
    std::string heavy;
    for (int i = 0; i < (1 << 19); ++i) heavy += "*a* ";
    try {
        (void)markdown::scan_markdown(heavy);
        FAIL() << "the parse stayed within its budget";
    } catch (const markdown::ParseMemoryError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "it needs more than " + std::to_string(markdown::parse_budget(heavy.size())) +
                      " bytes of memory to parse");
    }
    EXPECT_EQ(markdown::scan_markdown("a `b` [c](d.md)").link_destinations,
              std::vector<std::string>{"d.md"});
}

}  // namespace
}  // namespace korvel::testing
