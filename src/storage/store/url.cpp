/*
 * Turns URL text into a Url value, and offers helpers that decode form queries, repair UTF-8 and
 * hide credentials. parse filters the input, then cuts it from the outside in: scheme, fragment,
 * query, then authority and path, with the host going through parse_host (and for brackets
 * parse_ipv6 and serialize_ipv6) and the path through serialize_path. The encoding steps share
 * append_encoded and differ only in the byte set they pass. The redaction functions do not go
 * through parse, so they also work on text that parse refuses. No state is kept between calls.
 */
#include "storage/store/url.h"

#include <array>
#include <cctype>
#include <cstdint>

#include "core/hex.h"

namespace korvel::url {
namespace {

bool is_hex(char c) { return hex::digit_value(c) >= 0; }

// Above 0x7E lie DEL and the non-ASCII bytes, so a UTF-8 letter is escaped byte by byte. '%' is in
// none of the three sets: an escape already in the input passes through as it stands and is not
// encoded twice.
bool in_c0_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
bool in_query_set(unsigned char c) {
    return in_c0_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool in_path_set(unsigned char c) {
    return in_query_set(c) || c == '?' || c == '`' || c == '{' || c == '}';
}

template <class Pred>
void append_encoded(std::string& out, std::string_view s, Pred in_set) {
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (in_set(c)) {
            hex::append_percent(out, c);
        } else {
            out += ch;
        }
    }
}

// Controls not listed here, such as 0x01, are let through and then percent-encoded by parse_host.
// '%' is not listed either, so a host may carry escapes.
bool forbidden_host_char(unsigned char c) {
    switch (c) {
        case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':':
        case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}

// WHATWG IPv6 parsing of the text between the brackets.
std::optional<std::array<uint16_t, 8>> parse_ipv6(std::string_view in) {
    std::array<uint16_t, 8> addr{};
    // piece is the next slot to fill. compress, once set, is the slot where the groups after "::"
    // begin, and -1 means no "::" yet. The zeros of the gap come from addr being zero-initialised.
    int piece = 0;
    int compress = -1;
    size_t p = 0;
    auto at = [&](size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        // The gap itself uses up one slot, so "::" stands for at least one zero piece:
        // "1:2:3:4:5:6:7::8" finds piece at 8 when it reaches the last group and is refused.
        compress = ++piece;
    }
    while (at(p) != -1) {
        if (piece == 8) return std::nullopt;
        if (at(p) == ':') {
            if (compress != -1) return std::nullopt;
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        while (length < 4 && at(p) != -1 && is_hex(static_cast<char>(at(p)))) {
            value = value * 16 + hex::digit_value(static_cast<char>(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return std::nullopt;
            // The digits just read as hex were the first decimal number of an embedded IPv4
            // address, so step back and read them again in base 10. The address fills two slots,
            // hence the limit of 6 on piece.
            p -= length;
            if (piece > 6) return std::nullopt;
            int seen = 0;
            while (at(p) != -1) {
                int v4 = -1;
                if (seen > 0) {
                    if (at(p) == '.' && seen < 4) ++p;
                    else return std::nullopt;
                }
                if (at(p) < '0' || at(p) > '9') return std::nullopt;
                while (at(p) >= '0' && at(p) <= '9') {
                    int n = at(p) - '0';
                    // -1 means no digit yet. A further digit after a leading 0 is refused, so "0"
                    // passes and "01" does not.
                    if (v4 == -1) v4 = n;
                    else if (v4 == 0) return std::nullopt;
                    else v4 = v4 * 10 + n;
                    if (v4 > 255) return std::nullopt;
                    ++p;
                }
                addr[piece] = static_cast<uint16_t>(addr[piece] * 0x100 + v4);
                ++seen;
                if (seen == 2 || seen == 4) ++piece;
            }
            if (seen != 4) return std::nullopt;
            break;
        } else if (at(p) == ':') {
            ++p;
            // A single colon at the end, as in "1:", is refused. "1::" gets past this because the
            // second colon is still there for the top of the loop.
            if (at(p) == -1) return std::nullopt;
        } else if (at(p) != -1) {
            return std::nullopt;
        }
        addr[piece++] = static_cast<uint16_t>(value);
    }
    // Move the groups after the gap to the end of the address. "1::2" stores 1 in slot 0 and 2 in
    // slot 2 with compress 2 and piece 3, so one swap takes the 2 to slot 7 and leaves zeros
    // between.
    if (compress != -1) {
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(addr[piece], addr[compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    return addr;
}

std::string serialize_ipv6(const std::array<uint16_t, 8>& addr) {
    // The first longest run of two or more zero pieces is compressed.
    int best = -1, best_len = 1;
    // The strict comparison with best_len, which starts at 1, skips a lone zero and keeps the
    // earlier of two equal runs.
    for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && addr[j] == 0) ++j;
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j == i ? i + 1 : j;
    }
    std::string out = "[";
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && addr[i] == 0) continue;
        ignore0 = false;
        if (best == i) {
            // A piece before the run has already written its own ':', so one more completes the
            // "::": 1,0,0,0,0,0,0,2 becomes "1:" + ":" + "2". At the start nothing precedes the
            // run and both colons are written here.
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        out += hex::minimal(addr[i]);
        if (i != 7) out += ':';
    }
    return out + "]";
}

// Bracketed text is parsed and written out again, so different spellings of one IPv6 address give
// the same host. Other text stays opaque and its letter case is kept. Empty text gives an empty
// host; parse decides beforehand whether that is allowed.
Result<std::string, std::string> parse_host(std::string_view in) {
    if (!in.empty() && in.front() == '[') {
        if (in.size() < 2 || in.back() != ']') return err(std::string("invalid IPv6 address"));
        auto addr = parse_ipv6(in.substr(1, in.size() - 2));
        if (!addr) return err(std::string("invalid IPv6 address"));
        return serialize_ipv6(*addr);
    }
    for (char c : in) {
        if (forbidden_host_char(static_cast<unsigned char>(c)))
            return err(std::string("invalid domain character"));
    }
    std::string out;
    append_encoded(out, in, in_c0_set);
    return out;
}

bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
// Two dots can each be written plainly or as an escape in either case, so the longest spelling,
// "%2e%2e", has six bytes. The length test spares longer segments the lowercase copy.
bool double_dot(std::string_view s) {
    if (s.size() < 2 || s.size() > 6) return false;
    std::string lower;
    for (char c : s) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// "/a/../b" pushes "a", pops it and pushes "b", giving "/b". A ".." with nothing left to pop is
// ignored, so the path cannot climb above its root. Empty segments are kept: "/a//b" stays as it
// is.
std::string serialize_path(std::string_view raw) {
    // raw starts with "/" (or is empty); segments are split on "/" with dot segments resolved.
    if (raw.empty()) return {};
    std::vector<std::string> segs;
    size_t start = 1;
    while (true) {
        size_t slash = raw.find('/', start);
        bool last = slash == std::string_view::npos;
        std::string_view seg = raw.substr(start, last ? std::string_view::npos : slash - start);
        if (double_dot(seg)) {
            if (!segs.empty()) segs.pop_back();
            // A final dot segment leaves an empty one behind so that the trailing slash survives:
            // "/a/b/.." becomes "/a/", and "/.." becomes "/".
            if (last) segs.emplace_back();
        } else if (single_dot(seg)) {
            if (last) segs.emplace_back();
        } else {
            std::string enc;
            append_encoded(enc, seg, in_path_set);
            segs.push_back(std::move(enc));
        }
        if (last) break;
        start = slash + 1;
    }
    std::string out;
    for (const auto& s : segs) out += "/" + s;
    return out;
}

}  // namespace

Result<Url, std::string> parse(std::string_view raw) {
    // Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
    std::string input;
    for (char c : raw) {
        if (c != '\t' && c != '\n' && c != '\r') input += c;
    }

    Url url;
    size_t colon = input.find(':');
    if (colon == std::string::npos || colon == 0) return err(std::string("relative URL without a base"));
    // The first character must be a letter, so "s3" passes and "3s" does not. Letters are lowered
    // on the way, which lets callers compare the scheme directly.
    for (size_t i = 0; i < colon; ++i) {
        char c = input[i];
        bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        bool ok = alpha || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
        if (!ok) return err(std::string("relative URL without a base"));
        url.scheme += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    }
    // From here on the pieces are views into input, which has to stay alive and unchanged until
    // they have been copied into url.
    std::string_view rest = std::string_view(input).substr(colon + 1);

    // The fragment and then the query are cut off first; neither can hold the other's marker.
    if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    std::optional<std::string_view> query;
    if (size_t q = rest.find('?'); q != std::string_view::npos) {
        query = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }
    // A "?" with nothing after it gives a query that is present but empty, which differs from
    // having no query.
    if (query) {
        url.query.emplace();
        append_encoded(*url.query, *query, in_query_set);
    }

    if (rest.substr(0, 2) != "//") {
        // No authority. A rooted path is split, resolved and encoded as after a host; an opaque
        // one has its controls and non-ASCII bytes encoded. Either way the path never holds a
        // raw control byte.
        if (rest.starts_with('/')) {
            url.path = serialize_path(rest);
        } else {
            append_encoded(url.path, rest, in_c0_set);
            // A space that ends an opaque path stood before "?" or "#" (the input's own trailing
            // spaces are gone): encoded, so writing the URL out does not lose it.
            if (url.path.ends_with(' ')) url.path.replace(url.path.size() - 1, 1, "%20");
        }
        return url;
    }
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);

    bool had_userinfo = false;
    // The path is already cut off, so an '@' in an object name is not taken for user information.
    // The last '@' counts: in "u@x@h" the host is "h".
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
        authority = authority.substr(at + 1);
        had_userinfo = true;
    }
    std::string_view host_text = authority;
    std::string_view port_text;
    bool has_port = false;
    // The port follows the last ':' outside brackets.
    bool in_brackets = false;
    // The scan stops at the first colon outside brackets, so "a:1:2" has the port text "1:2",
    // which the digit check refuses. The colons inside "[::1]:80" are passed over.
    for (size_t i = 0; i < authority.size(); ++i) {
        if (authority[i] == '[') in_brackets = true;
        if (authority[i] == ']') in_brackets = false;
        if (authority[i] == ':' && !in_brackets) {
            host_text = authority.substr(0, i);
            port_text = authority.substr(i + 1);
            has_port = true;
            break;
        }
    }
    if ((had_userinfo || has_port) && host_text.empty()) return err(std::string("empty host"));
    if (has_port && !port_text.empty()) {
        uint32_t port = 0;
        for (char c : port_text) {
            if (c < '0' || c > '9') return err(std::string("invalid port number"));
            port = port * 10 + static_cast<uint32_t>(c - '0');
            // Testing after each digit keeps port far from overflow however long the text is.
            // Leading zeros do no harm: "00080" is 80. A colon with no digits after it leaves the
            // port unset.
            if (port > 65535) return err(std::string("invalid port number"));
        }
        url.port = static_cast<uint16_t>(port);
    }
    url.host = KORVEL_TRY(parse_host(host_text));
    url.path = serialize_path(path);
    return url;
}

std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            out += static_cast<char>(b);
            ++i;
            continue;
        }
        int need = 0;
        // lo and hi bound the second byte only. The narrowed ranges shut out overlong forms (after
        // E0 and F0), surrogates (after ED) and code points above U+10FFFF (after F4).
        unsigned char lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        }
        // On failure j stays at the byte that did not fit, which is then read afresh as a possible
        // lead byte: E2 82 41 gives one replacement character and then "A". A byte that cannot
        // lead has need 0 and is replaced alone.
        size_t j = i + 1;
        bool ok = need > 0;
        for (int k = 0; ok && k < need; ++k, ++j) {
            if (j >= s.size()) {
                ok = false;
                break;
            }
            auto c = static_cast<unsigned char>(s[j]);
            unsigned char l = k == 0 ? lo : 0x80, h = k == 0 ? hi : 0xBF;
            if (c < l || c > h) {
                ok = false;
                break;
            }
        }
        if (ok) {
            out.append(s.substr(i, j - i));
        } else {
            out += "\xEF\xBF\xBD";  // for the maximal invalid prefix s[i, j)
        }
        i = j;
    }
    return out;
}

