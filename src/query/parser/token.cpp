/*
 * Turns byte spans and token kinds into the text that messages show, the kinds through a table
 * indexed by enum value.
 */
#include "query/parser/token.h"

namespace korvel::cypher {

std::string Span::to_string() const {
    return "[" + std::to_string(start) + ".." + std::to_string(end) + ")";
}

const char* token_kind_name(TokenKind kind) {
    // Entries must stay in the order of `TokenKind`. Plain and backticked identifiers share one
    // display name.
    static const char* const kNames[kTokenKindCount] = {
        "integer literal", "float literal", "string literal", "TRUE", "FALSE", "NULL",
        "identifier", "identifier", "parameter",
        "MATCH", "OPTIONAL", "WHERE", "RETURN", "WITH", "ORDER", "BY", "ASC", "DESC", "SKIP",
        "LIMIT", "DISTINCT", "AS", "UNWIND", "CREATE", "MERGE", "ON", "SET", "DELETE", "DETACH",
        "REMOVE", "UNION", "ALL", "AND", "OR", "XOR", "NOT", "IN", "IS", "STARTS", "ENDS",
        "CONTAINS", "CASE", "WHEN", "THEN", "ELSE", "END",
        "+", "-", "*", "/", "%", "^", "=", "<>", "<", ">", "<=", ">=", "=~", ".", ",", ";", ":",
        "::", "|", "(", ")", "[", "]", "{", "}", "->", "<-", "..",
    };
    auto i = static_cast<size_t>(kind);
    // A value outside 0..73 gets the fallback text instead of reading past the table.
    return i < kTokenKindCount ? kNames[i] : "<invalid token kind>";
}

}  // namespace korvel::cypher
