// The text analyzer of full-text search and of bm25(): one set of rules for documents, queries,
// flush, compaction and the exact scan. Words are maximal runs of word characters, lower-cased
// one character at a time (no context rules, so Σ always becomes σ); CJK text has no spaces
// between words, so inside a run each stretch of CJK characters becomes its overlapping
// two-character tokens (a lone one, one token). No stop words, stemming or length limit.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::text {

// The tokens of `text` in order of occurrence, repeats included. Never fails: bytes that are
// not well-formed UTF-8 separate words.
std::vector<std::string> tokenize(std::string_view text);

// Receives tokens one at a time; a token's view is valid only during the call. Returning false
// stops the scan.
class TokenSink {
public:
    virtual bool token(std::string_view token) = 0;

protected:
    ~TokenSink() = default;
};

// The tokens of tokenize(text), handed to `sink` in order without collecting them. `scratch` is
// the caller's buffer, reused for every token. False when the sink stopped the scan.
bool visit_tokens(std::string_view text, std::string& scratch, TokenSink& sink);

// Hiragana, Katakana, CJK Unified Ideographs (with Extensions A and B and the compatibility
// block) and Hangul syllables; nothing else (Hangul Jamo and half-width Katakana are not).
bool is_cjk(char32_t cp);

// Appends the tokens of one sub-run (word characters all CJK or all not, as `cjk` says) to
// `out`. `scratch` is the caller's, reused between calls; its content is not kept.
void emit_run_tokens(std::string_view sub_run, bool cjk, std::string& scratch,
                     std::vector<std::string>& out);

// Appends the characters one input character lower-cased to (one to three) as UTF-8.
void push_chars_utf8(std::string& scratch, std::u32string_view chars);

// The query-word step of the full-text query parser: a word typed before a separator.
class StreamingTokenizer {
public:
    // Tokenizes `word` (word characters only, as typed) as one run and clears it (its storage
    // stays for the next word). With `prefix` (the word ended at '*') the last token goes to
    // `prefixes` and the others to `terms`; else all go to `terms`. An empty word does nothing.
    void flush(std::set<std::string>& prefixes, std::set<std::string>& terms, std::string& word,
               bool prefix);

private:
    std::string scratch_;
    std::vector<std::string> tokens_;
};

// A BM25 query text cut into what the searches look up: words outside double quotes become
// terms (a word ended by "*" makes its last token a prefix), each quoted part becomes a phrase.
struct Bm25QueryTerms {
    std::vector<std::string> terms;                 // ascending bytes, distinct
    std::vector<std::vector<std::string>> phrases;  // in query order, repeats kept, none empty
    std::vector<std::string> prefixes;              // ascending bytes, distinct
    friend bool operator==(const Bm25QueryTerms&, const Bm25QueryTerms&) = default;
};

// Quotes alternate outside and inside, starting outside; an unterminated quote runs to the end.
// Inside parts are tokenized as documents are. Never fails.
Bm25QueryTerms parse_bm25_query(std::string_view query);

}  // namespace korvel::text
