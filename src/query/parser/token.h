// Tokens of a Cypher request: byte spans, the 74 token kinds with their display names, and the
// token record the lexer produces and the grammar reads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace korvel::cypher {

// Byte offsets [start, end) into the UTF-8 request text; end of input is (n, n).
struct Span {
    uint64_t start = 0;
    uint64_t end = 0;
    bool operator==(const Span&) const = default;
    std::string to_string() const;  // "[{start}..{end})"
};

// Kinds in their fixed numbering: 0-8 literals, names and parameters, 9-45 keywords, 46-73
// punctuation. The grammar relies on the order (3-5 and 9-45 are the reserved words).
enum class TokenKind : uint8_t {
    Integer, Float, String, True, False, Null, Identifier, BacktickIdentifier, Parameter,
    Match, Optional, Where, Return, With, Order, By, Asc, Desc, Skip, Limit, Distinct, As,
    Unwind, Create, Merge, On, Set, Delete, Detach, Remove, Union, All, And, Or, Xor, Not, In,
    Is, Starts, Ends, Contains, Case, When, Then, Else, End,
    Plus, Minus, Star, Slash, Percent, Caret, Eq, NotEq, Lt, Gt, Le, Ge, RegexMatch, Dot,
    Comma, Semicolon, Colon, DoubleColon, Pipe, LParen, RParen, LBracket, RBracket, LBrace,
    RBrace, Arrow, LeftArrow, DotDot,
};
inline constexpr int kTokenKindCount = 74;

// The display name used in messages ("integer literal", "identifier", "MATCH", "->", ...).
const char* token_kind_name(TokenKind kind);

// TRUE, FALSE, NULL and the keywords MATCH..END: names only when written in backticks.
inline bool is_reserved(TokenKind k) {
    auto n = static_cast<int>(k);
    return (n >= 3 && n <= 5) || (n >= 9 && n <= 45);
}
inline bool is_identifier(TokenKind k) {
    return k == TokenKind::Identifier || k == TokenKind::BacktickIdentifier;
}

// One token. `value` holds an i64 for integer literals, a double for float literals and the
// text for strings (escapes resolved), identifiers (as written), backtick identifiers
// (backticks removed) and parameters (without `$`); nothing for every other kind. The text is
// a view into the storage of the token list that produced the token (see `TokenList`), so a
// token stays a small value that copies without allocating.
struct Token {
    TokenKind kind = TokenKind::Integer;
    std::variant<std::monostate, int64_t, double, std::string_view> value;
    Span span;

    // The text payload; empty for kinds without one.
    std::string_view view() const {
        const auto* s = std::get_if<std::string_view>(&value);
        return s ? *s : std::string_view();
    }
    std::string text() const { return std::string(view()); }
    int64_t integer() const { return std::get<int64_t>(value); }
    double number() const { return std::get<double>(value); }
    bool operator==(const Token&) const = default;
};

}  // namespace korvel::cypher
