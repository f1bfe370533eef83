#include "query/parser/location.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvel::cypher {
namespace {

struct LocationCase {
    std::string text;
    Span span;
    std::string want;
};

TEST(DescribeLocation, LineColumnTextAndCaret) {
    const std::string long_line = "RETURN " + std::string(200, 'a') + " + bad";
    const std::vector<LocationCase> cases = {
        {"MATCH (n:Person foo) RETURN n", {16, 19},
         "line 1, column 17, near `foo`:\n  MATCH (n:Person foo) RETURN n\n                  ^^^"},
        // The line of the span alone is shown; the caret counts characters, not bytes.
        {"MATCH (n)\nWHERE n.名前 = 1 AND\nRETURN n", {33, 39},
         "line 3, column 1, near `RETURN`:\n  RETURN n\n  ^^^^^^"},
        {"MATCH (n)\nWHERE n.名前 = ! 1", {27, 28},
         "line 2, column 14, near `!`:\n  WHERE n.名前 = ! 1\n               ^"},
        // Tabs stay tabs so the caret lines up; a CR before the newline is not shown.
        {"RETURN\t1,\r\n\tx!", {13, 14}, "line 2, column 3, near `!`:\n  \tx!\n  \t ^"},
        // The end of the query, and spans past it, point after the last character.
        {"RETURN", {6, 6}, "line 1, column 7, at the end of the query:\n  RETURN\n        ^"},
        {"RETURN", {40, 90}, "line 1, column 7, at the end of the query:\n  RETURN\n        ^"},
        {"", {0, 0}, "line 1, column 1, at the end of the query:\n  \n  ^"},
        // A span over several lines is underlined to the end of its first line, and its text is
        // shown on one line, cut short when long.
        {"RETURN [1,\n2]", {7, 13}, "line 1, column 8, near `[1, 2]`:\n  RETURN [1,\n         ^^^"},
        {"RETURN '" + std::string(60, 'x') + "'", {7, 69},
         "line 1, column 8, near `'" + std::string(39, 'x') + "...`:\n  RETURN '" + std::string(60, 'x') +
             "'\n         " + std::string(62, '^')},
        // A long line is shown as a window around the span.
        {long_line, {210, 213},
         "line 1, column 211, near `bad`:\n  ..." + long_line.substr(170, 43) + "\n     " +
             std::string(40, ' ') + "^^^"},
        // Control characters and bytes that are not UTF-8 cannot move the caret.
        {std::string("RETURN \x01\xff x"), {10, 11}, "line 1, column 11, near `x`:\n  RETURN ?? x\n            ^"},
    };
    for (const auto& c : cases) EXPECT_EQ(describe_location(c.text, c.span), c.want) << c.text;
}

}  // namespace
}  // namespace korvel::cypher
