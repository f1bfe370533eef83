// Service endpoints of the cloud stores and the rule for plain HTTP.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace korvel::cloud {

// A parsed endpoint URL: scheme "http" or "https", host (IPv6 without brackets), optional port
// and a base path without trailing "/".
struct Endpoint {
    std::string scheme;
    std::string host;
    uint16_t port = 0;  // 0: the scheme's default
    std::string path;

    // The host as it appears in a URL and in the Host header (brackets and port included).
    std::string authority() const;
    // scheme://authority/path, no trailing "/".
    std::string base() const;
    bool is_https() const { return scheme == "https"; }
};

// Parses "http(s)://host[:port][/path]"; anything else (user info, query, fragment, other
// schemes) is refused with a reason.
Result<Endpoint, std::string> parse_endpoint(std::string_view url);

// True for "localhost", 127.0.0.0/8 and ::1: the only hosts trusted without TLS by default.
bool is_loopback_host(std::string_view host);

// Plain HTTP is used only when `allow_http` is set and the endpoint is loopback or was
// configured explicitly, and never to a cloud provider's public service host. The error names
// the setting. `service` labels the message ("S3", "GCS", "Azure").
Result<void, std::string> check_transport(const Endpoint& ep, bool allow_http, bool configured,
                                          std::string_view service);

}  // namespace korvel::cloud
