#include "markdown/code_mask.h"

#include <cmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace korvel::markdown {
namespace {

// The parser's memory. The library's own allocator aborts the process when an allocation
// fails, and the library checks no result of ours, so a refusal cannot be returned: it is
// thrown, unwinding out of the library's frames. Every block is linked into its arena, which
// frees whatever is left when the parse ends, so the blocks of a parse abandoned half-way (and
// the parser's structures, now inconsistent) are never touched by the library again.
class ParseArena {
public:
    explicit ParseArena(size_t budget) : budget_(budget) {
        head_.prev = head_.next = &head_;
        previous_ = t_arena;
        t_arena = this;
    }
    ~ParseArena() {
        t_arena = previous_;
        while (head_.next != &head_) release(head_.next);
    }
    ParseArena(const ParseArena&) = delete;
    ParseArena& operator=(const ParseArena&) = delete;

    cmark_mem* mem() { return &mem_; }

private:
    // Ahead of every block; a multiple of the largest alignment, so blocks stay aligned.
    struct alignas(std::max_align_t) Header {
        Header* prev;
        Header* next;
        ParseArena* arena;
        size_t size;
    };

    static void* calloc_cb(size_t n, size_t size) {
        if (size != 0 && n > SIZE_MAX / size) t_arena->refuse();
        void* p = t_arena->allocate(nullptr, n * size);
        std::memset(p, 0, n * size);
        return p;
    }
    static void* realloc_cb(void* p, size_t size) {
        if (p == nullptr) return t_arena->allocate(nullptr, size);
        Header* h = static_cast<Header*>(p) - 1;
        return h->arena->allocate(h, size);
    }
    static void free_cb(void* p) {
        if (p == nullptr) return;
        Header* h = static_cast<Header*>(p) - 1;
        h->arena->release(h);
    }

    // A block of `size` bytes, or `old` grown or shrunk to it (its contents kept).
    void* allocate(Header* old, size_t size) {
        const size_t before = old != nullptr ? old->size : 0;
        if (size > budget_ || used_ - before > budget_ - size) refuse();
        if (old != nullptr) unlink(old);
        auto* h = static_cast<Header*>(std::realloc(old, sizeof(Header) + size));
        if (h == nullptr) {
            if (old != nullptr) link(old);  // still ours, still freed with the arena
            throw ParseMemoryError("out of memory");
        }
        used_ = used_ - before + size;
        h->arena = this;
        h->size = size;
        link(h);
        return h + 1;
    }
    void release(Header* h) {
        unlink(h);
        used_ -= h->size;
        std::free(h);
    }
    void link(Header* h) {
        h->prev = &head_;
        h->next = head_.next;
        head_.next->prev = h;
        head_.next = h;
    }
    static void unlink(Header* h) {
        h->prev->next = h->next;
        h->next->prev = h->prev;
    }
    [[noreturn]] void refuse() const {
        throw ParseMemoryError("it needs more than " + std::to_string(budget_) +
                               " bytes of memory to parse");
    }

    static thread_local ParseArena* t_arena;

