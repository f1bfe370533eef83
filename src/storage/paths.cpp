/*
 * Turns a namespace's prefix, name and fixed segments into object keys, and reads numbers back out
 * of object names. Each path method passes its segments to join, which glues them with "/" and
 * hands the text to to_key, where rejoin splits it again and append_part escapes each part. The
 * parsers take a bare name, such as last_segment yields, not a whole key. They share the suffix
 * and prefix constants with the builders, so changing one changes both what is written and what is
 * recognised.
 */
#include "storage/paths.h"

#include "core/hex.h"

namespace korvel {
namespace paths {
namespace {

constexpr std::string_view kWalDir = "wal";
constexpr std::string_view kWalSuffix = ".wal";
constexpr std::string_view kManifestDir = "manifest";
constexpr std::string_view kPointerDir = "pointer";
constexpr std::string_view kPointerPrefix = "p";
constexpr std::string_view kJsonSuffix = ".json";
constexpr std::string_view kCurrentPointer = "current.json";

// "/" is absent because rejoin has already split on it. "%" is present, so running to_key on its
// own output escapes the escapes again.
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

// Dots are escaped only when they make up the whole part: ".." becomes "%2E%2E", while "a..b"
// stays as it is.
void append_part(std::string& out, std::string_view part) {
    if (part == ".") {
        out += "%2E";
        return;
    }
    if (part == "..") {
        out += "%2E%2E";
        return;
    }
    for (char ch : part) {
        auto c = static_cast<unsigned char>(ch);
        if (needs_escape(c)) {
            hex::append_percent(out, c);
        } else {
            out += ch;
        }
    }
}

// Rejoins the non-empty parts of a "/"-joined text with "/", each appended by `append`.
template <class F>
std::string rejoin(std::string_view joined, F&& append) {
    std::string out;
    out.reserve(joined.size());
    size_t start = 0;
    // With "a/", start reaches 2, equal to the size; that pass finds an empty part and drops it,
    // then start becomes 3 and the loop ends.
    while (start <= joined.size()) {
        size_t slash = joined.find('/', start);
        if (slash == std::string_view::npos) slash = joined.size();
        std::string_view part = joined.substr(start, slash - start);
        if (!part.empty()) {
            // Testing `out` rather than the position keeps leading slashes from producing a
            // separator: "//a//b/" gives "a/b".
            if (!out.empty()) out += '/';
            append(out, part);
        }
        start = slash + 1;
    }
    return out;
}

}  // namespace

std::string to_key(std::string_view joined) { return rejoin(joined, append_part); }

std::string hex16(uint64_t v) { return hex::fixed(v, 16); }

std::string_view last_segment(std::string_view key) {
    size_t slash = key.rfind('/');
    return slash == std::string_view::npos ? key : key.substr(slash + 1);
}

std::optional<uint64_t> parse_hex_u64(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        int digit = hex::digit_value(c);
        if (digit < 0) return std::nullopt;
        // Above 2^60-1 the shift would push out set bits. Testing the value, not the length, lets
        // leading zeros run on; a 1 followed by sixteen zeros is refused at its last digit.
        if (value > (UINT64_MAX >> 4)) return std::nullopt;
        value = (value << 4) | static_cast<uint64_t>(digit);
    }
    return value;
}

// Nothing is escaped here, so a key that already holds "%2E" keeps it, unlike in to_key.
std::string normalize_key(std::string_view path) {
    return rejoin(path, [](std::string& out, std::string_view part) { out.append(part); });
}

bool is_wal_segment_name(std::string_view name) { return name.ends_with(kWalSuffix); }

std::optional<uint64_t> wal_segment_seq(std::string_view name) {
    if (!is_wal_segment_name(name)) return std::nullopt;
    return parse_hex_u64(name.substr(0, name.size() - kWalSuffix.size()));
}

std::optional<uint64_t> pointer_version(std::string_view name) {
    // The length test guarantees at least one character between prefix and suffix and keeps the
    // subtraction below from wrapping: "p1.json", at 7 characters, is the shortest name accepted.
    if (name.size() < kPointerPrefix.size() + 1 + kJsonSuffix.size() ||
        !name.starts_with(kPointerPrefix) || !name.ends_with(kJsonSuffix)) {
        return std::nullopt;
    }
    return parse_hex_u64(name.substr(kPointerPrefix.size(),
                                     name.size() - kPointerPrefix.size() - kJsonSuffix.size()));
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
    // Splitting happens after joining, so a "/" inside the prefix or a segment separates parts
    // instead of being escaped.
    return paths::to_key(joined);
}

std::string NamespacePaths::join(std::initializer_list<std::string_view> segments) const {
    return join_views(segments.begin(), segments.size());
}

std::string NamespacePaths::join(const std::vector<std::string>& segments) const {
    // The views borrow from `segments`, which outlives the call.
    std::vector<std::string_view> views(segments.begin(), segments.end());
    return join_views(views.data(), views.size());
}

std::string NamespacePaths::wal_dir() const { return join({paths::kWalDir}); }

std::string NamespacePaths::wal_segment_path(uint64_t seq) const {
    // The fixed width makes names sort as text in numeric order: 255 gives "00000000000000ff.wal",
    // before 256.
    return join({paths::kWalDir, paths::hex16(seq) + std::string(paths::kWalSuffix)});
}

std::string NamespacePaths::manifest_body_path(uint64_t version) const {
    return join({paths::kManifestDir, "v" + paths::hex16(version) + std::string(paths::kJsonSuffix)});
}

std::string NamespacePaths::manifest_pointer_dir() const {
    return join({paths::kManifestDir, paths::kPointerDir});
}

std::string NamespacePaths::manifest_pointer_path(uint64_t version) const {
    return join({paths::kManifestDir, paths::kPointerDir,
                 std::string(paths::kPointerPrefix) + paths::hex16(version) +
                     std::string(paths::kJsonSuffix)});
}

std::string NamespacePaths::current_pointer_path() const {
    return join({paths::kManifestDir, paths::kCurrentPointer});
}

std::string NamespacePaths::sst_path(uint32_t level, std::string_view name) const {
    // The level is unpadded decimal, so "level10" sorts before "level2" as text.
    return join({"sst", "level" + std::to_string(level), name});
}

}  // namespace korvel
