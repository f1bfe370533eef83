#include "query/parser/location.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/utf8.h"

namespace korvel::cypher {
namespace {

// Past this many code points a line is shown as a window around the span, and the quoted text
// is cut: a query generated on one line can be many kilobytes long.
constexpr size_t kWindowBefore = 40;
constexpr size_t kWindowWidth = 100;
constexpr size_t kMaxQuoted = 40;

struct CodePoint {
    size_t byte = 0;
    size_t bytes = 1;
    char32_t cp = 0;
};

std::vector<CodePoint> code_points(std::string_view s) {
    std::vector<CodePoint> out;
    for (size_t i = 0; i < s.size();) {
        auto [cp, n] = utf8::decode(s, i);
        out.push_back({i, n, cp});
        i += n;
    }
    return out;
}

// Control characters would break the caret alignment or the terminal: shown as '?'; tabs stay
// tabs on both lines so the caret stays under the span.
void append_shown(std::string& out, std::string_view line, const CodePoint& c) {
    if (c.cp == '\t' || c.cp >= 0x20) {
        if (c.cp == 0x7f) {
            out += '?';
        } else if (c.bytes == 1 && static_cast<unsigned char>(line[c.byte]) >= 0x80) {
            out += '?';  // a byte that is not UTF-8
        } else {
            out.append(line.substr(c.byte, c.bytes));
        }
    } else {
        out += '?';
    }
}

std::string quoted(std::string_view text) {
    std::string out;
    size_t count = 0;
    for (size_t i = 0; i < text.size();) {
        auto [cp, n] = utf8::decode(text, i);
        if (count == kMaxQuoted) {
            out += "...";
            break;
        }
        if (cp == '\n' || cp == '\r' || cp == '\t') {
            out += ' ';
        } else {
            append_shown(out, text, CodePoint{i, n, cp});
        }
        i += n;
        ++count;
    }
    return out;
}

}  // namespace

std::string describe_location(std::string_view text, Span span) {
    const size_t start = static_cast<size_t>(std::min<uint64_t>(span.start, text.size()));
    const size_t end = std::max(start, static_cast<size_t>(std::min<uint64_t>(span.end, text.size())));

    const size_t line_start = [&] {
        const size_t nl = text.rfind('\n', start == 0 ? 0 : start - 1);
        return (start == 0 || nl == std::string_view::npos) ? 0 : nl + 1;
    }();
    size_t line_end = text.find('\n', start);
    if (line_end == std::string_view::npos) line_end = text.size();
    std::string_view line = text.substr(line_start, line_end - line_start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t line_no = 1 + static_cast<size_t>(std::count(text.begin(), text.begin() + line_start, '\n'));

    const std::vector<CodePoint> cps = code_points(line);
    const size_t offset = start - line_start;  // bytes into the line
    size_t col = 0;                            // code points before the span
    while (col < cps.size() && cps[col].byte < offset) ++col;
    size_t span_cps = 0;
    while (col + span_cps < cps.size() && line_start + cps[col + span_cps].byte < end) ++span_cps;

    std::string out = "line " + std::to_string(line_no) + ", column " + std::to_string(col + 1);
    if (start == end && start == text.size()) {
        out += ", at the end of the query:";
    } else if (start == end) {
        out += ":";
    } else {
        out += ", near `" + quoted(text.substr(start, end - start)) + "`:";
    }

    size_t first = 0;
    size_t last = cps.size();
    if (cps.size() > kWindowWidth) {
        first = col > kWindowBefore ? col - kWindowBefore : 0;
        last = std::min(cps.size(), first + kWindowWidth);
    }
    std::string shown = "  ";
    std::string carets = "  ";
    if (first > 0) {
        shown += "...";
        carets += "   ";
    }
    for (size_t i = first; i < last; ++i) {
        append_shown(shown, line, cps[i]);
        if (i < col) carets += cps[i].cp == '\t' ? '\t' : ' ';
    }
    if (last < cps.size()) shown += "...";
    const size_t shown_span = std::max<size_t>(1, std::min(span_cps, last > col ? last - col : 1));
    carets.append(shown_span, '^');
    out += "\n" + shown + "\n" + carets;
    return out;
}

}  // namespace korvel::cypher
