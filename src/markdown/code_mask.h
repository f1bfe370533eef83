// Masking of code: the one place that asks the CommonMark parser where code is, so that no
// recogniser finds links, embeds or tags inside code blocks or inline code.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvel::markdown {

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
MarkdownScan scan_markdown(std::string_view text);

}  // namespace korvel::markdown