    cmark_mem mem_{calloc_cb, realloc_cb, free_cb};
    Header head_{};
    ParseArena* previous_ = nullptr;
    size_t budget_;
    size_t used_ = 0;
};

thread_local ParseArena* ParseArena::t_arena = nullptr;

// The parser keeps its own copy and turns NUL into U+FFFD (three bytes), which would shift the
// columns it reports on that line; a one-byte stand-in keeps every column where it was. Nothing
// here is freed through the library: should an allocation be refused, its structures are left
// half-built, and the arena frees their memory instead.
cmark_node* parse(std::string_view text, ParseArena& arena) {
    std::string copy(text);
    std::replace(copy.begin(), copy.end(), '\0', '\x1A');
    cmark_parser* parser = cmark_parser_new_with_mem(CMARK_OPT_SOURCEPOS, arena.mem());
    cmark_parser_feed(parser, copy.data(), copy.size());
    cmark_node* doc = cmark_parser_finish(parser);
    cmark_parser_free(parser);
    return doc;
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

// Visits the nodes of `doc` in document order, stopping on entering `stop` (if given).
template <class F>
void walk(cmark_node* doc, cmark_node* stop, F&& visit) {
    cmark_iter* it = cmark_iter_new(doc);
    cmark_event_type ev;
    while ((ev = cmark_iter_next(it)) != CMARK_EVENT_DONE) {
        cmark_node* n = cmark_iter_get_node(it);
        if (n == stop) break;
        visit(ev, n);
    }
    cmark_iter_free(it);
}

// The block whose inline content holds `n`.
cmark_node* leaf_block(cmark_node* n) {
    cmark_node* p = cmark_node_parent(n);
    while (p != nullptr) {
        const cmark_node_type t = cmark_node_get_type(p);
        if (t < CMARK_NODE_FIRST_INLINE || t > CMARK_NODE_LAST_INLINE) return p;
        p = cmark_node_parent(p);
    }
    return n;
}

// Offset just past the line ending of the line that holds `at` (the parser's line endings).
size_t line_end_after(std::string_view text, size_t at) {
    for (size_t i = at; i < text.size(); ++i) {
        if (text[i] == '\n') return i + 1;
        if (text[i] == '\r') return i + 1 < text.size() && text[i + 1] == '\n' ? i + 2 : i + 1;
    }
    return text.size();
}

// Where the next piece of a text may start after `doc`, the parse of a piece that does not end
// the text: the first line of its last top-level block, or of the last item of a list that is
// its only block. The block structure of every line before that is what the whole text gives
// (blocks are decided line by line), and that line starts its block afresh, as it does there.
// Null when the piece holds no such line (one block that is not a list of several items).
cmark_node* next_piece_start(cmark_node* doc) {
    cmark_node* last = cmark_node_last_child(doc);
    if (last == nullptr) return nullptr;
    if (last != cmark_node_first_child(doc)) return last;
    if (cmark_node_get_type(last) != CMARK_NODE_LIST) return nullptr;
    cmark_node* item = cmark_node_last_child(last);
    return item != cmark_node_first_child(last) ? item : nullptr;
}

// Masks the code of `piece` (the text's bytes from `base`) into `scan` and adds its link
// destinations, for the nodes before `stop` (every node when null).
void take_piece(cmark_node* doc, cmark_node* stop, std::string_view piece, size_t base,
                MarkdownScan& scan) {
    const Positions pos(piece);
    size_t last_span_end = 0;
    walk(doc, stop, [&](cmark_event_type ev, cmark_node* n) {
        if (ev != CMARK_EVENT_ENTER) return;
        cmark_node_type type = cmark_node_get_type(n);
        if (type == CMARK_NODE_CODE_BLOCK) {
            size_t begin = pos.offset(cmark_node_get_start_line(n), cmark_node_get_start_column(n));
            int end_line = cmark_node_get_end_line(n);
            int end_col = cmark_node_get_end_column(n);
            // An end column of 0 names the end of the line before; otherwise it is inclusive.
            size_t end = end_col < 1 ? pos.line_start(end_line) : pos.offset(end_line, end_col) + 1;
            mask(scan.masked, base + begin, base + end);
        } else if (type == CMARK_NODE_CODE) {
            int line = cmark_node_get_start_line(n);
            size_t from = std::max(pos.line_start(line), last_span_end);
            size_t reported = pos.offset(line, cmark_node_get_start_column(n));
            // A span lies inside its block: the search for its backticks never runs past the
            // block's last line, whatever follows it.
            const size_t limit = std::max(from, pos.line_start(cmark_node_get_end_line(leaf_block(n)) + 1));
            auto [begin, end] = locate_span(piece.substr(0, limit), std::max(reported, from), from);
            mask(scan.masked, base + begin, base + end);
            last_span_end = end;
        } else if (type == CMARK_NODE_LINK) {
            const char* url = cmark_node_get_url(n);
            scan.link_destinations.emplace_back(url != nullptr ? url : "");
        }
    });
}

}  // namespace

MarkdownScan scan_markdown(std::string_view text, size_t piece_bytes) {
    MarkdownScan scan{std::string(text), {}};
    const size_t budget = parse_budget(text.size());
    // A large text is parsed a piece at a time, so the parser's tree (many times the size of
    // the text) is held for one piece only. Link reference definitions hold for the whole
    // text, so one that may hold any ("]:" is part of every definition) is parsed whole.
    if (text.find("]:") != std::string_view::npos) piece_bytes = text.size();
    piece_bytes = std::max<size_t>(piece_bytes, 1);
    for (size_t start = 0; start < text.size();) {
        for (size_t want = piece_bytes;; want = want > text.size() / 2 ? text.size() : want * 2) {
            const size_t end = want >= text.size() - start ? text.size() : line_end_after(text, start + want);
            const std::string_view piece = text.substr(start, end - start);
            // Owns every node the parse makes and frees them all when the piece is done.
            ParseArena arena(budget);
            cmark_node* doc = parse(piece, arena);
            if (doc == nullptr) throw ParseMemoryError("the parser returned no document");
            if (end == text.size()) {
                take_piece(doc, nullptr, piece, start, scan);
                start = end;
                break;
            }
            cmark_node* next = next_piece_start(doc);
            if (next == nullptr) continue;  // one block so far: a longer piece
            const size_t cut = Positions(piece).line_start(cmark_node_get_start_line(next));
            // The parser skips a byte-order mark at the start of a text only.
            if (cut == 0 || piece.substr(cut).starts_with("\xEF\xBB\xBF")) continue;
            take_piece(doc, next, piece, start, scan);
            start += cut;
            break;
        }
    }
    return scan;
}
std::string walk_events(std::string_view text) { return scan_markdown(text).masked; }

}  // namespace korvel::markdown
