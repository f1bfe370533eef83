/*
 * Builds the text that Shared Key signs and turns it into an authorization header value. The
 * signing function decodes the key, lays out the method, headers, resource path and query in a
 * fixed order, and appends the base64 HMAC of that text. No state is kept between calls. Line
 * order and blank lines are part of the signed text, so changing either changes the signature.
 */
#include "storage/store/cloud/azure_auth.h"

#include <algorithm>
#include <map>

#include "storage/store/cloud/encoding.h"

namespace korvel::cloud {
namespace {

std::string header_value(const HeaderList& headers, std::string_view name) {
    // The name passed in must already be lower case, since only the stored names are folded. An
    // absent header gives an empty string, which becomes a blank line in the signed text.
    for (const auto& [n, v] : headers) {
        if (ascii_lower(n) == name) return v;
    }
    return {};
}

std::string trim(std::string_view v) {
    size_t a = v.find_first_not_of(" \t");
    if (a == std::string_view::npos) return {};
    size_t b = v.find_last_not_of(" \t");
    return std::string(v.substr(a, b - a + 1));
}

}  // namespace

std::string azure_string_to_sign(const AzureSharedKeyRequest& req, std::string_view account) {
    std::string out = req.method + "\n";
    for (const char* name : {"content-encoding", "content-language"}) {
        out += header_value(req.headers, name) + "\n";
    }
    out += (req.content_length == 0 ? std::string() : std::to_string(req.content_length)) + "\n";
    for (const char* name : {"content-md5", "content-type", "date", "if-modified-since", "if-match",
                             "if-none-match", "if-unmodified-since", "range"}) {
        out += header_value(req.headers, name) + "\n";
    }
    std::map<std::string, std::string> ms;
    for (const auto& [n, v] : req.headers) {
        std::string name = ascii_lower(n);
        if (name.rfind("x-ms-", 0) == 0) ms[name] = trim(v);
    }
    for (const auto& [n, v] : ms) out += n + ":" + v + "\n";
    // The account is added even when the path already begins with it: account acct and path
    // /acct/c/b give /acct/acct/c/b.
    out += "/" + std::string(account) + (req.path.empty() ? "/" : req.path);
    // Query names lower case and sorted; repeated names join their sorted values with commas.
    std::map<std::string, std::vector<std::string>> q;
    for (const auto& [k, v] : req.query) q[ascii_lower(k)].push_back(v);
    for (auto& [k, values] : q) {
        std::sort(values.begin(), values.end());
        // A query of restype=container and comp=list adds the lines comp:list and
        // restype:container, in that order.
        out += "\n" + k + ":";
        for (size_t i = 0; i < values.size(); ++i) out += (i ? "," : "") + values[i];
    }
    return out;
}

std::optional<std::string> azure_shared_key_authorization(const AzureSharedKeyRequest& req,
                                                          std::string_view account,
                                                          const Secret& base64_key) {
    auto key = base64_decode(base64_key.reveal());
    // A key that decodes to no bytes is refused like one that does not decode.
    if (!key || key->empty()) return std::nullopt;
    std::string sig = base64_encode(hmac_sha256(*key, azure_string_to_sign(req, account)));
    return "SharedKey " + std::string(account) + ":" + sig;
}

}  // namespace korvel::cloud
