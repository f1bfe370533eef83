#include "query/parser/lexer.h"

#include <array>
#include <charconv>
#include <cstring>
#include <limits>

namespace korvel::cypher::lexer {

namespace {

using K = TokenKind;

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_name_char(char c) { return is_alpha(c) || is_digit(c) || c == '_'; }

Span span_of(size_t s, size_t e) { return Span{s, e}; }

Diagnostic fail(DiagnosticCode code, std::string message, size_t s, size_t e) {
    return Diagnostic(code, std::move(message), span_of(s, e));
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Bytes that continue a name: ASCII letters, digits and `_`.
constexpr auto kNameChar = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; ++c) t[c] = is_name_char(static_cast<char>(c));
    return t;
}();

// Kind + 1 of the bytes that always form a token alone (no two-byte form, no comment start);
// 0 for every other byte.
constexpr auto kSingleByteToken = [] {
    std::array<uint8_t, 256> t{};
    const std::pair<char, TokenKind> singles[] = {
        {'+', K::Plus},     {'*', K::Star},     {'%', K::Percent},  {'^', K::Caret},
        {',', K::Comma},    {';', K::Semicolon}, {'|', K::Pipe},    {'(', K::LParen},
        {')', K::RParen},   {'[', K::LBracket}, {']', K::RBracket}, {'{', K::LBrace},
        {'}', K::RBrace},
    };
    for (const auto& [c, k] : singles) t[static_cast<uint8_t>(c)] = static_cast<uint8_t>(k) + 1;
    return t;
}();

// Whether `name` (name characters only) spells the lower-case `word` in any case. Setting bit
// 0x20 folds an ASCII upper-case letter onto its lower case and maps no digit or `_` onto a
// letter, so no other name character can match.
bool spells(std::string_view name, std::string_view word) {
    for (size_t i = 1; i < word.size(); ++i) {
        if ((name[i] | 0x20) != word[i]) return false;
    }
    return true;
}

// The keyword kind of a name, or Identifier. Dispatches on length and first letter, so a name
// is compared with at most a few keywords and no folded copy is built.
TokenKind keyword_kind(std::string_view name) {
    if (name.size() < 2 || name.size() > 10) return K::Identifier;
    auto is = [&](std::string_view word) { return spells(name, word); };
    const char first = static_cast<char>(name[0] | 0x20);
    switch (name.size()) {
        case 2:
            switch (first) {
                case 'a': return is("as") ? K::As : K::Identifier;
                case 'b': return is("by") ? K::By : K::Identifier;
                case 'i': return is("in") ? K::In : is("is") ? K::Is : K::Identifier;
                case 'o': return is("on") ? K::On : is("or") ? K::Or : K::Identifier;
                default: return K::Identifier;
            }
        case 3:
            switch (first) {
                case 'a':
                    return is("asc") ? K::Asc : is("all") ? K::All : is("and") ? K::And
                                                                              : K::Identifier;
                case 's': return is("set") ? K::Set : K::Identifier;
                case 'x': return is("xor") ? K::Xor : K::Identifier;
                case 'n': return is("not") ? K::Not : K::Identifier;
                case 'e': return is("end") ? K::End : K::Identifier;
                default: return K::Identifier;
            }
        case 4:
            switch (first) {
                case 'w': return is("with") ? K::With : is("when") ? K::When : K::Identifier;
                case 'd': return is("desc") ? K::Desc : K::Identifier;
                case 's': return is("skip") ? K::Skip : K::Identifier;
                case 'e': return is("ends") ? K::Ends : is("else") ? K::Else : K::Identifier;
                case 'c': return is("case") ? K::Case : K::Identifier;
                case 't': return is("then") ? K::Then : is("true") ? K::True : K::Identifier;
                case 'n': return is("null") ? K::Null : K::Identifier;
                default: return K::Identifier;
            }
        case 5:
            switch (first) {
                case 'm': return is("match") ? K::Match : is("merge") ? K::Merge : K::Identifier;
                case 'w': return is("where") ? K::Where : K::Identifier;
                case 'o': return is("order") ? K::Order : K::Identifier;
                case 'l': return is("limit") ? K::Limit : K::Identifier;
                case 'u': return is("union") ? K::Union : K::Identifier;
                case 'f': return is("false") ? K::False : K::Identifier;
                default: return K::Identifier;
            }
        case 6:
            switch (first) {
                case 'r': return is("return") ? K::Return : is("remove") ? K::Remove
                                                                         : K::Identifier;
                case 'u': return is("unwind") ? K::Unwind : K::Identifier;
                case 'c': return is("create") ? K::Create : K::Identifier;
                case 'd': return is("delete") ? K::Delete : is("detach") ? K::Detach
                                                                         : K::Identifier;
                case 's': return is("starts") ? K::Starts : K::Identifier;
                default: return K::Identifier;
            }
        case 8:
            switch (first) {
                case 'o': return is("optional") ? K::Optional : K::Identifier;
                case 'd': return is("distinct") ? K::Distinct : K::Identifier;
                case 'c': return is("contains") ? K::Contains : K::Identifier;
                default: return K::Identifier;
            }
        case 9: return first == 'a' && is("ascending") ? K::Asc : K::Identifier;
        case 10: return first == 'd' && is("descending") ? K::Desc : K::Identifier;
        default: return K::Identifier;
    }
}

// The text shown for an unexpected byte: the character it starts, or U+FFFD when it starts
// no valid character.
std::string shown_character(std::string_view text, size_t pos) {
    std::string out;
    if (auto c = char_at(text, pos)) {
        append_utf8(out, *c);
    } else {
        append_utf8(out, U'\uFFFD');
    }
    return out;
}

// Decimal magnitude of a float text (the power of ten of its first significant digit), used
// only to tell overflow from underflow when the conversion is out of range.
bool float_text_overflows(std::string_view t) {
    size_t i = 0;
    int64_t int_digits = 0;
    int64_t frac_zeros = 0;
    bool significant = false;
    while (i < t.size() && is_digit(t[i])) {
        if (t[i] != '0' || significant) {
            significant = true;
            ++int_digits;
        }
        ++i;
    }
    if (i < t.size() && t[i] == '.') {
        ++i;
        while (i < t.size() && is_digit(t[i]) && !significant) {
            if (t[i] != '0') {
                significant = true;
                break;
            }
            ++frac_zeros;
            ++i;
        }
        while (i < t.size() && is_digit(t[i])) ++i;
    }
    if (!significant) return false;
    int64_t exp = 0;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        bool neg = false;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
        for (; i < t.size() && is_digit(t[i]); ++i) {
            if (exp < 1000000000) exp = exp * 10 + (t[i] - '0');
        }
        if (neg) exp = -exp;
    }
    int64_t magnitude = int_digits > 0 ? int_digits - 1 + exp : -(frac_zeros + 1) + exp;
    return magnitude >= 0;
}

}  // namespace

