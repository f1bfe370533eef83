// The text analyzer of full-text search and of bm25(): words are maximal runs of letters and
// digits, lower-cased; CJK text has no spaces between words, so inside a run each stretch of
// CJK characters becomes its overlapping two-character tokens (a lone one, one token).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvel::text {

// The tokens of `text` in order of occurrence, repeats included; no stop words. Never fails:
// bytes that are not well-formed UTF-8 separate words.
std::vector<std::string> tokenize(std::string_view text);

// Han, Hiragana, Katakana and Hangul: the scripts written without spaces between words.
bool is_cjk(char32_t cp);

}  // namespace korvel::text
