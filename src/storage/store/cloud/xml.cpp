#include "storage/store/cloud/xml.h"

#include <cstdint>

#include "core/hex.h"
#include "core/utf8.h"

namespace korvel::cloud {
namespace {

constexpr int kMaxDepth = 64;

bool is_name_char(char c) {
    return c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '>' && c != '/' && c != '=' &&
           c != '<' && c != '"' && c != '\'';
}

class Parser {
public:
    explicit Parser(std::string_view doc) : s_(doc) {}

    Result<XmlElement, std::string> document() {
        KORVEL_TRY(skip_misc());
        if (!starts("<")) return err(fail("no root element"));
        XmlElement root;
        KORVEL_TRY(element(root, 1));
        KORVEL_TRY(skip_misc());
        if (pos_ != s_.size()) return err(fail("content after the root element"));
        return root;
    }

private:
    std::string fail(std::string_view what) const {
        return std::string(what) + " at byte " + std::to_string(pos_);
    }
    bool starts(std::string_view t) const { return s_.substr(pos_, t.size()) == t; }
    void skip_space() {
        while (pos_ < s_.size() &&
               (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\r' || s_[pos_] == '\n')) {
            ++pos_;
        }
    }
    Result<void, std::string> skip_past(std::string_view end) {
        size_t at = s_.find(end, pos_);
        if (at == std::string_view::npos) return err(fail("unterminated markup"));
        pos_ = at + end.size();
        return {};
    }
    // Prolog, comments and processing instructions between elements.
    Result<void, std::string> skip_misc() {
        while (true) {
            skip_space();
            if (starts("<?")) {
                KORVEL_TRY(skip_past("?>"));
            } else if (starts("<!--")) {
                KORVEL_TRY(skip_past("-->"));
            } else if (starts("<!")) {
                return err(fail("document type declarations are not accepted"));
            } else {
                return {};
            }
        }
    }

    Result<std::string, std::string> name() {
        size_t start = pos_;
        while (pos_ < s_.size() && is_name_char(s_[pos_])) ++pos_;
        if (pos_ == start) return err(fail("expected a name"));
        return std::string(s_.substr(start, pos_ - start));
    }

    Result<void, std::string> entity(std::string& out) {
        size_t semi = s_.find(';', pos_);
        if (semi == std::string_view::npos || semi - pos_ > 12) return err(fail("bad entity"));
        std::string_view ent = s_.substr(pos_ + 1, semi - pos_ - 1);
        pos_ = semi + 1;
        if (ent == "amp") out += '&';
        else if (ent == "lt") out += '<';
        else if (ent == "gt") out += '>';
        else if (ent == "quot") out += '"';
        else if (ent == "apos") out += '\'';
        else if (ent.size() >= 2 && ent[0] == '#') {
            bool hex = ent[1] == 'x';
            std::string_view digits = ent.substr(hex ? 2 : 1);
            if (digits.empty()) return err(fail("bad character reference"));
            uint32_t cp = 0;
            for (char c : digits) {
                int d = hex ? hex::digit_value(c) : (c >= '0' && c <= '9') ? c - '0' : -1;
                if (d < 0) return err(fail("bad character reference"));
                cp = cp * (hex ? 16 : 10) + uint32_t(d);
                if (cp > 0x10FFFF) return err(fail("bad character reference"));
            }
            if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) return err(fail("bad character reference"));
            utf8::append(out, cp);
        } else {
            return err(fail("unknown entity"));
        }
        return {};
    }

    Result<void, std::string> attributes() {
        while (true) {
            skip_space();
            if (pos_ >= s_.size()) return err(fail("unterminated tag"));
            if (s_[pos_] == '>' || starts("/>")) return {};
            KORVEL_TRY(name());
            skip_space();
            if (pos_ >= s_.size() || s_[pos_] != '=') return err(fail("expected '='"));
            ++pos_;
            skip_space();
            if (pos_ >= s_.size() || (s_[pos_] != '"' && s_[pos_] != '\'')) {
                return err(fail("expected a quoted attribute value"));
            }
            char quote = s_[pos_++];
            size_t end = s_.find(quote, pos_);
            if (end == std::string_view::npos) return err(fail("unterminated attribute value"));
            pos_ = end + 1;
        }
    }

    Result<void, std::string> element(XmlElement& el, int depth) {
        if (depth > kMaxDepth) return err(fail("elements nested too deeply"));
        ++pos_;  // '<'
        el.name = KORVEL_TRY(name());
        KORVEL_TRY(attributes());
        if (starts("/>")) {
            pos_ += 2;
            return {};
        }
        ++pos_;  // '>'
        while (true) {
            if (pos_ >= s_.size()) return err(fail("unterminated element " + el.name));
            char c = s_[pos_];
            if (c == '&') {
                KORVEL_TRY(entity(el.text));
            } else if (c != '<') {
                el.text += c;
                ++pos_;
            } else if (starts("</")) {
                pos_ += 2;
                std::string closing = KORVEL_TRY(name());
                if (closing != el.name) return err(fail("mismatched closing tag " + closing));
                skip_space();
                if (pos_ >= s_.size() || s_[pos_] != '>') return err(fail("expected '>'"));
                ++pos_;
                return {};
            } else if (starts("<![CDATA[")) {
                size_t end = s_.find("]]>", pos_);
                if (end == std::string_view::npos) return err(fail("unterminated CDATA"));
                el.text.append(s_.substr(pos_ + 9, end - pos_ - 9));
                pos_ = end + 3;
            } else if (starts("<!--")) {
                KORVEL_TRY(skip_past("-->"));
            } else if (starts("<?")) {
                KORVEL_TRY(skip_past("?>"));
            } else if (starts("<!")) {
                return err(fail("document type declarations are not accepted"));
            } else {
                el.children.emplace_back();
                KORVEL_TRY(element(el.children.back(), depth + 1));
            }
        }
    }

    std::string_view s_;
    size_t pos_ = 0;
};

}  // namespace

const XmlElement* XmlElement::child(std::string_view child_name) const {
    for (const auto& c : children) {
        if (c.name == child_name) return &c;
    }
    return nullptr;
}

std::string XmlElement::child_text(std::string_view child_name) const {
    const XmlElement* c = child(child_name);
    return c ? c->text : std::string();
}

std::vector<const XmlElement*> XmlElement::all(std::string_view child_name) const {
    std::vector<const XmlElement*> out;
    for (const auto& c : children) {
        if (c.name == child_name) out.push_back(&c);
    }
    return out;
}

Result<XmlElement, std::string> parse_xml(std::string_view doc) {
    // A UTF-8 byte-order mark may precede the prolog (Azure sends one).
    if (doc.substr(0, 3) == "\xEF\xBB\xBF") doc.remove_prefix(3);
    return Parser(doc).document();
}

std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace korvel::cloud