namespace detail {

class Lexer {
public:
    Lexer(std::string_view text, bool copy_text) : t_(text), copy_text_(copy_text) {}

    Result<TokenList, Diagnostic> run() {
        size_t n = t_.size();
        if (n > 0 && copy_text_) {
            // Tokens view the list's own copy of the text, not the caller's buffer.
            list_.text_ = std::make_unique_for_overwrite<char[]>(n);
            std::memcpy(list_.text_.get(), t_.data(), n);
            t_ = std::string_view(list_.text_.get(), n);
        }
        // Typical requests average well over three bytes per token: one allocation.
        tokens().reserve(n / 3 + 8);
        while (pos_ < n) {
            // Spaces, names and single-byte punctuation make up most of a request: they are
            // handled here, everything else in `next`.
            auto c = static_cast<uint8_t>(t_[pos_]);
            if (c == ' ') {
                ++pos_;
            } else if (is_alpha(static_cast<char>(c)) || c == '_') {
                word();
            } else if (uint8_t k = kSingleByteToken[c]) {
                push(static_cast<TokenKind>(k - 1), pos_, pos_ + 1);
                ++pos_;
            } else if (!next()) {
                return err(std::move(error_));
            }
        }
        return std::move(list_);
    }

private:
    std::vector<Token>& tokens() { return list_.tokens_; }

    // Records the error that ends the scan; kept out of line, away from the token loop.
    [[gnu::cold]] [[gnu::noinline]] bool failed(DiagnosticCode code, std::string message,
                                                size_t s, size_t e) {
        error_ = fail(code, std::move(message), s, e);
        return false;
    }
    char at(size_t i) const { return i < t_.size() ? t_[i] : '\0'; }

