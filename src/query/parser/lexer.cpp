#include "query/parser/lexer.h"

#include <charconv>
#include <cstring>
#include <limits>

namespace korvel::cypher::lexer {

namespace {

using K = TokenKind;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_name_char(char c) { return is_alpha(c) || is_digit(c) || c == '_'; }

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

struct Keyword {
    const char* word;
    TokenKind kind;
};

// Keywords grouped by length, so a name is compared only with the few of its own length.
const std::vector<Keyword>& keywords_of_length(size_t n) {
    static const std::vector<Keyword> kByLength[11] = {
        {},
        {},
        {{"BY", K::By}, {"AS", K::As}, {"ON", K::On}, {"OR", K::Or}, {"IN", K::In},
         {"IS", K::Is}},
        {{"ASC", K::Asc}, {"SET", K::Set}, {"ALL", K::All}, {"AND", K::And}, {"XOR", K::Xor},
         {"NOT", K::Not}, {"END", K::End}},
        {{"WITH", K::With}, {"DESC", K::Desc}, {"SKIP", K::Skip}, {"ENDS", K::Ends},
         {"CASE", K::Case}, {"WHEN", K::When}, {"THEN", K::Then}, {"ELSE", K::Else},
         {"TRUE", K::True}, {"NULL", K::Null}},
        {{"MATCH", K::Match}, {"WHERE", K::Where}, {"ORDER", K::Order}, {"LIMIT", K::Limit},
         {"MERGE", K::Merge}, {"UNION", K::Union}, {"FALSE", K::False}},
        {{"RETURN", K::Return}, {"UNWIND", K::Unwind}, {"CREATE", K::Create},
         {"DELETE", K::Delete}, {"DETACH", K::Detach}, {"REMOVE", K::Remove},
         {"STARTS", K::Starts}},
        {},
        {{"OPTIONAL", K::Optional}, {"DISTINCT", K::Distinct}, {"CONTAINS", K::Contains}},
        {{"ASCENDING", K::Asc}},
        {{"DESCENDING", K::Desc}},
    };
    static const std::vector<Keyword> kNone;
    return n < 11 ? kByLength[n] : kNone;
}

std::optional<TokenKind> keyword_kind(std::string_view name) {
    const auto& candidates = keywords_of_length(name.size());
    if (candidates.empty()) return std::nullopt;
    char upper[10];
    for (size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        upper[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    }
    for (const auto& k : candidates) {
        if (k.word[0] == upper[0] && std::memcmp(k.word, upper, name.size()) == 0) return k.kind;
    }
    return std::nullopt;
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

class Lexer {
public:
    explicit Lexer(std::string_view text) : t_(text) {}

    Result<std::vector<Token>, Diagnostic> run() {
        tokens_.reserve(t_.size() / 6);
        while (true) {
            if (auto d = skip_trivia()) return err(std::move(*d));
            if (pos_ >= t_.size()) break;
            if (auto d = next()) return err(std::move(*d));
        }
        return std::move(tokens_);
    }

private:
    char at(size_t i) const { return i < t_.size() ? t_[i] : '\0'; }

    std::optional<Diagnostic> skip_trivia() {
        while (pos_ < t_.size()) {
            char c = t_[pos_];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
                ++pos_;
            } else if (c == '/' && at(pos_ + 1) == '/') {
                size_t nl = t_.find('\n', pos_ + 2);
                pos_ = nl == std::string_view::npos ? t_.size() : nl + 1;
            } else if (c == '/' && at(pos_ + 1) == '*') {
                size_t close = t_.find("*/", pos_ + 2);
                if (close == std::string_view::npos) {
                    return fail(DiagnosticCode::UnexpectedEof, "unterminated block comment", pos_,
                                t_.size());
                }
                pos_ = close + 2;
            } else {
                break;
            }
        }
        return std::nullopt;
    }

    // Appends a token without payload covering the next `len` bytes.
    std::optional<Diagnostic> simple(TokenKind k, size_t len) {
        Token& tok = tokens_.emplace_back();
        tok.kind = k;
        tok.span = span_of(pos_, pos_ + len);
        pos_ += len;
        return std::nullopt;
    }

    std::optional<Diagnostic> push(Result<Token, Diagnostic> r) {
        if (!r) return std::move(r).error();
        tokens_.push_back(std::move(*r));
        return std::nullopt;
    }

    // Reads one token at the cursor into the list, or returns the error.
    std::optional<Diagnostic> next() {
        char c = t_[pos_];
        char n = at(pos_ + 1);
        switch (c) {
            case '"':
            case '\'': return push(string_literal());
            case '`': return push(backtick_identifier());
            case '$': return push(parameter());
            case '.':
                if (n == '.') return simple(K::DotDot, 2);
                if (is_digit(n)) return push(number());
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
            case '/': return simple(K::Slash, 1);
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
        if (is_digit(c)) return push(number());
        if (is_alpha(c) || c == '_') {
            word();
            return std::nullopt;
        }
        return fail(DiagnosticCode::UnexpectedToken,
                    "unexpected character `" + shown_character(t_, pos_) + "`", pos_, pos_ + 1);
    }

    Result<Token, Diagnostic> number() {
        auto r = scan_number(t_, pos_);
        if (!r) return err(std::move(r).error());
        pos_ = r->second;
        return std::move(r->first);
    }

    void word() {
        size_t start = pos_;
        while (pos_ < t_.size() && is_name_char(t_[pos_])) ++pos_;
        std::string_view name = t_.substr(start, pos_ - start);
        Token& tok = tokens_.emplace_back();
        tok.span = span_of(start, pos_);
        if (auto k = keyword_kind(name)) {
            tok.kind = *k;
        } else {
            tok.kind = K::Identifier;
            tok.value = std::string(name);
        }
    }

    Result<Token, Diagnostic> parameter() {
        size_t start = pos_++;
        while (pos_ < t_.size() && is_name_char(t_[pos_])) ++pos_;
        if (pos_ == start + 1) {
            return err(fail(DiagnosticCode::UnexpectedToken, "empty parameter name after `$`",
                            start, start + 1));
        }
        Token tok;
        tok.kind = K::Parameter;
        tok.value = std::string(t_.substr(start + 1, pos_ - start - 1));
        tok.span = span_of(start, pos_);
        return tok;
    }

    Result<Token, Diagnostic> string_literal() {
        size_t start = pos_;
        char quote = t_[pos_++];
        std::string value;
        auto unclosed = [&] {
            return err(fail(DiagnosticCode::UnterminatedString, "string literal is not closed",
                            start, t_.size()));
        };
        while (true) {
            if (pos_ >= t_.size()) return unclosed();
            char c = t_[pos_];
            if (c == quote) {
                ++pos_;
                break;
            }
            if (c == '\\') {
                if (pos_ + 1 >= t_.size()) return unclosed();
                char e = t_[pos_ + 1];
                char out;
                switch (e) {
                    case '\\': out = '\\'; break;
                    case '`': out = '`'; break;
                    case '"': out = '"'; break;
                    case '\'': out = '\''; break;
                    case '0': out = '\0'; break;
                    case 'n': out = '\n'; break;
                    case 'r': out = '\r'; break;
                    case 't': out = '\t'; break;
                    default:
                        return err(fail(DiagnosticCode::InvalidEscape,
                                        "unknown escape `\\" + shown_character(t_, pos_ + 1) +
                                            "`",
                                        pos_, pos_ + 2));
                }
                value += out;
                pos_ += 2;
                continue;
            }
            auto ch = char_at(t_, pos_);
            if (!ch) {
                return err(fail(DiagnosticCode::UnexpectedToken,
                                "invalid UTF-8 inside string literal", pos_, pos_ + 1));
            }
            size_t len = utf8_length(*ch);
            value.append(t_.substr(pos_, len));
            pos_ += len;
        }
        Token tok;
        tok.kind = K::String;
        tok.value = std::move(value);
        tok.span = span_of(start, pos_);
        return tok;
    }

    Result<Token, Diagnostic> backtick_identifier() {
        size_t start = pos_++;
        std::string name;
        while (true) {
            if (pos_ >= t_.size()) {
                return err(fail(DiagnosticCode::UnterminatedString,
                                "backtick-quoted identifier is not closed", start, t_.size()));
            }
            if (t_[pos_] == '`') {
                if (at(pos_ + 1) == '`') {
                    name += '`';
                    pos_ += 2;
                    continue;
                }
                ++pos_;
                break;
            }
            auto ch = char_at(t_, pos_);
            if (!ch) {
                return err(fail(DiagnosticCode::UnexpectedToken, "invalid UTF-8 inside identifier",
                                pos_, pos_ + 1));
            }
            size_t len = utf8_length(*ch);
            name.append(t_.substr(pos_, len));
            pos_ += len;
        }
        if (name.empty()) {
            return err(fail(DiagnosticCode::UnexpectedToken, "empty backtick identifier", start,
                            pos_));
        }
        Token tok;
        tok.kind = K::BacktickIdentifier;
        tok.value = std::move(name);
        tok.span = span_of(start, pos_);
        return tok;
    }

    std::string_view t_;
    size_t pos_ = 0;
    std::vector<Token> tokens_;
};

}  // namespace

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
            v = float_text_overflows(num) ? std::numeric_limits<double>::infinity() : 0.0;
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

Result<std::vector<Token>, Diagnostic> tokenize(std::string_view text) {
    return Lexer(text).run();
}

}  // namespace korvel::cypher::lexer
