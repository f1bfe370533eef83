// The object keys of one namespace: every key is the store prefix, the namespace name and
// fixed segments, joined by "/" with empty parts dropped and unsafe bytes escaped. The names are
// built and parsed here only.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

class NamespacePaths {
public:
    // `prefix` may be empty or contain "/"; `namespace_name` is already validated.
    NamespacePaths(std::string prefix, std::string namespace_name)
        : prefix_(std::move(prefix)), namespace_(std::move(namespace_name)) {}

    const std::string& prefix() const { return prefix_; }
    const std::string& namespace_name() const { return namespace_; }

    // prefix/namespace/segments..., in the store's key form. Never fails.
    std::string join(std::initializer_list<std::string_view> segments) const;
    std::string join(const std::vector<std::string>& segments) const;
    // "wal": the folder of the WAL segments
    std::string wal_dir() const;
    // "wal/{seq:016x}.wal"
    std::string wal_segment_path(uint64_t seq) const;
    // "manifest/v{version:016x}.json"
    std::string manifest_body_path(uint64_t version) const;
    // "manifest/pointer": the folder of the pointer objects
    std::string manifest_pointer_dir() const;
    // "manifest/pointer/p{version:016x}.json"
    std::string manifest_pointer_path(uint64_t version) const;
    // "manifest/current.json": a hint naming the latest pointer (it may lag)
    std::string current_pointer_path() const;
    // "sst/level{level}/{name}"
    std::string sst_path(uint32_t level, std::string_view name) const;

    bool operator==(const NamespacePaths&) const = default;

private:
    std::string join_views(const std::string_view* segments, size_t count) const;

    std::string prefix_;
    std::string namespace_;
};

namespace paths {
// The key form of a "/"-joined text: empty parts dropped, "." and ".." escaped, and control,
// non-ASCII and URL-special bytes percent-escaped part by part.
std::string to_key(std::string_view joined);
// A u64 as exactly 16 lower-case hexadecimal digits.
std::string hex16(uint64_t v);

// The text after the last "/" of a key (the whole key when it has none).
std::string_view last_segment(std::string_view key);
// An unsigned 64-bit hexadecimal number: digits 0-9, a-f, A-F, one optional leading "+", any
// number of leading zeros. Nothing else, and no value above 2^64-1.
std::optional<uint64_t> parse_hex_u64(std::string_view text);
// A stored path as an object key: split at "/", empty parts dropped, rejoined with "/".
std::string normalize_key(std::string_view path);

// True for a name ending ".wal"; other objects may share the WAL folder.
bool is_wal_segment_name(std::string_view name);
// The seq of a WAL segment name "{hex}.wal"; nothing when the stem is no hex number.
std::optional<uint64_t> wal_segment_seq(std::string_view name);
// The version of a pointer object name "p{hex}.json"; nothing for any other name.
std::optional<uint64_t> pointer_version(std::string_view name);
}  // namespace paths

}  // namespace korvel
