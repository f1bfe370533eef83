// A URL parser for the store URIs with non-special schemes ("s3://", "gs://", "az://"),
// following the WHATWG URL Standard for those schemes, and the
// application/x-www-form-urlencoded decoder of their queries.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace korvel::url {

struct Url {
    std::string scheme;
    std::optional<std::string> host;  // serialised (opaque host or "[v6]"); may be empty
    std::optional<uint16_t> port;
    std::string path;                 // serialised, e.g. "/a/b" or ""
    std::optional<std::string> query; // serialised, without the "?"
    // User name, password and fragment are parsed past and not kept.
};

// Parses an absolute URL "scheme://authority/path?query#fragment" of a non-special scheme.
// The error is a short text naming the fault (it never repeats the input).
Result<Url, std::string> parse(std::string_view input);

// Decodes an application/x-www-form-urlencoded text into (key, value) pairs in order.
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view query);

// What stands in for a hidden credential.
inline constexpr const char* kRedacted = "REDACTED";

// The URI with its user information, every secret-looking query value (signatures, tokens,
// keys, passwords, credentials) and every query value that is a URL with user information
// replaced by kRedacted. Works on any text; never fails.
std::string redact(std::string_view uri);

// Free text (an error message, say) with the user information of every "scheme://user@host"
// inside it replaced by kRedacted. Text without such URLs comes back unchanged.
std::string redact_userinfo_in_text(std::string_view text);

// The bytes as UTF-8, each maximal invalid subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace korvel::url