    // Steps over a comment starting at the cursor (`//` or `/*`).
    [[gnu::noinline]] bool skip_comment(char second) {
        if (second == '/') {
            size_t nl = t_.find('\n', pos_ + 2);
            pos_ = nl == std::string_view::npos ? t_.size() : nl + 1;
            return true;
        }
        size_t close = t_.find("*/", pos_ + 2);
        if (close == std::string_view::npos) {
            return failed(DiagnosticCode::UnexpectedEof, "unterminated block comment", pos_,
                          t_.size());
        }
        pos_ = close + 2;
        return true;
    }

    Token& push(TokenKind k, size_t start, size_t end) {
        Token& tok = tokens().emplace_back();
        tok.kind = k;
        tok.span = span_of(start, end);
        return tok;
    }

    // Appends a token without payload covering the next `len` bytes.
    bool simple(TokenKind k, size_t len) {
        push(k, pos_, pos_ + len);
        pos_ += len;
        return true;
    }

    // Reads one token, or steps over whitespace or a comment, at the cursor; false on an error.
    // The scanners of rarer tokens are kept out of line so this dispatch keeps a small frame.
    bool next() {
        char c = t_[pos_];
        char n = at(pos_ + 1);
        switch (c) {
            case ' ':
            case '\t':
            case '\n':
            case '\r': ++pos_; return true;
            case '"':
            case '\'': return string_literal();
            case '`': return backtick_identifier();
            case '$': return parameter();
            case '.':
                if (n == '.') return simple(K::DotDot, 2);
                if (is_digit(n)) return number();
                return simple(K::Dot, 1);
            case '-': return n == '>' ? simple(K::Arrow, 2) : simple(K::Minus, 1);
            case '<':
                if (n == '-') return simple(K::LeftArrow, 2);
                if (n == '=') return simple(K::Le, 2);
                if (n == '>') return simple(K::NotEq, 2);
                return simple(K::Lt, 1);
            case '=': return n == '~' ? simple(K::RegexMatch, 2) : simple(K::Eq, 1);
            case '>': return n == '=' ? simple(K::Ge, 2) : simple(K::Gt, 1);
            case ':': return n == ':' ? simple(K::DoubleColon, 2) : simple(K::Colon, 1);
            case '+': return simple(K::Plus, 1);
            case '*': return simple(K::Star, 1);
            case '/': return n == '/' || n == '*' ? skip_comment(n) : simple(K::Slash, 1);
            case '%': return simple(K::Percent, 1);
            case '^': return simple(K::Caret, 1);
            case ',': return simple(K::Comma, 1);
            case ';': return simple(K::Semicolon, 1);
            case '|': return simple(K::Pipe, 1);
            case '(': return simple(K::LParen, 1);
            case ')': return simple(K::RParen, 1);
            case '[': return simple(K::LBracket, 1);
            case ']': return simple(K::RBracket, 1);
            case '{': return simple(K::LBrace, 1);
            case '}': return simple(K::RBrace, 1);
            default: break;
        }
        if (is_digit(c)) return number();
        if (is_alpha(c) || c == '_') {
            word();
            return true;
        }
        return failed(DiagnosticCode::UnexpectedToken,
                    "unexpected character `" + shown_character(t_, pos_) + "`", pos_, pos_ + 1);
    }

    size_t name_end(size_t from) const {
        while (from < t_.size() && kNameChar[static_cast<uint8_t>(t_[from])]) ++from;
        return from;
    }

    [[gnu::noinline]] bool number() {
        // Most numbers are short plain integers: read those here, leave the rest to scan_number.
        size_t end = pos_;
        int64_t v = 0;
        while (end < t_.size() && end - pos_ < 18 && is_digit(t_[end])) v = v * 10 + (t_[end++] - '0');
        char after = at(end);
        if (end > pos_ && !is_digit(after) && after != '.' && after != 'e' && after != 'E') {
            push(K::Integer, pos_, end).value = v;
            pos_ = end;
            return true;
        }
        auto r = scan_number(t_, pos_);
        if (!r) {
            error_ = std::move(r).error();
            return false;
        }
        tokens().push_back(r->first);
        pos_ = r->second;
        return true;
    }

