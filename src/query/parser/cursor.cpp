/*
 * Implements the parser's lookahead tests, its checked token consumption and the diagnostics they
 * raise, on top of a token list and a position. The lookahead tests consume nothing, and the
 * expect family moves forward only on a match, so after a failure the cursor still sits on the
 * offending token. The identifier rules at the end use the same cursor and explain why a token
 * cannot serve as a name.
 */
#include "query/parser/cursor.h"

#include <string>

namespace korvel::cypher {

// Folds ASCII letters only, by subtracting 32 (`e` is 101, `E` is 69); other bytes must match
// exactly. The length test also keeps `b[i]` in range.
bool equals_ignore_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
        if (x != y) return false;
    }
    return true;
}

bool Parser::at_word(std::string_view word, size_t ahead) const {
    const Token* t = peek_token(ahead);
    // Requires the plain Identifier kind, so neither a backtick-quoted name nor a word with its
    // own token kind ever matches.
    return t && t->kind == TokenKind::Identifier && equals_ignore_case(t->view(), word);
}

// True for `(`, a name and IN, with the cursor on the parenthesis. A plain `(x IN xs)` matches
// too, so the result is a hint about what follows and no proof of a quantifier.
bool Parser::at_quantifier_head() const {
    auto k1 = peek(1);
    return at(TokenKind::LParen) && k1 && is_identifier(*k1) && at(TokenKind::In, 2);
}

Diagnostic Parser::expected_error(std::string_view expected) const {
    // Must come first: at the end there is no token to index below.
    if (at_end()) {
        return Diagnostic(DiagnosticCode::UnexpectedEof,
                          "expected `" + std::string(expected) + "`, found `<eof>`", eof_span());
    }
    const Token& t = tokens_[pos_];
    return Diagnostic(DiagnosticCode::UnexpectedToken,
                      "expected `" + std::string(expected) + "`, found `" +
                          token_kind_name(t.kind) + "`",
                      t.span);
}

ParseResult<Token> Parser::expect(TokenKind k) {
    if (!at(k)) return err(expected_error(token_kind_name(k)));
    return *next_token();
}

// Same as expect, but a failure gains a note naming the construct being parsed.
ParseResult<Token> Parser::expect_in_context(TokenKind k, std::string_view context) {
    auto r = expect(k);
    if (!r) {
        Diagnostic d = std::move(r).error();
        d.note = "while parsing " + std::string(context);
        return err(std::move(d));
    }
    return r;
}

ParseResult<Span> Parser::expect_word(std::string_view word) {
    if (!at_word(word)) return err(expected_error(word));
    return next_token()->span;
}

Diagnostic Parser::nesting_error(std::string_view what) const {
    // The limit is chosen by comparing the text, so expression callers must pass exactly
    // `expression nesting`; other wording reports the clause limit.
    uint32_t limit = what == "expression nesting" ? kMaxExpressionDepth : kMaxClauseDepth;
    return Diagnostic(DiagnosticCode::RecursionLimit,
                      std::string(what) + " exceeds the limit of " + std::to_string(limit),
                      cursor_span());
}

// Adds to a running total kept in the parser, so many small copies count like one big one.
// Reaching the limit exactly still passes.
ParseResult<bool> Parser::charge_copies(size_t nodes, Span where) {
    copied_nodes_ += nodes;
    if (copied_nodes_ > kMaxCopiedNodes) {
        return err(Diagnostic(DiagnosticCode::RecursionLimit,
                              "label predicates copy more than " +
                                  std::to_string(kMaxCopiedNodes) + " expression nodes",
                              where));
    }
    return true;
}

namespace parser {

ParseResult<Identifier> parse_identifier(Parser& p) {
    Identifier id;
    KORVEL_TRY(parse_identifier_into(p, id));
    return id;
}

// Copies the name, span and quoting into `out` and advances. On failure neither `out` nor the
// cursor changes.
ParseStatus parse_identifier_into(Parser& p, Identifier& out) {
    const Token* t = p.peek_token();
    if (!t) {
        return err(Diagnostic(DiagnosticCode::UnexpectedEof,
                              "expected identifier, found end of input", p.eof_span()));
    }
    if (is_identifier(t->kind)) {
        out.name.assign(t->view());
        out.span = t->span;
        out.quoted = t->kind == TokenKind::BacktickIdentifier;
        p.advance();
        return {};
    }
    std::string name = token_kind_name(t->kind);
    // Reserved words get their own code and a note suggesting backticks, because quoting turns
    // them into valid names; for punctuation and the like that advice would be useless.
    if (is_reserved(t->kind)) {
        Diagnostic d(DiagnosticCode::ReservedKeyword,
                     "`" + name + "` is a reserved Cypher keyword and cannot be used as an "
                                  "identifier here",
                     t->span);
        d.note = "quote it as `` `" + name + "` `` to use it as a label or variable name";
        return err(std::move(d));
    }
    return err(Diagnostic(DiagnosticCode::UnexpectedToken,
                          "expected identifier, found `" + name + "`", t->span));
}

}  // namespace parser
}  // namespace korvel::cypher
