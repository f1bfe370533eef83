/*
 * Splits a configured endpoint URL into scheme, host, port and path, joins them again, and decides
 * whether plain HTTP may be used with it. parse_endpoint normalizes the parts, and check_transport
 * relies on that form when it tests the scheme and the host. Problems come back as error texts
 * rather than exceptions.
 */
#include "storage/store/cloud/endpoint.h"

#include <charconv>

#include "storage/store/cloud/encoding.h"

namespace korvel::cloud {
namespace {

bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// The providers' own service domains: plain HTTP there would send credentials over the
// internet whatever the configuration says.
bool is_public_service_host(std::string_view host) {
    std::string h = ascii_lower(host);
    // The leading dot keeps a host such as "notamazonaws.com" from matching. The bare domain has
    // no such dot, so it is compared separately.
    return h == "amazonaws.com" || ends_with(h, ".amazonaws.com") ||
           h == "storage.googleapis.com" || ends_with(h, ".googleapis.com") ||
           ends_with(h, ".windows.net") || ends_with(h, ".azure.com");
}

}  // namespace

std::string Endpoint::authority() const {
    // The host is stored without brackets, and a colon in it marks an IPv6 address. Putting them
    // back keeps its colons apart from the port: "::1" with port 9000 gives "[::1]:9000".
    std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (port != 0) out += ":" + std::to_string(port);
    return out;
}

std::string Endpoint::base() const { return scheme + "://" + authority() + path; }

Result<Endpoint, std::string> parse_endpoint(std::string_view url) {
    Endpoint ep;
    size_t sep = url.find("://");
    if (sep == std::string_view::npos) return err(std::string("endpoint must start with http:// or https://"));
    ep.scheme = ascii_lower(url.substr(0, sep));
    if (ep.scheme != "http" && ep.scheme != "https") {
        return err(std::string("endpoint must start with http:// or https://"));
    }
    std::string_view rest = url.substr(sep + 3);
    // Checked before the split, so that neither part can end up inside the host or the path.
    if (rest.find_first_of("?#") != std::string_view::npos) {
        return err(std::string("endpoint must not have a query or fragment"));
    }
    size_t slash = rest.find('/');
    std::string_view auth = rest.substr(0, slash);
    std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);
    // Only the part before the first "/" is searched, so an "@" in the path is allowed.
    // Credentials accepted here would reappear in base() and in the error texts built from it.
    if (auth.find('@') != std::string_view::npos) {
        return err(std::string("endpoint must not carry user information"));
    }
    std::string_view host = auth, port;
    if (!auth.empty() && auth.front() == '[') {
        size_t close = auth.find(']');
        if (close == std::string_view::npos) return err(std::string("endpoint has an unclosed IPv6 host"));
        // Brackets are dropped for storage; whatever follows them must be empty or start with ":"
        // and the port.
        host = auth.substr(1, close - 1);
        std::string_view after = auth.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return err(std::string("endpoint has a malformed host"));
            port = after.substr(1);
        }
    } else if (size_t colon = auth.rfind(':'); colon != std::string_view::npos) {
        host = auth.substr(0, colon);
        port = auth.substr(colon + 1);
    }
    // Catches an empty authority as well as one that is only a port, such as ":9000".
    if (host.empty()) return err(std::string("endpoint has no host"));
    ep.host = ascii_lower(host);
    if (!port.empty()) {
        unsigned v = 0;
        auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
        // The whole text must be a number from 1 to 65535: "80a" stops early and "70000" is too
        // large. Zero is refused because authority() treats it as no port given.
        if (ec != std::errc() || p != port.data() + port.size() || v == 0 || v > 65535) {
            return err(std::string("endpoint has a bad port"));
        }
        ep.port = uint16_t(v);
    }
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    // Trailing slashes are gone by now: "/a/" is kept as "/a" and a lone "/" becomes empty, so a
    // path starting with "/" can follow base() without doubling the slash.
    ep.path = std::string(path);
    return ep;
}

bool is_loopback_host(std::string_view host) {
    std::string h = ascii_lower(host);
    if (h == "localhost" || h == "::1" || h == "0:0:0:0:0:0:0:1") return true;
    // 127.0.0.0/8 in dotted-quad form only; names that merely resolve there are not trusted.
    if (h.rfind("127.", 0) != 0) return false;
    int parts = 0;
    size_t at = 0;
    // The bound includes the end of the string so that a trailing dot yields an empty last part,
    // which is refused.
    while (at <= h.size()) {
        size_t dot = h.find('.', at);
        std::string_view part = std::string_view(h).substr(at, dot == std::string::npos ? std::string::npos : dot - at);
        unsigned v = 0;
        auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
        // A part must be entirely digits and at most 255, so "127.example.com" fails at its second
        // part.
        if (part.empty() || ec != std::errc() || p != part.data() + part.size() || v > 255) return false;
        ++parts;
        if (dot == std::string::npos) break;
        at = dot + 1;
    }
    // Short forms such as "127.1" have too few parts and do not count as loopback.
    return parts == 4;
}

Result<void, std::string> check_transport(const Endpoint& ep, bool allow_http, bool configured,
                                          std::string_view service) {
    // HTTPS passes whatever the host and the flags are; the checks below concern plain HTTP alone.
    if (ep.is_https()) return {};
    std::string s(service);
    if (!allow_http) {
        return err(s + " endpoint " + ep.base() +
                   " uses plain HTTP, which is refused unless allow_http is set");
    }
    // A provider's own domain is refused even when configured. Any other host needs to be either
    // configured or loopback: with allow_http set, "localhost" passes by itself, while
    // "store.example" passes only if configured.
    if (is_public_service_host(ep.host) || !(configured || is_loopback_host(ep.host))) {
        return err(s + " endpoint " + ep.base() +
                   " is a public host: allow_http applies only to loopback or explicitly "
                   "configured endpoints");
    }
    return {};
}

}  // namespace korvel::cloud
