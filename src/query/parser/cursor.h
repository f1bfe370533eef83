// The cursor every grammar rule reads tokens through, the identifier rule that refuses
// reserved words, and the nesting guards that bound recursion.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "query/parser/ast.h"
#include "query/parser/diagnostic.h"
#include "query/parser/lexer.h"
#include "query/parser/token.h"

namespace korvel::cypher {

template <class T>
using ParseResult = Result<T, Diagnostic>;
// The outcome of a rule that builds into a destination its caller holds.
using ParseStatus = Result<void, Diagnostic>;

inline constexpr uint32_t kMaxExpressionDepth = 128;
// FOREACH bodies and CALL { } subqueries nest through the clause grammar; their own bound.
inline constexpr uint32_t kMaxClauseDepth = 64;
// Label predicates copy their target once per label; a request may copy at most this many
// expression nodes in total, so `x:A.b:A.b:...` cannot grow the tree quadratically.
inline constexpr size_t kMaxCopiedNodes = 100000;

// Case-insensitive (ASCII) comparison, no allocation.
bool equals_ignore_case(std::string_view a, std::string_view b);

// One request's cursor. Owns the token list, whose storage the tokens' texts view; moves only
// forward. The syntax tree copies the names it keeps, so it outlives the cursor.
class Parser {
public:
    Parser(lexer::TokenList tokens, size_t text_len)
        : tokens_(std::move(tokens)), text_len_(text_len) {}

    bool at_end() const { return pos_ >= tokens_.size(); }
    // The token `ahead` places after the cursor, or null past the end.
    const Token* peek_token(size_t ahead = 0) const {
        return pos_ + ahead < tokens_.size() ? &tokens_[pos_ + ahead] : nullptr;
    }
    std::optional<TokenKind> peek(size_t ahead = 0) const {
        const Token* t = peek_token(ahead);
        return t ? std::optional<TokenKind>(t->kind) : std::nullopt;
    }
    bool at(TokenKind k, size_t ahead = 0) const {
        const Token* t = peek_token(ahead);
        return t && t->kind == k;
    }
    // A plain (not backtick) identifier whose text equals `word` ignoring ASCII case.
    bool at_word(std::string_view word, size_t ahead = 0) const;
    // `(`, an identifier, IN: the start of a list quantifier's body.
    bool at_quantifier_head() const;

    // The token at the cursor, consumed; none at the end.
    std::optional<Token> next_token() {
        if (at_end()) return std::nullopt;
        last_end_ = tokens_[pos_].span.end;
        return tokens_[pos_++];
    }
    // Consumes the token at the cursor (which must exist) and returns its span only.
    Span advance() {
        last_end_ = tokens_[pos_].span.end;
        return tokens_[pos_++].span;
    }
    // Consumes the token if it has kind `k`.
    std::optional<Token> eat(TokenKind k) {
        if (!at(k)) return std::nullopt;
        return next_token();
    }
    ParseResult<Token> expect(TokenKind k);
    ParseResult<Token> expect_in_context(TokenKind k, std::string_view context);
    // `word` is written by the caller in upper case, as messages show it.
    ParseResult<Span> expect_word(std::string_view word);

    Span eof_span() const { return Span{text_len_, text_len_}; }
    // The span of the token at the cursor, or the end of input.
    Span cursor_span() const { return at_end() ? eof_span() : tokens_[pos_].span; }
    uint64_t cursor_start() const { return cursor_span().start; }
    size_t text_len() const { return text_len_; }
    // The end of the last consumed token (0 before any).
    uint64_t last_consumed_end() const { return last_end_; }

    // "expected `{}`, found `{}`" against the token at the cursor.
    Diagnostic expected_error(std::string_view expected) const;

    // Runs `f` one expression level deeper, or fails when that passes kMaxExpressionDepth.
    template <class F>
    auto guarded(F&& f) -> decltype(f()) {
        if (depth_ + 1 > kMaxExpressionDepth) return err(nesting_error("expression nesting"));
        ++depth_;
        auto r = f();
        --depth_;
        return r;
    }
    // Runs `f` one clause level deeper (FOREACH, CALL { }), bounded by kMaxClauseDepth.
    template <class F>
    auto clause_guarded(F&& f) -> decltype(f()) {
        if (clause_depth_ + 1 > kMaxClauseDepth) {
            return err(nesting_error("FOREACH and CALL subquery nesting"));
        }
        ++clause_depth_;
        auto r = f();
        --clause_depth_;
        return r;
    }
    uint32_t depth() const { return depth_; }

    // Charges `nodes` copied expression nodes against kMaxCopiedNodes.
    ParseResult<bool> charge_copies(size_t nodes, Span where);

private:
    Diagnostic nesting_error(std::string_view what) const;

    lexer::TokenList tokens_;
    uint64_t text_len_;
    size_t pos_ = 0;
    uint64_t last_end_ = 0;
    uint32_t depth_ = 0;
    uint32_t clause_depth_ = 0;
    size_t copied_nodes_ = 0;
};

namespace parser {

// A plain or backtick identifier; keywords, TRUE, FALSE and NULL are refused as reserved.
ParseResult<Identifier> parse_identifier(Parser& p);
// The same, built into `out`.
ParseStatus parse_identifier_into(Parser& p, Identifier& out);

}  // namespace parser
}  // namespace korvel::cypher
