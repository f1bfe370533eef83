// The object keys of one namespace: every key is the store prefix, the namespace name and
// fixed segments, joined by "/" with empty parts dropped and unsafe bytes escaped.
#pragma once

#include <cstdint>
#include <initializer_list>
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
    // "wal/{seq:016x}.wal"
    std::string wal_segment_path(uint64_t seq) const;
    // "manifest/v{version:016x}.json"
    std::string manifest_body_path(uint64_t version) const;
    // "manifest/pointer/p{version:016x}.json"
    std::string manifest_pointer_path(uint64_t version) const;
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
}  // namespace paths

}  // namespace korvel
