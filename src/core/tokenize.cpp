#include "core/tokenize.h"

#include "core/unicode_case.h"
#include "core/utf8.h"

namespace korvel::text {
namespace {

struct Char {
    size_t offset;
    size_t length;
    bool cjk;
};

// Emits the tokens of one run of letters and digits.
void emit_run(std::string_view text, const std::vector<Char>& run,
              std::vector<std::string>& out) {
    size_t i = 0;
    while (i < run.size()) {
        size_t j = i;
        const bool cjk = run[i].cjk;
        while (j < run.size() && run[j].cjk == cjk) ++j;
        if (!cjk) {
            out.push_back(unicode::to_lower(
                text.substr(run[i].offset, run[j - 1].offset + run[j - 1].length - run[i].offset)));
        } else if (j - i == 1) {
            out.push_back(unicode::to_lower(text.substr(run[i].offset, run[i].length)));
        } else {
            for (size_t k = i; k + 1 < j; ++k) {
                out.push_back(unicode::to_lower(text.substr(
                    run[k].offset, run[k + 1].offset + run[k + 1].length - run[k].offset)));
            }
        }
        i = j;
    }
}

}  // namespace

bool is_cjk(char32_t cp) {
    return (cp >= 0x1100 && cp <= 0x11FF) ||    // Hangul Jamo
           (cp >= 0x3005 && cp <= 0x3007) ||    // ideographic iteration mark, closing mark, zero
           (cp >= 0x3021 && cp <= 0x3029) ||    // Hangzhou numerals
           (cp >= 0x3038 && cp <= 0x303B) ||
           (cp >= 0x3040 && cp <= 0x30FF) ||    // Hiragana, Katakana
           (cp >= 0x3130 && cp <= 0x318F) ||    // Hangul compatibility Jamo
           (cp >= 0x31F0 && cp <= 0x31FF) ||    // Katakana phonetic extensions
           (cp >= 0x3400 && cp <= 0x4DBF) ||    // CJK extension A
           (cp >= 0x4E00 && cp <= 0x9FFF) ||    // CJK unified ideographs
           (cp >= 0xA960 && cp <= 0xA97F) ||    // Hangul Jamo extended A
           (cp >= 0xAC00 && cp <= 0xD7FF) ||    // Hangul syllables, Jamo extended B
           (cp >= 0xF900 && cp <= 0xFAFF) ||    // CJK compatibility ideographs
           (cp >= 0xFF66 && cp <= 0xFFDC) ||    // half-width Katakana and Hangul
           (cp >= 0x1B000 && cp <= 0x1B16F) ||  // Kana supplement and extensions
           (cp >= 0x20000 && cp <= 0x3134F);    // CJK extensions B to G, compatibility supplement
}

std::vector<std::string> tokenize(std::string_view text) {
    std::vector<std::string> out;
    std::vector<Char> run;
    size_t i = 0;
    while (i < text.size()) {
        auto [cp, len] = utf8::decode(text, i);
        const bool word = (len > 1 || cp < 0x80) && unicode::is_letter_or_digit(cp);
        if (word) {
            run.push_back(Char{i, len, is_cjk(cp)});
        } else if (!run.empty()) {
            emit_run(text, run, out);
            run.clear();
        }
        i += len;
    }
    if (!run.empty()) emit_run(text, run, out);
    return out;
}

}  // namespace korvel::text