    void word() {
        size_t start = pos_;
        pos_ = name_end(pos_ + 1);
        std::string_view name = t_.substr(start, pos_ - start);
        TokenKind k = keyword_kind(name);
        Token& tok = push(k, start, pos_);
        if (k == K::Identifier) tok.value = name;
    }

    [[gnu::noinline]] bool parameter() {
        size_t start = pos_;
        pos_ = name_end(pos_ + 1);
        if (pos_ == start + 1) {
            return failed(DiagnosticCode::UnexpectedToken, "empty parameter name after `$`", start,
                        start + 1);
        }
        push(K::Parameter, start, pos_).value = t_.substr(start + 1, pos_ - start - 1);
        return true;
    }

    // Starts the unescaped copy of a payload whose text began at `from`, with the bytes up to
    // the cursor; returns where the next byte goes. Every payload is shorter than its source
    // form, so all of them fit in one buffer the size of the text, which never moves.
    char* start_unescaping(size_t from) {
        if (!list_.unescaped_) list_.unescaped_ = std::make_unique_for_overwrite<char[]>(t_.size());
        char* out = list_.unescaped_.get() + unescaped_used_;
        std::memcpy(out, t_.data() + from, pos_ - from);
        return out + (pos_ - from);
    }

    // Copies the valid UTF-8 character at the cursor to `out` (when given) and steps over it,
    // or returns false when the bytes there are not valid UTF-8.
    bool take_character(char*& out) {
        auto b = static_cast<uint8_t>(t_[pos_]);
        size_t len = 1;
        if (b >= 0x80) {
            auto ch = char_at(t_, pos_);
            if (!ch) return false;
            len = utf8_length(*ch);
        }
        if (out) {
            std::memcpy(out, t_.data() + pos_, len);
            out += len;
        }
        pos_ += len;
        return true;
    }

    // The payload of a quoted token: a view of the source between `from` and the cursor
    // when nothing was unescaped, else the packed unescaped text.
    std::string_view payload(size_t from, size_t to, const char* out) {
        if (!out) return t_.substr(from, to - from);
        char* begin = list_.unescaped_.get() + unescaped_used_;
        size_t len = static_cast<size_t>(out - begin);
        unescaped_used_ += len;
        return std::string_view(begin, len);
    }

    [[gnu::noinline]] bool string_literal() {
        size_t start = pos_;
        char quote = t_[pos_++];
        char* out = nullptr;  // set once the first escape is met
        auto unclosed = [&] {
            return failed(DiagnosticCode::UnterminatedString, "string literal is not closed", start,
                        t_.size());
        };
        while (true) {
            if (pos_ >= t_.size()) return unclosed();
            char c = t_[pos_];
            if (c == quote) break;
            if (c == '\\') {
                if (pos_ + 1 >= t_.size()) return unclosed();
                char e = t_[pos_ + 1];
                char resolved;
                switch (e) {
                    case '\\': resolved = '\\'; break;
                    case '`': resolved = '`'; break;
                    case '"': resolved = '"'; break;
                    case '\'': resolved = '\''; break;
                    case '0': resolved = '\0'; break;
                    case 'n': resolved = '\n'; break;
                    case 'r': resolved = '\r'; break;
                    case 't': resolved = '\t'; break;
                    default:
                        return failed(DiagnosticCode::InvalidEscape,
                                    "unknown escape `\\" + shown_character(t_, pos_ + 1) + "`",
                                    pos_, pos_ + 2);
                }
                if (!out) out = start_unescaping(start + 1);
                *out++ = resolved;
                pos_ += 2;
                continue;
            }
            if (!take_character(out)) {
                return failed(DiagnosticCode::UnexpectedToken, "invalid UTF-8 inside string literal",
                            pos_, pos_ + 1);
            }
        }
        std::string_view value = payload(start + 1, pos_, out);
        ++pos_;  // the closing quote
        push(K::String, start, pos_).value = value;
        return true;
    }

