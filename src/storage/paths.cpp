#include "storage/paths.h"

namespace korvel {
namespace paths {
namespace {

bool needs_escape(unsigned char c) {
    if (c < 0x20 || c >= 0x7F) return true;
    switch (c) {
        case '"': case '`': case '\\': case '#': case '%': case '*': case '<': case '>':
        case '?': case '[': case ']': case '^': case '{': case '|': case '}': case '~':
            return true;
        default:
            return false;
    }
}

void append_part(std::string& out, std::string_view part) {
    if (part == ".") {
        out += "%2E";
        return;
    }
    if (part == "..") {
        out += "%2E%2E";
        return;
    }
    static const char kHex[] = "0123456789ABCDEF";
    for (char ch : part) {
        auto c = static_cast<unsigned char>(ch);
        if (needs_escape(c)) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else {
            out += ch;
        }
    }
}

}  // namespace

std::string to_key(std::string_view joined) {
    std::string out;
    out.reserve(joined.size());
    size_t start = 0;
    while (start <= joined.size()) {
        size_t slash = joined.find('/', start);
        if (slash == std::string_view::npos) slash = joined.size();
        std::string_view part = joined.substr(start, slash - start);
        if (!part.empty()) {
            if (!out.empty()) out += '/';
            append_part(out, part);
        }
        start = slash + 1;
    }
    return out;
}

std::string hex16(uint64_t v) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out(16, '0');
    for (int i = 15; i >= 0; --i, v >>= 4) out[i] = kDigits[v & 0xF];
    return out;
}

}  // namespace paths

std::string NamespacePaths::join_views(const std::string_view* segments, size_t count) const {
    std::string joined;
    joined.reserve(64);
    if (!prefix_.empty()) {
        joined += prefix_;
        joined += '/';
    }
    joined += namespace_;
    for (size_t i = 0; i < count; ++i) {
        joined += '/';
        joined += segments[i];
    }
    return paths::to_key(joined);
}

std::string NamespacePaths::join(std::initializer_list<std::string_view> segments) const {
    return join_views(segments.begin(), segments.size());
}

std::string NamespacePaths::join(const std::vector<std::string>& segments) const {
    std::vector<std::string_view> views(segments.begin(), segments.end());
    return join_views(views.data(), views.size());
}

std::string NamespacePaths::wal_segment_path(uint64_t seq) const {
    return join({"wal", paths::hex16(seq) + ".wal"});
}

std::string NamespacePaths::manifest_body_path(uint64_t version) const {
    return join({"manifest", "v" + paths::hex16(version) + ".json"});
}

std::string NamespacePaths::manifest_pointer_path(uint64_t version) const {
    return join({"manifest", "pointer", "p" + paths::hex16(version) + ".json"});
}

std::string NamespacePaths::sst_path(uint32_t level, std::string_view name) const {
    return join({"sst", "level" + std::to_string(level), name});
}

}  // namespace korvel
