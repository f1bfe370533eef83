/*
 * Turns an error record into the one line of text a user sees: render() joins the code's name, the
 * message and the span, and takes the name from the switch above it.
 */
#include "query/parser/diagnostic.h"

namespace korvel::cypher {

// The switch has no default, so compilers can warn when an enumerator has no case.
const char* diagnostic_code_name(DiagnosticCode code) {
    switch (code) {
        case DiagnosticCode::UnexpectedToken: return "UnexpectedToken";
        case DiagnosticCode::UnboundedVariableLength: return "UnboundedVariableLength";
        case DiagnosticCode::ReservedKeyword: return "ReservedKeyword";
        case DiagnosticCode::UnterminatedString: return "UnterminatedString";
        case DiagnosticCode::InvalidNumber: return "InvalidNumber";
        case DiagnosticCode::UnsupportedFeature: return "UnsupportedFeature";
        case DiagnosticCode::MergeMultiLabel: return "MergeMultiLabel";
        case DiagnosticCode::OptionalVariableLength: return "OptionalVariableLength";
        case DiagnosticCode::InvalidEscape: return "InvalidEscape";
        case DiagnosticCode::UnexpectedEof: return "UnexpectedEof";
        case DiagnosticCode::DuplicateAlias: return "DuplicateAlias";
        case DiagnosticCode::RecursionLimit: return "RecursionLimit";
    }
    // Reached only by a value outside the enumerators, such as a cast integer.
    return "UnknownDiagnostic";
}

// The first piece is made a std::string because two C strings cannot be joined with +.
std::string Diagnostic::render() const {
    return std::string("Cypher parse error [") + diagnostic_code_name(code) + "]: " + message +
           " at " + span.to_string();
}

}  // namespace korvel::cypher
