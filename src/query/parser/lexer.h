// The Cypher lexer: one left-to-right pass over the bytes of a request, producing the token
// list or the first lexical error.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "query/parser/diagnostic.h"
#include "query/parser/token.h"

namespace korvel::cypher::lexer {

namespace detail {
class Lexer;
}

// The tokens of one request in source order. The list owns a copy of the request text (unless
// made by `tokenize_borrowing`) and the unescaped string payloads, which the tokens' texts
// view: the caller's buffer may go away, and moving the list keeps every view valid. A token
// copied out of the list keeps its text only while the list lives.
class TokenList {
public:
    TokenList() = default;
    size_t size() const { return tokens_.size(); }
    bool empty() const { return tokens_.empty(); }
    const Token& operator[](size_t i) const { return tokens_[i]; }
    std::vector<Token>::const_iterator begin() const { return tokens_.begin(); }
    std::vector<Token>::const_iterator end() const { return tokens_.end(); }

private:
    friend class detail::Lexer;
    std::unique_ptr<char[]> text_;       // the request text
    std::unique_ptr<char[]> unescaped_;  // payloads of strings with escapes, packed
    std::vector<Token> tokens_;
};

// All tokens of `text` in source order, or the first error. Empty text, or only whitespace
// and comments, gives an empty list.
Result<TokenList, Diagnostic> tokenize(std::string_view text);
// As `tokenize`, but the tokens view `text` itself instead of a copy, so `text` must outlive
// the list; for a caller that is done with the tokens before it returns, as `parse` is.
Result<TokenList, Diagnostic> tokenize_borrowing(std::string_view text);

// The UTF-8 character starting at byte `pos`; none at or past the end, on a continuation
// byte, on a sequence running past the end, or on bytes that are not valid UTF-8. The caller
// advances by the encoded length of the character.
std::optional<char32_t> char_at(std::string_view text, size_t pos);
size_t utf8_length(char32_t c);

// Scans a number starting at `pos` (a digit, or `.` followed by a digit): the integer or
// float token and the position after it.
Result<std::pair<Token, size_t>, Diagnostic> scan_number(std::string_view text, size_t pos);

}  // namespace korvel::cypher::lexer
