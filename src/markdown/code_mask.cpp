#include "markdown/code_mask.h"

#include <cmark.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace korvel::markdown {
namespace {

struct DocFree {
    void operator()(cmark_node* n) const { cmark_node_free(n); }
};
struct IterFree {
    void operator()(cmark_iter* i) const { cmark_iter_free(i); }
};
using Doc = std::unique_ptr<cmark_node, DocFree>;

// The parser keeps its own copy and turns NUL into U+FFFD (three bytes), which would shift the
// columns it reports on that line; a one-byte stand-in keeps every column where it was.
Doc parse(std::string_view text) {
    std::string copy(text);
    std::replace(copy.begin(), copy.end(), '\0', '\x1A');
    return Doc(cmark_parse_document(copy.data(), copy.size(), CMARK_OPT_SOURCEPOS));
}

// Byte offsets of line starts, with the parser's own line endings: LF, CR LF and a lone CR.
std::vector<size_t> line_starts(std::string_view text) {
    std::vector<size_t> starts{0};
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' || (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'))) {
            starts.push_back(i + 1);
        }
    }
    return starts;
}

class Positions {
public:
    explicit Positions(std::string_view text) : text_(text), starts_(line_starts(text)) {}

    // Offset of a 1-based (line, byte column); column 0 means the end of the line before.
    size_t offset(int line, int column) const {
        if (line < 1) return 0;
        if (static_cast<size_t>(line) > starts_.size()) return text_.size();
        size_t at = starts_[line - 1] + static_cast<size_t>(std::max(column, 1)) - 1;
        if (column < 1) at = starts_[line - 1];
        return std::min(at, text_.size());
    }
    size_t line_start(int line) const { return offset(line, 1); }

private:
    std::string_view text_;
    std::vector<size_t> starts_;
};

size_t run_length(std::string_view text, size_t at, char c) {
    size_t n = 0;
    while (at + n < text.size() && text[at + n] == c) ++n;
    return n;
}

// Source range [begin, end) of one code span. The parser's inline columns are exact on a
// paragraph's first line but not on continuation lines inside containers (block quotes), so
// the reported start is used only when backticks really open there; otherwise the span is the
// first unescaped backtick run at or after `from` on its line. The end is found from the
// opening run, never from the reported end: a span closes at the next run of equal length.
std::pair<size_t, size_t> locate_span(std::string_view text, size_t reported, size_t from) {
    size_t open = std::string_view::npos;
    size_t probe = reported;
    if (probe > from && probe <= text.size() && text[probe - 1] == ' ') --probe;  // stripped space
    if (probe > from && probe <= text.size() && text[probe - 1] == '`') {
        size_t b = probe;
        while (b > from && text[b - 1] == '`') --b;
        open = b;
    }
    if (open == std::string_view::npos) {
        for (size_t i = from; i < text.size(); ++i) {
            if (text[i] != '`') continue;
            size_t n = run_length(text, i, '`');
            // An escaped backtick does not open; the rest of its run may.
            bool escaped = i > 0 && text[i - 1] == '\\';
            if (escaped && n == 1) continue;
            open = escaped ? i + 1 : i;
            break;
        }
        if (open == std::string_view::npos) return {text.size(), text.size()};
    }
    size_t n = run_length(text, open, '`');
    for (size_t i = open + n; i < text.size();) {
        size_t m = run_length(text, i, '`');
        if (m == 0) {
            ++i;
            continue;
        }
        if (m == n) return {open, i + m};
        i += m;
    }
    return {open, text.size()};
}

void mask(std::string& out, size_t begin, size_t end) {
    end = std::min(end, out.size());
    if (begin < end) std::fill(out.begin() + begin, out.begin() + end, ' ');
}

template <class F>
void walk(cmark_node* doc, F&& visit) {
    std::unique_ptr<cmark_iter, IterFree> it(cmark_iter_new(doc));
    cmark_event_type ev;
    while ((ev = cmark_iter_next(it.get())) != CMARK_EVENT_DONE) visit(ev, cmark_iter_get_node(it.get()));
}

}  // namespace

MarkdownScan scan_markdown(std::string_view text) {
    MarkdownScan scan{std::string(text), {}};
    Doc doc = parse(text);
    if (!doc) return scan;
    std::string& out = scan.masked;
    Positions pos(text);
    size_t last_span_end = 0;
    walk(doc.get(), [&](cmark_event_type ev, cmark_node* n) {
        if (ev != CMARK_EVENT_ENTER) return;
        cmark_node_type type = cmark_node_get_type(n);
        if (type == CMARK_NODE_CODE_BLOCK) {
            size_t begin = pos.offset(cmark_node_get_start_line(n), cmark_node_get_start_column(n));
            int end_line = cmark_node_get_end_line(n);
            int end_col = cmark_node_get_end_column(n);
            // An end column of 0 names the end of the line before; otherwise it is inclusive.
            size_t end = end_col < 1 ? pos.line_start(end_line) : pos.offset(end_line, end_col) + 1;
            mask(out, begin, end);
        } else if (type == CMARK_NODE_CODE) {
            int line = cmark_node_get_start_line(n);
            size_t from = std::max(pos.line_start(line), last_span_end);
            size_t reported = pos.offset(line, cmark_node_get_start_column(n));
            auto [begin, end] = locate_span(text, std::max(reported, from), from);
            mask(out, begin, end);
            last_span_end = end;
        } else if (type == CMARK_NODE_LINK) {
            const char* url = cmark_node_get_url(n);
            scan.link_destinations.emplace_back(url != nullptr ? url : "");
        }
    });
    return scan;
}

std::string walk_events(std::string_view text) { return scan_markdown(text).masked; }

}  // namespace korvel::markdown
