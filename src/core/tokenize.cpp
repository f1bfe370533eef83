/*
 * Cuts text into lower-cased tokens and hands them one by one to a sink. Control narrows in steps:
 * the text is scanned for runs of word characters, each run is split where CJK and other
 * characters meet, and each piece yields either one word or overlapping pairs. A sink that returns
 * false ends the scan at every level. The query parser sends both quoted and unquoted parts
 * through these same steps, so queries and documents yield matching tokens.
 */
#include "core/tokenize.h"

#include "core/unicode_case.h"
#include "core/utf8.h"

namespace korvel::text {
namespace {

// Rule L for one character: ASCII by arithmetic, the table only from U+00C0.
void push_lower(std::string& scratch, char32_t cp) {
    if (cp < 0xC0) {
        const char32_t c = (cp >= 'A' && cp <= 'Z') ? cp + 0x20 : cp;
        // Characters from U+0080 to U+00BF keep their value but need two bytes in UTF-8, so they
        // can't be pushed as a single char.
        if (c < 0x80) {
            scratch.push_back(static_cast<char>(c));
        } else {
            push_chars_utf8(scratch, std::u32string_view(&c, 1));
        }
        return;
    }
    std::string_view mapped = unicode::lower_mapping(cp);
    // An empty mapping means the character has no lower-case entry and is kept as it is.
    if (mapped.empty()) {
        push_chars_utf8(scratch, std::u32string_view(&cp, 1));
    } else {
        scratch.append(mapped);
    }
}

// Sets `cp` and `len` whether or not the character belongs to a word, because callers step over
// separators by `len` too.
bool word_at(std::string_view text, size_t i, char32_t& cp, size_t& len) {
    auto d = utf8::decode(text, i);
    cp = d.first;
    len = d.second;
    // A malformed byte reads as itself (length 1) and must not pass for a Latin-1 letter.
    return (len > 1 || cp < 0x80) && unicode::is_word_char(cp);
}

}  // namespace

bool is_cjk(char32_t cp) {
    return (cp >= 0x3040 && cp <= 0x30FF) ||   // Hiragana, Katakana
           (cp >= 0x3400 && cp <= 0x4DBF) ||   // CJK Unified Ideographs Extension A
           (cp >= 0x4E00 && cp <= 0x9FFF) ||   // CJK Unified Ideographs
           (cp >= 0xF900 && cp <= 0xFAFF) ||   // CJK Compatibility Ideographs
           (cp >= 0xAC00 && cp <= 0xD7AF) ||   // Hangul Syllables
           (cp >= 0x20000 && cp <= 0x2A6DF);   // CJK Unified Ideographs Extension B
}

void push_chars_utf8(std::string& scratch, std::u32string_view chars) {
    for (char32_t c : chars) utf8::append(scratch, c);
}

namespace {

// Collects tokens into a vector that must outlive it. It accepts every token, so callers that use
// it can ignore the scan's result.
class VectorSink final : public TokenSink {
public:
    explicit VectorSink(std::vector<std::string>& out) : out_(out) {}
    bool token(std::string_view t) override {
        out_.emplace_back(t);  // a fresh string of exactly the token's length
        return true;
    }

private:
    std::vector<std::string>& out_;
};

// `sub_run` must not be empty: the CJK branch decodes its first character unconditionally, and the
// other would hand on an empty token. `scratch` is overwritten for each token.
bool sink_run_tokens(std::string_view sub_run, bool cjk, std::string& scratch, TokenSink& sink) {
    if (!cjk) {
        scratch.clear();
        size_t i = 0;
        while (i < sub_run.size()) {
            auto [cp, len] = utf8::decode(sub_run, i);
            push_lower(scratch, cp);
            i += len;
        }
        return sink.token(scratch);
    }
    auto [first, first_len] = utf8::decode(sub_run, 0);
    if (first_len == sub_run.size()) {
        scratch.clear();
        push_lower(scratch, first);
        return sink.token(scratch);
    }
    // A window of two characters moves on by one: 東京都 gives 東京 and 京都, so n characters make n - 1
    // tokens.
    char32_t prev = first;
    size_t i = first_len;
    while (i < sub_run.size()) {
        auto [cp, len] = utf8::decode(sub_run, i);
        scratch.clear();
        push_lower(scratch, prev);
        push_lower(scratch, cp);
        if (!sink.token(scratch)) return false;
        prev = cp;
        i += len;
    }
    return true;
}

// Splits one run of word characters into its sub-runs and hands on their tokens.
bool sink_run(std::string_view run, std::string& scratch, TokenSink& sink) {
    // The first character sets the kind of the first sub-run. "ab東京x" is handed on as "ab", "東京"
    // and "x".
    size_t start = 0;
    bool cjk = is_cjk(utf8::decode(run, 0).first);
    size_t i = 0;
    while (i < run.size()) {
        auto [cp, len] = utf8::decode(run, i);
        const bool c = is_cjk(cp);
        if (c != cjk) {
            if (!sink_run_tokens(run.substr(start, i - start), cjk, scratch, sink)) return false;
            start = i;
            cjk = c;
        }
        i += len;
    }
    // The last sub-run has no change of kind after it to close it. It holds at least the character
    // at `start`.
    return sink_run_tokens(run.substr(start), cjk, scratch, sink);
}

void emit_run(std::string_view run, std::string& scratch, std::vector<std::string>& out) {
    VectorSink sink(out);
    sink_run(run, scratch, sink);
}

}  // namespace

void emit_run_tokens(std::string_view sub_run, bool cjk, std::string& scratch,
                     std::vector<std::string>& out) {
    VectorSink sink(out);
    sink_run_tokens(sub_run, cjk, scratch, sink);
}

bool visit_tokens(std::string_view text, std::string& scratch, TokenSink& sink) {
    size_t run_start = 0;
    bool in_run = false;
    size_t i = 0;
    while (i < text.size()) {
        char32_t cp;
        size_t len;
        if (word_at(text, i, cp, len)) {
            if (!in_run) run_start = i;
            in_run = true;
        } else if (in_run) {
            // A separator closes the run; the separator itself is dropped.
            if (!sink_run(text.substr(run_start, i - run_start), scratch, sink)) return false;
            in_run = false;
        }
        i += len;
    }
    // A run that reaches the end of the text is still open here, and the sink's answer to it
    // becomes the result.
    return !in_run || sink_run(text.substr(run_start), scratch, sink);
}

std::vector<std::string> tokenize(std::string_view text) {
    std::vector<std::string> out;
    std::string scratch;
    VectorSink sink(out);
    visit_tokens(text, scratch, sink);
    return out;
}

void StreamingTokenizer::flush(std::set<std::string>& prefixes, std::set<std::string>& terms,
                               std::string& word, bool prefix) {
    // The run splitter needs at least one character. This also makes a lone "*" or a second "*" in
    // a row do nothing.
    if (word.empty()) return;
    tokens_.clear();
    emit_run(word, scratch_, tokens_);
    word.clear();
    for (size_t i = 0; i < tokens_.size(); ++i) {
        // Only the last token touches the "*": "ab東京*" gives the term "ab" and the prefix "東京".
        if (prefix && i + 1 == tokens_.size()) {
            prefixes.insert(std::move(tokens_[i]));
        } else {
            terms.insert(std::move(tokens_[i]));
        }
    }
}

Bm25QueryTerms parse_bm25_query(std::string_view query) {
    std::set<std::string> terms, prefixes;
    Bm25QueryTerms out;
    StreamingTokenizer words;
    std::string word;
    bool inside = false;
    size_t start = 0;
    // Runs one step past the last byte, so the end of the query closes the final part as a quote
    // would. Searching bytes is enough, since '"' can't occur inside a multi-byte UTF-8 character.
    for (size_t cut = 0; cut <= query.size(); ++cut) {
        if (cut < query.size() && query[cut] != '"') continue;
        const std::string_view part = query.substr(start, cut - start);
        if (inside) {
            std::vector<std::string> tokens = tokenize(part);
            // Quotes around nothing but separators leave no phrase.
            if (!tokens.empty()) out.phrases.push_back(std::move(tokens));
        } else {
            size_t i = 0;
            while (i < part.size()) {
                char32_t cp;
                size_t len;
                if (word_at(part, i, cp, len)) {
                    word.append(part.substr(i, len));
                } else {
                    // The star counts only directly after the word: "ab*cd" gives prefix "ab" and
                    // term "cd", but "ab *" gives just the term "ab".
                    words.flush(prefixes, terms, word, part[i] == '*');
                }
                i += len;
            }
            // A word ends at a quote or at the end of the query, so none carries over into a later
            // part.
            words.flush(prefixes, terms, word, false);
        }
        inside = !inside;
        start = cut + 1;
    }
    // The sets supply the sorted order and drop repeats. A token can still be in both lists, as
    // with "ab ab*".
    out.terms.assign(terms.begin(), terms.end());
    out.prefixes.assign(prefixes.begin(), prefixes.end());
    return out;
}

}  // namespace korvel::text