    [[gnu::noinline]] bool backtick_identifier() {
        size_t start = pos_++;
        char* out = nullptr;  // set once the first doubled backtick is met
        while (true) {
            if (pos_ >= t_.size()) {
                return failed(DiagnosticCode::UnterminatedString,
                            "backtick-quoted identifier is not closed", start, t_.size());
            }
            if (t_[pos_] == '`') {
                if (at(pos_ + 1) != '`') break;
                if (!out) out = start_unescaping(start + 1);
                *out++ = '`';
                pos_ += 2;
                continue;
            }
            if (!take_character(out)) {
                return failed(DiagnosticCode::UnexpectedToken, "invalid UTF-8 inside identifier",
                            pos_, pos_ + 1);
            }
        }
        std::string_view name = payload(start + 1, pos_, out);
        ++pos_;  // the closing backtick
        if (name.empty()) {
            return failed(DiagnosticCode::UnexpectedToken, "empty backtick identifier", start, pos_);
        }
        push(K::BacktickIdentifier, start, pos_).value = name;
        return true;
    }

    std::string_view t_;
    bool copy_text_;
    size_t pos_ = 0;
    size_t unescaped_used_ = 0;
    TokenList list_;
    Diagnostic error_;
};

}  // namespace detail

size_t utf8_length(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

std::optional<char32_t> char_at(std::string_view text, size_t pos) {
    if (pos >= text.size()) return std::nullopt;
    auto b0 = static_cast<uint8_t>(text[pos]);
    if (b0 < 0x80) return b0;
    if (b0 < 0xC0) return std::nullopt;
    size_t len = b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
    if (pos + len > text.size()) return std::nullopt;
    char32_t c = len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (size_t i = 1; i < len; ++i) {
        auto b = static_cast<uint8_t>(text[pos + i]);
        if ((b & 0xC0) != 0x80) return std::nullopt;
        c = (c << 6) | (b & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not valid UTF-8.
    if (utf8_length(c) != len || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
        return std::nullopt;
    }
    return c;
}

Result<std::pair<Token, size_t>, Diagnostic> scan_number(std::string_view t, size_t pos) {
    size_t start = pos;
    auto digit_at = [&](size_t i) { return i < t.size() && is_digit(t[i]); };
    bool is_float = false;
    if (pos < t.size() && t[pos] == '.') {
        ++pos;
        is_float = true;
    }
    while (digit_at(pos)) ++pos;
    if (!is_float && pos < t.size() && t[pos] == '.' && digit_at(pos + 1)) {
        ++pos;
        is_float = true;
        while (digit_at(pos)) ++pos;
    }
    if (pos < t.size() && (t[pos] == 'e' || t[pos] == 'E')) {
        ++pos;
        if (pos < t.size() && (t[pos] == '+' || t[pos] == '-')) ++pos;
        if (!digit_at(pos)) {
            return err(fail(DiagnosticCode::InvalidNumber, "exponent has no digits", start, pos));
        }
        while (digit_at(pos)) ++pos;
        is_float = true;
    }
    std::string_view num = t.substr(start, pos - start);
    Token tok;
    tok.span = span_of(start, pos);
    if (is_float) {
        double v = 0;
        auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
        if (ec == std::errc::result_out_of_range) {
            // An infinity would print as `inf`, which reads back as a variable: refused, as an
            // integer past i64 is. A value too small for a double is zero.
            if (float_text_overflows(num)) {
                return err(fail(DiagnosticCode::InvalidNumber,
                                "`" + std::string(num) + "` is out of range for a float", start, pos));
            }
            v = 0.0;
        } else if (ec != std::errc() || p != num.data() + num.size()) {
            return err(fail(DiagnosticCode::InvalidNumber,
                            "`" + std::string(num) + "` is not a valid float", start, pos));
        }
        tok.kind = K::Float;
        tok.value = v;
    } else {
        int64_t v = 0;
        auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
        if (ec != std::errc() || p != num.data() + num.size()) {
            return err(fail(DiagnosticCode::InvalidNumber,
                            "`" + std::string(num) + "` overflows i64 or is not an integer",
                            start, pos));
        }
        tok.kind = K::Integer;
        tok.value = v;
    }
    return std::make_pair(std::move(tok), pos);
}

Result<TokenList, Diagnostic> tokenize(std::string_view text) {
    return detail::Lexer(text, true).run();
}

Result<TokenList, Diagnostic> tokenize_borrowing(std::string_view text) {
    return detail::Lexer(text, false).run();
}

}  // namespace korvel::cypher::lexer
