#include "core/tokenize.h"

#include <gtest/gtest.h>

namespace korvel::text {
namespace {

using Tokens = std::vector<std::string>;

TEST(Tokenize, WordsAreLowerCasedRunsOfLettersAndDigits) {
    struct Case {
        const char* text;
        Tokens tokens;
    };
    const Case cases[] = {
        {"", {}},
        {"  ,.!  ", {}},
        {"The cat sat.", {"the", "cat", "sat"}},
        {"the the THE", {"the", "the", "the"}},
        {"don't stop-me now42 x2y", {"don", "t", "stop", "me", "now42", "x2y"}},
        {"Straße İstanbul ÉCOLE", {"straße", "i\u0307stanbul", "école"}},
        {"a_b", {"a", "b"}},
        {"٣٤ ½", {"٣٤", "½"}},  // digits and numbers of any script
        {"東京都", {"東京", "京都"}},
        {"東", {"東"}},
        {"私はカタカナ", {"私は", "はカ", "カタ", "タカ", "カナ"}},
        {"한국어", {"한국", "국어"}},
        {"abc東京def 日", {"abc", "東京", "def", "日"}},
        {"東 京", {"東", "京"}},
    };
    for (const Case& c : cases) EXPECT_EQ(tokenize(c.text), c.tokens) << c.text;
}

TEST(Tokenize, MalformedBytesSeparateWords) {
    EXPECT_EQ(tokenize(std::string("ab\xc3") + "cd\xff" + "e"), (Tokens{"ab", "cd", "e"}));
}

}  // namespace
}  // namespace korvel::text
