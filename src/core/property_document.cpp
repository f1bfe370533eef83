#include "core/property_document.h"

#include <array>
#include <string>
#include <vector>

#include "core/json/plain_decimal.h"

namespace korvel::record_json {
namespace {

// A number the general reader would read the same way without being asked: a short integer
// (at most 18 digits, no leading zero, not "-0", as its own quick path takes them) or a plain
// decimal with a fraction and no exponent (which it reads as from_chars would). False for any
// other text, which the reader then takes.
bool quick_number(std::string_view t, PlainEntry& e) {
    const char* p = t.data();
    const char* const end = p + t.size();
    const bool minus = p != end && *p == '-';
    if (minus) ++p;
    const char* const first = p;
    uint64_t v = 0;
    while (p != end && p - first < 19 && *p >= '0' && *p <= '9') v = v * 10 + static_cast<uint64_t>(*p++ - '0');
    const auto count = p - first;
    if (count == 0 || count > 18 || (*first == '0' && count > 1)) return false;
    if (p == end) {
        if (minus && v == 0) return false;
        e.kind = PlainEntry::Kind::Int;
        e.i = minus ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
        return true;
    }
    if (*p++ != '.') return false;
    const char* const fraction = p;
    // The digits as one integer while they fit (leading zeros do not count).
    int significant = v == 0 ? 0 : static_cast<int>(count);
    while (p != end && *p >= '0' && *p <= '9') {
        if (v != 0 || *p != '0') ++significant;
        if (significant <= 19) v = v * 10 + static_cast<uint64_t>(*p - '0');
        ++p;
    }
    if (p == fraction || p != end) return false;
    if (significant > 19 || !json::scaled_decimal(v, static_cast<int>(p - fraction), e.d)) {
        if (!json::plain_decimal(t, e.d)) return false;
    } else if (minus) {
        e.d = -e.d;
    }
    e.kind = PlainEntry::Kind::Real;
    return true;
}

// Byte classes of the plain scanner: what ends a plain string (a quote, or what it cannot take:
// an escape, a control or non-ASCII byte), and what a number's text is made of.
constexpr uint8_t kStops = 1, kNumber = 2;
constexpr std::array<uint8_t, 256> kPlainClass = [] {
    std::array<uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c) {
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) t[c] |= kStops;
        if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E') t[c] |= kNumber;
    }
    return t;
}();

// The plain document's entries into `entries`; false for any other document.
bool scan_plain(std::string_view doc, std::vector<PlainEntry>& entries) {
    entries.clear();
    const char* p = doc.data();
    const char* const end = p + doc.size();
    auto ws = [&] {
        while (p != end && (*p == ' ' || *p == '\n' || *p == '\t' || *p == '\r')) ++p;
    };
    // A string without escapes, control or non-ASCII bytes; p at its opening quote.
    auto plain_string = [&](std::string_view& out) {
        const char* start = ++p;
        while (p != end && !(kPlainClass[static_cast<unsigned char>(*p)] & kStops)) ++p;
        if (p == end || *p != '"') return false;
        out = std::string_view(start, static_cast<size_t>(p - start));
        ++p;
        return true;
    };
    ws();
    if (p == end || *p != '{') return false;
    ++p;
    ws();
    if (p != end && *p == '}') {
        ++p;
    } else {
        while (true) {
            PlainEntry& e = entries.emplace_back();
            if (p == end || *p != '"' || !plain_string(e.key)) return false;
            ws();
            if (p == end || *p != ':') return false;
            ++p;
            ws();
            if (p == end) return false;
            const char c = *p;
            if (c == '"') {
                e.kind = PlainEntry::Kind::Text;
                if (!plain_string(e.text)) return false;
            } else if (c == '-' || (c >= '0' && c <= '9')) {
                const char* start = p;
                while (p != end && (kPlainClass[static_cast<unsigned char>(*p)] & kNumber)) ++p;
                const std::string_view text(start, static_cast<size_t>(p - start));
                if (!quick_number(text, e)) {
                    // The number as the general reader reads it, which must take the whole text.
                    json::Reader number(text);
                    auto n = number.read_number();
                    if (!n || !number.finish()) return false;
                    switch (n->type) {
                        // Integer texts above i64 keep their 64 bits, as everywhere else.
                        case json::Number::Type::U64: e.kind = PlainEntry::Kind::Int; e.i = static_cast<int64_t>(n->u); break;
                        case json::Number::Type::I64: e.kind = PlainEntry::Kind::Int; e.i = n->i; break;
                        case json::Number::Type::F64: e.kind = PlainEntry::Kind::Real; e.d = n->f; break;
                    }
                }
            } else {
                auto word = [&](std::string_view w) {
                    if (static_cast<size_t>(end - p) < w.size() || std::string_view(p, w.size()) != w) return false;
                    p += w.size();
                    return true;
                };
                if (word("true")) {
                    e.kind = PlainEntry::Kind::Bool;
                    e.i = 1;
                } else if (word("false")) {
                    e.kind = PlainEntry::Kind::Bool;
                } else if (word("null")) {
                    e.kind = PlainEntry::Kind::Null;
                } else {
                    return false;
                }
            }
            ws();
            if (p == end) return false;
            if (*p == '}') {
                ++p;
                break;
            }
            if (*p != ',') return false;
            ++p;
            ws();
        }
    }
    ws();
    return p == end;
}

}  // namespace

json::JsonResult<void> read_properties(json::Reader& r, PropertySink& sink) {
    KORVEL_TRY(r.begin_object("a map"));
    std::string key;
    while (KORVEL_TRY(r.next_key(key))) sink.value(key, KORVEL_TRY(Value::deserialize(r)));
    return {};
}

bool scan_plain_properties(std::string_view doc, std::vector<PlainEntry>& entries) { return scan_plain(doc, entries); }

json::JsonResult<void> read_properties(std::string_view doc, PropertySink& sink) {
    thread_local std::vector<PlainEntry> entries;
    if (scan_plain(doc, entries)) {
        for (const PlainEntry& e : entries) {
            switch (e.kind) {
                case PlainEntry::Kind::Null: sink.null(e.key); break;
                case PlainEntry::Kind::Bool: sink.boolean(e.key, e.i != 0); break;
                case PlainEntry::Kind::Int: sink.integer(e.key, e.i); break;
                case PlainEntry::Kind::Real: sink.real(e.key, e.d); break;
                case PlainEntry::Kind::Text: sink.text(e.key, e.text); break;
            }
        }
        return {};
    }
    json::Reader r(doc);
    KORVEL_TRY(read_properties(r, sink));
    return r.finish();
}

}  // namespace korvel::record_json
