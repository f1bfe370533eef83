// The one error record of the lexer and the grammar: a code, a message, an optional note and
// the span where the error lies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "query/parser/token.h"

namespace korvel::cypher {

enum class DiagnosticCode : uint8_t {
    UnexpectedToken, UnboundedVariableLength, ReservedKeyword, UnterminatedString,
    InvalidNumber, UnsupportedFeature, MergeMultiLabel, OptionalVariableLength, InvalidEscape,
    UnexpectedEof, DuplicateAlias, RecursionLimit,
};

// The code's name as shown to users ("UnexpectedToken", ...).
const char* diagnostic_code_name(DiagnosticCode code);

struct Diagnostic {
    DiagnosticCode code = DiagnosticCode::UnexpectedToken;
    std::string message;
    std::optional<std::string> note;  // secondary advice; carried, never rendered
    Span span;

    Diagnostic() = default;
    Diagnostic(DiagnosticCode c, std::string m, Span s)
        : code(c), message(std::move(m)), span(s) {}

    // "Cypher parse error [{code}]: {message} at [{start}..{end})"
    std::string render() const;
    bool operator==(const Diagnostic&) const = default;
};

}  // namespace korvel::cypher
