// Masking of code: the one place that asks the CommonMark parser where code is, so that no
// recogniser finds links, embeds or tags inside code blocks or inline code.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "markdown/note_limits.h"

namespace korvel::markdown {

// Thrown by the functions below when the parse needs more memory than its budget, or the system
// refuses it some. The parser's own memory is freed before it leaves.
class ParseMemoryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// `text` with every code block (fenced or indented, closing fence included) and every inline
// code span (backticks included) overwritten by spaces: same byte length, every other byte as
// it was. HTML and link destinations are not code and stay.
std::string walk_events(std::string_view text);

// One parse of `text`: its masked form (as walk_events) and the destination of every link
// (inline, reference and autolink; images are not links), in document order.
struct MarkdownScan {
    std::string masked;
    std::vector<std::string> link_destinations;
};
// A text longer than `piece_bytes` is parsed a piece at a time, each piece ending where a
// top-level block (or an item of a top-level list) starts, with the same result as one parse
// of the whole: the parser holds the tree of one piece, not of the text.
inline constexpr size_t kParsePieceBytes = size_t{64} << 10;
MarkdownScan scan_markdown(std::string_view text, size_t piece_bytes = kParsePieceBytes);

}  // namespace korvel::markdown