// Pieces are split before they are decoded, so an escaped "%26" or "%3D" stays part of its key or
// value.
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view query) {
    auto decode = [](std::string_view s) {
        std::string bytes;
        for (size_t i = 0; i < s.size(); ++i) {
            // A '%' without two hex digits after it is copied as it is; nothing is refused.
            if (s[i] == '+') {
                bytes += ' ';
            } else if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
                bytes += static_cast<char>(hex::digit_value(s[i + 1]) * 16 + hex::digit_value(s[i + 2]));
                i += 2;
            } else {
                bytes += s[i];
            }
        }
        // UTF-8 is checked only once all escapes are joined, since one character may be spread
        // over several, as in "%C3%A9".
        return utf8_lossy(bytes);
    };
    std::vector<std::pair<std::string, std::string>> out;
    size_t start = 0;
    while (start <= query.size()) {
        size_t amp = query.find('&', start);
        if (amp == std::string_view::npos) amp = query.size();
        std::string_view piece = query.substr(start, amp - start);
        // Empty pieces are dropped, so "a&&b" gives two pairs. Only the first '=' splits: "a=b=c"
        // is ("a", "b=c"), and "a" alone has an empty value.
        if (!piece.empty()) {
            size_t eq = piece.find('=');
            std::string_view key = piece.substr(0, eq);
            std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
            out.emplace_back(decode(key), decode(value));
        }
        start = amp + 1;
    }
    return out;
}


