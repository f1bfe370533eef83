/*
 * Runs the tokenizer over small texts and checks the kind, payload and byte span of the tokens,
 * the diagnostics for malformed input and the lifetime of payloads. The main table turns each
 * payload into a string so that numbers and names can be compared alike; in the error table a
 * single bad token fails the whole text. Spans count bytes and not characters: `é` takes two and
 * `中` three, which matters when a case is added.
 */
#include "query/parser/lexer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace korvel::cypher {
namespace {

using K = TokenKind;

// A token written compactly: kind, payload as text ("" when none), span.
struct Tok {
    K kind;
    // A value with an embedded NUL needs std::string's length argument, as the escape row does
    // with 7; built from the bare literal it would end at the NUL.
    std::string value;
    uint64_t s, e;
};

// Numbers are rendered from their parsed value, not from their spelling, so `2E-1` and `.5` are
// compared as numbers. Tokens without a payload are expected to give an empty text.
std::string payload(const Token& t) {
    if (auto* i = std::get_if<int64_t>(&t.value)) return std::to_string(*i);
    if (auto* d = std::get_if<double>(&t.value)) {
        char buf[64];
        // Seventeen significant digits tell any two doubles apart, which is why the table expects
        // 0.20000000000000001 for `2E-1`. The longest such output fits easily into 64 bytes.
        std::snprintf(buf, sizeof buf, "%.17g", *d);
        return buf;
    }
    return t.text();
}

TEST(CypherLexer, TokenTable) {
    struct Case {
        std::string in;
        std::vector<Tok> out;
    } cases[] = {
        {"", {}},
        {"  \t\r\n // only a comment", {}},
        {"/* block */ /*/ still open */", {}},
        {"MATCH match Match", {{K::Match, "", 0, 5}, {K::Match, "", 6, 11}, {K::Match, "", 12, 17}}},
        {"`match`", {{K::BacktickIdentifier, "match", 0, 7}}},
        {"ascending DESCENDING asc",
         {{K::Asc, "", 0, 9}, {K::Desc, "", 10, 20}, {K::Asc, "", 21, 24}}},
        {"true False NULL", {{K::True, "", 0, 4}, {K::False, "", 5, 10}, {K::Null, "", 11, 15}}},
        // Names of length 1, 7 and more than 10 are never keywords.
        {"a foreach optional_x", {{K::Identifier, "a", 0, 1}, {K::Identifier, "foreach", 2, 9},
                                  {K::Identifier, "optional_x", 10, 20}}},
        {"n.name", {{K::Identifier, "n", 0, 1}, {K::Dot, "", 1, 2}, {K::Identifier, "name", 2, 6}}},
        {"1..3", {{K::Integer, "1", 0, 1}, {K::DotDot, "", 1, 3}, {K::Integer, "3", 3, 4}}},
        {".5", {{K::Float, "0.5", 0, 2}}},
        {"1.5.3", {{K::Float, "1.5", 0, 3}, {K::Float, "0.29999999999999999", 3, 5}}},
        {"1.", {{K::Integer, "1", 0, 1}, {K::Dot, "", 1, 2}}},
        {"1.e5", {{K::Integer, "1", 0, 1}, {K::Dot, "", 1, 2}, {K::Identifier, "e5", 2, 4}}},
        {"1e5 2E-1 3e+2", {{K::Float, "100000", 0, 3}, {K::Float, "0.20000000000000001", 4, 8},
                           {K::Float, "300", 9, 13}}},
        {"1e-400", {{K::Float, "0", 0, 6}}},
        {"2x", {{K::Integer, "2", 0, 1}, {K::Identifier, "x", 1, 2}}},
        {"9223372036854775807", {{K::Integer, "9223372036854775807", 0, 19}}},
        {"a-->b", {{K::Identifier, "a", 0, 1}, {K::Minus, "", 1, 2}, {K::Arrow, "", 2, 4},
                   {K::Identifier, "b", 4, 5}}},
        {"(a)<--(b)", {{K::LParen, "", 0, 1}, {K::Identifier, "a", 1, 2}, {K::RParen, "", 2, 3},
                       {K::LeftArrow, "", 3, 5}, {K::Minus, "", 5, 6}, {K::LParen, "", 6, 7},
                       {K::Identifier, "b", 7, 8}, {K::RParen, "", 8, 9}}},
        {"x<-1", {{K::Identifier, "x", 0, 1}, {K::LeftArrow, "", 1, 3}, {K::Integer, "1", 3, 4}}},
        {"<= >= <> =~ :: : = < >",
         {{K::Le, "", 0, 2}, {K::Ge, "", 3, 5}, {K::NotEq, "", 6, 8}, {K::RegexMatch, "", 9, 11},
          {K::DoubleColon, "", 12, 14}, {K::Colon, "", 15, 16}, {K::Eq, "", 17, 18},
          {K::Lt, "", 19, 20}, {K::Gt, "", 21, 22}}},
        {"+*/%^,;|()[]{}", {{K::Plus, "", 0, 1}, {K::Star, "", 1, 2}, {K::Slash, "", 2, 3},
                            {K::Percent, "", 3, 4}, {K::Caret, "", 4, 5}, {K::Comma, "", 5, 6},
                            {K::Semicolon, "", 6, 7}, {K::Pipe, "", 7, 8}, {K::LParen, "", 8, 9},
                            {K::RParen, "", 9, 10}, {K::LBracket, "", 10, 11},
                            {K::RBracket, "", 11, 12}, {K::LBrace, "", 12, 13},
                            {K::RBrace, "", 13, 14}}},
        {"'it\\'s' \"it's\"", {{K::String, "it's", 0, 7}, {K::String, "it's", 8, 14}}},
        {"'\\\\\\`\\\"\\0\\n\\r\\t'", {{K::String, std::string("\\`\"\0\n\r\t", 7), 0, 16}}},
        {"'é\n中'", {{K::String, "é\n中", 0, 8}}},
        {"`a``b`", {{K::BacktickIdentifier, "a`b", 0, 6}}},
        {"`é x`", {{K::BacktickIdentifier, "é x", 0, 6}}},
        {"$1 $p_2", {{K::Parameter, "1", 0, 2}, {K::Parameter, "p_2", 3, 7}}},
        {"a // c\nb", {{K::Identifier, "a", 0, 1}, {K::Identifier, "b", 7, 8}}},
    };
    for (const auto& c : cases) {
        auto r = lexer::tokenize(c.in);
        ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().render();
        // The sizes have to agree before the loop, which indexes the actual tokens by the expected
        // count.
        ASSERT_EQ(r->size(), c.out.size()) << c.in;
        for (size_t i = 0; i < c.out.size(); ++i) {
            const Token& t = (*r)[i];
            EXPECT_EQ(t.kind, c.out[i].kind) << c.in << " token " << i;
            EXPECT_EQ(payload(t), c.out[i].value) << c.in << " token " << i;
            EXPECT_EQ(t.span, (Span{c.out[i].s, c.out[i].e})) << c.in << " token " << i;
        }
    }
}

// An unclosed literal or comment is marked from its opening character to the end of the text. A
// bad character is marked by one byte even if it is wider: `é` at 2 gives 2 to 3. In `1else` the
// `e` is taken for an exponent, hence the error over `1e`. The largest int64 is accepted in the
// token table and one more is refused here; likewise `1e-400` rounds to zero there, while `1e400`
// is an error.
TEST(CypherLexer, ErrorTable) {
    struct Case {
        std::string in;
        DiagnosticCode code;
        std::string message;
        uint64_t s, e;
    } cases[] = {
        {"/* open", DiagnosticCode::UnexpectedEof, "unterminated block comment", 0, 7},
        {"a /*/", DiagnosticCode::UnexpectedEof, "unterminated block comment", 2, 5},
        {"a != b", DiagnosticCode::UnexpectedToken, "unexpected character `!`", 2, 3},
        {"x é", DiagnosticCode::UnexpectedToken, "unexpected character `é`", 2, 3},
        {"x \x01", DiagnosticCode::UnexpectedToken, "unexpected character `\x01`", 2, 3},
        {"x \xff", DiagnosticCode::UnexpectedToken, "unexpected character `\uFFFD`", 2, 3},
        {"&", DiagnosticCode::UnexpectedToken, "unexpected character `&`", 0, 1},
        {"'abc", DiagnosticCode::UnterminatedString, "string literal is not closed", 0, 4},
        {"x 'ab\\", DiagnosticCode::UnterminatedString, "string literal is not closed", 2, 6},
        {"'a\\u0041'", DiagnosticCode::InvalidEscape, "unknown escape `\\u`", 2, 4},
        {"'\\q'", DiagnosticCode::InvalidEscape, "unknown escape `\\q`", 1, 3},
        {"'a\xc3'", DiagnosticCode::UnexpectedToken, "invalid UTF-8 inside string literal", 2, 3},
        {"'\xed\xa0\x80'", DiagnosticCode::UnexpectedToken, "invalid UTF-8 inside string literal",
         1, 2},
        {"`ab", DiagnosticCode::UnterminatedString, "backtick-quoted identifier is not closed",
         0, 3},
        {"`a\x80`", DiagnosticCode::UnexpectedToken, "invalid UTF-8 inside identifier", 2, 3},
        {"x ``", DiagnosticCode::UnexpectedToken, "empty backtick identifier", 2, 4},
        {"$", DiagnosticCode::UnexpectedToken, "empty parameter name after `$`", 0, 1},
        {"$ x", DiagnosticCode::UnexpectedToken, "empty parameter name after `$`", 0, 1},
        {"$`p`", DiagnosticCode::UnexpectedToken, "empty parameter name after `$`", 0, 1},
        {"1e", DiagnosticCode::InvalidNumber, "exponent has no digits", 0, 2},
        {"x 1e+", DiagnosticCode::InvalidNumber, "exponent has no digits", 2, 5},
        {"1else", DiagnosticCode::InvalidNumber, "exponent has no digits", 0, 2},
        {"9223372036854775808", DiagnosticCode::InvalidNumber,
         "`9223372036854775808` overflows i64 or is not an integer", 0, 19},
        // An infinity would print as `inf`, a variable.
        {"1e400", DiagnosticCode::InvalidNumber, "`1e400` is out of range for a float", 0, 5},
        {"x 1.5e309", DiagnosticCode::InvalidNumber, "`1.5e309` is out of range for a float", 2, 9},
    };
    for (const auto& c : cases) {
        auto r = lexer::tokenize(c.in);
        ASSERT_FALSE(r.ok()) << c.in;
        const Diagnostic& d = r.error();
        EXPECT_EQ(d.code, c.code) << c.in;
        EXPECT_EQ(d.message, c.message) << c.in;
        EXPECT_EQ(d.span, (Span{c.s, c.e})) << c.in;
        // None of these diagnostics carries a note, in contrast to several of the parser's.
        EXPECT_FALSE(d.note.has_value()) << c.in;
    }
    // `1 else` is a number and a keyword, not a broken exponent.
    auto ok = lexer::tokenize("1 else");
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ((*ok)[1].kind, K::Else);
}

TEST(CypherLexer, RenderedDiagnosticAndKindNames) {
    auto r = lexer::tokenize("RETURN a != b");
    ASSERT_FALSE(r.ok());
    // The rendered form shows the span as a half-open range: the `!` is the tenth byte, so it
    // prints as 9 to 10.
    EXPECT_EQ(r.error().render(),
              "Cypher parse error [UnexpectedToken]: unexpected character `!` at [9..10)");
    EXPECT_STREQ(token_kind_name(K::Integer), "integer literal");
    // Quoted and bare identifiers share one display name, so a message built from it cannot tell
    // them apart.
    EXPECT_STREQ(token_kind_name(K::BacktickIdentifier), "identifier");
    EXPECT_STREQ(token_kind_name(K::Asc), "ASC");
    EXPECT_STREQ(token_kind_name(K::End), "END");
    EXPECT_STREQ(token_kind_name(K::DotDot), "..");
    // The numeric values are pinned as well. Adding or moving an implicitly numbered enumerator
    // ahead of these two shifts them and fails the test.
    EXPECT_EQ(static_cast<int>(K::DotDot), 73);
    EXPECT_EQ(static_cast<int>(K::End), 45);
}

// The position must be the first byte of a sequence; one equal to the length is allowed and gives
// no character. An overlong form is refused although its bits would decode: `\xc0\xaf` would
// otherwise be a second spelling of `/`. In the last row the four bytes contribute 0, 0x1F, 0x18
// and 0, and 0x1F000 plus 0x600 makes U+1F600.
TEST(CypherLexer, CharAtRejectsMalformedSequences) {
    struct Case {
        std::string text;
        size_t pos;
        std::optional<char32_t> want;
    } cases[] = {
        {"a", 0, U'a'},     {"a", 1, std::nullopt},      {"é", 0, U'é'},
        {"é", 1, std::nullopt},  // continuation byte
        {"\xe4\xb8", 0, std::nullopt},   // runs past the end
        {"\xc0\xaf", 0, std::nullopt},   // overlong
        {"\xed\xa0\x80", 0, std::nullopt},  // surrogate
        {"\xf4\x90\x80\x80", 0, std::nullopt},  // past U+10FFFF
        {"\xf0\x9f\x98\x80", 0, U'\U0001F600'},
    };
    for (const auto& c : cases) EXPECT_EQ(lexer::char_at(c.text, c.pos), c.want) << c.text;
}

TEST(CypherLexer, PayloadsOutliveTheCallersText) {
    // Several unescaped payloads share one buffer: each must keep its own bytes.
    std::string text = "n $p 'a\\'b' 'plain' `x``y` \"c\\td\" `q`";
    auto r = lexer::tokenize(text);
    ASSERT_TRUE(r.ok()) << r.error().render();
    // Overwrite and free the caller's buffer, then move the list: the texts must not change.
    std::fill(text.begin(), text.end(), '#');
    // Overwriting first matters: freed memory often keeps its old bytes, so a payload still
    // pointing there might look right. After the fill it would read as `#`.
    text = std::string();
    // Moving catches payloads that point into storage living inside the list object itself, such
    // as a short string's inline buffer, whose address changes with the move.
    lexer::TokenList moved = std::move(*r);
    const std::vector<std::pair<K, std::string>> want = {
        {K::Identifier, "n"},          {K::Parameter, "p"}, {K::String, "a'b"},
        {K::String, "plain"},          {K::BacktickIdentifier, "x`y"},
        {K::String, "c\td"},          {K::BacktickIdentifier, "q"},
    };
    ASSERT_EQ(moved.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(moved[i].kind, want[i].first) << i;
        EXPECT_EQ(moved[i].text(), want[i].second) << i;
    }
}

}  // namespace
}  // namespace korvel::cypher
