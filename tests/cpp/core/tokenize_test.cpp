#include "core/tokenize.h"

#include <gtest/gtest.h>

namespace korvel::text {
namespace {

using Tokens = std::vector<std::string>;

TEST(Tokenize, WordsAreLowerCasedRunsOfWordCharacters) {
    struct Case {
        const char* text;
        Tokens tokens;
    };
    const Case cases[] = {
        {"", {}},
        {"  ,.!  ", {}},
        {"-- !!", {}},
        {"Hello, World!", {"hello", "world"}},
        {"the the THE", {"the", "the", "the"}},
        {"a b a", {"a", "b", "a"}},
        {"don't", {"don", "t"}},
        {"foo_bar-baz", {"foo", "bar", "baz"}},
        {"3.14", {"3", "14"}},
        {"A+B", {"a", "b"}},
        {"now42 x2y", {"now42", "x2y"}},
        {"CAFÉ Café", {"café", "café"}},
        {"Straße", {"straße"}},
        {"\u0130", {"i\u0307"}},                      // the full lower-case mapping
        {"\u039F\u0394\u039F\u03A3", {"\u03BF\u03B4\u03BF\u03C3"}},  // no final-sigma context
        {"x\u00B2", {"x\u00B2"}},                     // U+00B2 is a number
        {"\u00AA", {"\u00AA"}},                       // Alphabetic from U+00AA
        {"a\u00A9b", {"a", "b"}},                     // © separates
        {"a\u00B5b", {"a\u00B5b"}},                   // µ is Alphabetic
        {"\u0915\u093E\u0930", {"\u0915\u093E\u0930"}},  // a vowel sign is Alphabetic, not L*
        {"\u0663\u0664 \u00BD", {"\u0663\u0664", "\u00BD"}},  // digits and numbers of any script
        {"\uFF21\uFF22", {"\uFF41\uFF42"}},           // full-width stays full-width
        {"東京都", {"東京", "京都"}},
        {"東", {"東"}},
        {"私はカタカナ", {"私は", "はカ", "カタ", "タカ", "カナ"}},
        {"한국어", {"한국", "국어"}},
        {"abc東京都def", {"abc", "東京", "京都", "def"}},
        {"abc東京def 日", {"abc", "東京", "def", "日"}},
        {"a東b", {"a", "東", "b"}},
        {"東 京", {"東", "京"}},
        {"\u1100\u1161\u1100", {"\u1100\u1161\u1100"}},  // Hangul Jamo are not CJK
        {"\uFF76\uFF77", {"\uFF76\uFF77"}},           // nor are half-width Katakana
        {"\u4E00\U00020000", {"\u4E00\U00020000"}},   // Extension B joins the bigram
        {"\U0002A6DF\U0002A700", {"\U0002A6DF", "\U0002A700"}},  // Extension C is not CJK
        {"\u3001東", {"東"}},                          // CJK punctuation separates
        {"東京都に住む", {"東京", "京都", "都に", "に住", "住む"}},  // a query for 京都 finds it, 東 does not
    };
    for (const Case& c : cases) EXPECT_EQ(tokenize(c.text), c.tokens) << c.text;
}

TEST(Tokenize, ClassesAtTheFixedThresholds) {
    EXPECT_FALSE(is_cjk(0x303F));
    EXPECT_TRUE(is_cjk(0x3040));
    EXPECT_TRUE(is_cjk(0xD7AF));
    EXPECT_FALSE(is_cjk(0xD7B0));
    EXPECT_FALSE(is_cjk(0x1100));
    EXPECT_FALSE(is_cjk(0xFF76));
    EXPECT_TRUE(is_cjk(0x2A6DF));
    EXPECT_FALSE(is_cjk(0x2A6E0));
    // Latin-1 below U+00AA: only ASCII letters and digits are word characters.
    for (char32_t cp = 0x80; cp < 0xAA; ++cp) {
        std::string s;
        push_chars_utf8(s, std::u32string_view(&cp, 1));
        EXPECT_TRUE(tokenize("a" + s + "b").size() == 2) << static_cast<uint32_t>(cp);
    }
}

TEST(Tokenize, MalformedBytesSeparateWords) {
    EXPECT_EQ(tokenize(std::string("ab\xc3") + "cd\xff" + "e"), (Tokens{"ab", "cd", "e"}));
    EXPECT_EQ(tokenize(std::string("a\xaa" "b")), (Tokens{"a", "b"}));  // not U+00AA
}

TEST(Tokenize, EmitRunTokensReusesScratch) {
    std::string scratch = "left over";
    Tokens out;
    emit_run_tokens("ÀB", false, scratch, out);
    emit_run_tokens("東京都", true, scratch, out);
    emit_run_tokens("東", true, scratch, out);
    EXPECT_EQ(out, (Tokens{"àb", "東京", "京都", "東"}));
}

TEST(StreamingTokenizer, QueryWordFlush) {
    struct Case {
        std::vector<std::pair<std::string, bool>> words;  // word, ended by '*'
        std::set<std::string> prefixes, terms;
    };
    const Case cases[] = {
        {{{"data", true}}, {"data"}, {}},
        {{{"東京都", true}}, {"京都"}, {"東京"}},
        {{{"foo", true}, {"bar", false}}, {"foo"}, {"bar"}},
        {{{"", true}}, {}, {}},  // a lone '*'
        {{{"Data", false}, {"data", false}}, {}, {"data"}},
        {{{"abc東京", true}}, {"東京"}, {"abc"}},
    };
    for (const Case& c : cases) {
        StreamingTokenizer t;
        std::set<std::string> prefixes, terms;
        for (auto [w, star] : c.words) {
            std::string word = w;
            t.flush(prefixes, terms, word, star);
            EXPECT_TRUE(word.empty());
        }
        EXPECT_EQ(prefixes, c.prefixes);
        EXPECT_EQ(terms, c.terms);
    }
}

TEST(ParseBm25Query, TermsPhrasesAndPrefixes) {
    struct Case {
        const char* query;
        Tokens terms;
        std::vector<Tokens> phrases;
        Tokens prefixes;
    };
    const Case cases[] = {
        {"Graph data*", {"graph"}, {}, {"data"}},
        {"\"Graph Data\" graph GRAPH", {"graph"}, {{"graph", "data"}}, {}},
        {"a \"\" b", {"a", "b"}, {}, {}},
        {"ab*cd", {"cd"}, {}, {"ab"}},
        {"x \"open quote y", {"x"}, {{"open", "quote", "y"}}, {}},
        {"\"a b\" \"a b\"", {}, {{"a", "b"}, {"a", "b"}}, {}},
        {"zeta* alpha* zeta*", {}, {}, {"alpha", "zeta"}},
        // A star ends the word; a star alone flushes nothing.
        {"* *x", {"x"}, {}, {}},
        // A CJK run gives its bigrams; with a star only the last one is a prefix.
        {"\u6570\u636e\u5e93*", {"\u6570\u636e"}, {}, {"\u636e\u5e93"}},
        {"Caf\u00c9*", {}, {}, {"caf\u00e9"}},
        {"", {}, {}, {}},
    };
    for (const Case& c : cases) {
        const Bm25QueryTerms got = parse_bm25_query(c.query);
        EXPECT_EQ(got.terms, c.terms) << c.query;
        EXPECT_EQ(got.phrases, c.phrases) << c.query;
        EXPECT_EQ(got.prefixes, c.prefixes) << c.query;
    }
}

}  // namespace
}  // namespace korvel::text