namespace {

// Matching is by substring and ignores case, so "X-Amz-Signature" is caught by "sig". Harmless
// names such as "monkey" are caught too, which costs only a hidden value.
bool secret_key_name(std::string key) {
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* word : {"sig", "token", "secret", "password", "passwd", "pwd", "credential",
                             "key", "auth", "sas"}) {
        if (key.find(word) != std::string::npos) return true;
    }
    return false;
}

// Where the authority of a "scheme://authority..." text lies; nothing without "://".
std::optional<std::pair<size_t, size_t>> authority_span(std::string_view uri) {
    size_t scheme_end = uri.find("://");
    if (scheme_end == std::string_view::npos) return std::nullopt;
    size_t start = scheme_end + 3;
    size_t end = uri.find_first_of("/?#", start);
    if (end == std::string_view::npos) end = uri.size();
    return std::make_pair(start, end);
}

bool has_userinfo(std::string_view uri) {
    auto span = authority_span(uri);
    return span && uri.substr(span->first, span->second - span->first).find('@') !=
                       std::string_view::npos;
}

}  // namespace

std::string redact(std::string_view uri) {
    std::string out;
    size_t at = 0;
    if (auto span = authority_span(uri)) {
        std::string_view authority = uri.substr(span->first, span->second - span->first);
        out.append(uri.substr(0, span->first));
        if (size_t sign = authority.rfind('@'); sign != std::string_view::npos) {
            out += kRedacted;
            out.append(authority.substr(sign));
        } else {
            out.append(authority);
        }
        at = span->second;
    }
    size_t q = uri.find('?', at);
    if (q == std::string_view::npos) return out.append(uri.substr(at));
    out.append(uri.substr(at, q + 1 - at));
    size_t hash = uri.find('#', q);
    std::string_view query = uri.substr(q + 1, hash == std::string_view::npos ? hash : hash - q - 1);
    size_t start = 0;
    while (start <= query.size()) {
        size_t amp = query.find('&', start);
        if (amp == std::string_view::npos) amp = query.size();
        std::string_view piece = query.substr(start, amp - start);
        size_t eq = piece.find('=');
        // The decision is made on the decoded pair, so an escaped key name or an escaped URL in
        // the value is still recognised. The output takes the original bytes, which keeps visible
        // pieces exactly as written. A piece holds no '&', so at most one pair comes back.
        auto decoded = parse_form(piece);
        bool hide = false;
        if (eq != std::string_view::npos && !decoded.empty()) {
            const auto& [key, value] = decoded[0];
            hide = secret_key_name(key) || has_userinfo(value);
        }
        if (hide) {
            out.append(piece.substr(0, eq + 1)).append(kRedacted);
        } else {
            out.append(piece);
        }
        if (amp < query.size()) out += '&';
        start = amp + 1;
    }
    if (hash != std::string_view::npos) out.append(uri.substr(hash));
    return out;
}

std::string redact_userinfo_in_text(std::string_view text) {
    std::string out;
    size_t at = 0;
    while (true) {
        size_t sep = text.find("://", at);
        if (sep == std::string_view::npos) break;
        size_t start = sep + 3;
        // Inside prose an authority also ends at a blank or a quote.
        size_t end = text.find_first_of("/?#\"'`<> \t\r\n", start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view authority = text.substr(start, end - start);
        out.append(text.substr(at, start - at));
        if (size_t sign = authority.rfind('@'); sign != std::string_view::npos) {
            out += kRedacted;
            out.append(authority.substr(sign));
        } else {
            out.append(authority);
        }
        // end is never before start, so each round moves past the "://" it found and the loop
        // ends.
        at = end;
    }
    return out.append(text.substr(at));
}

}  // namespace korvel::url
