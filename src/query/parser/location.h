// Where an error lies in the request text, shown the way a user reads it: the line and column,
// the text found there, and the line itself with a caret under the span.
#pragma once

#include <string>
#include <string_view>

#include "query/parser/token.h"

namespace korvel::cypher {

// Two or three lines, no trailing newline:
//   "line {L}, column {C}, near `{text}`:" (or ", at the end of the query:" for an empty span
//   at the end), then the source line indented by two spaces, then carets under the span.
// Lines and columns count from 1, columns in code points; a span past the text is clamped to
// its end. A long line is shown as a window around the span; a long span's text is cut short.
std::string describe_location(std::string_view text, Span span);

}  // namespace korvel::cypher
