#include "storage/store/cloud/sigv4.h"

#include <algorithm>

#include "core/stable_sort.h"
#include "storage/store/cloud/encoding.h"

namespace korvel::cloud {
namespace {

// Trims the value and folds runs of spaces into one, as the canonical form requires.
std::string canonical_value(std::string_view v) {
    std::string out;
    bool space = false;
    for (char c : v) {
        if (c == ' ' || c == '\t') {
            space = !out.empty();
            continue;
        }
        if (space) out += ' ';
        space = false;
        out += c;
    }
    return out;
}

HeaderList canonical_headers(const HeaderList& headers) {
    HeaderList out;
    for (const auto& [name, value] : headers) out.emplace_back(ascii_lower(name), canonical_value(value));
    korvel::stable_sort(out.begin(), out.end(),
                        [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
}

std::string scope_of(std::string_view amz_date, std::string_view region, std::string_view service) {
    std::string s(amz_date.substr(0, 8));
    s.append("/").append(region).append("/").append(service).append("/aws4_request");
    return s;
}

}  // namespace

std::string sigv4_canonical_query(const std::vector<std::pair<std::string, std::string>>& query) {
    std::vector<std::pair<std::string, std::string>> enc;
    for (const auto& [k, v] : query) enc.emplace_back(percent_encode(k), percent_encode(v));
    std::sort(enc.begin(), enc.end());
    std::string out;
    for (const auto& [k, v] : enc) {
        if (!out.empty()) out += '&';
        out += k + "=" + v;
    }
    return out;
}

std::string sigv4_signed_headers(const HeaderList& headers) {
    std::string out;
    for (const auto& [name, value] : canonical_headers(headers)) {
        if (!out.empty()) out += ';';
        out += name;
    }
    return out;
}

std::string sigv4_canonical_request(const SigV4Request& req) {
    std::string out = req.method + "\n" + (req.path.empty() ? "/" : req.path) + "\n" +
                      sigv4_canonical_query(req.query) + "\n";
    for (const auto& [name, value] : canonical_headers(req.headers)) out += name + ":" + value + "\n";
    out += "\n" + sigv4_signed_headers(req.headers) + "\n" + req.payload_hash;
    return out;
}

std::string sigv4_signing_key(const Secret& secret, std::string_view date, std::string_view region,
                              std::string_view service) {
    std::string k = hmac_sha256("AWS4" + secret.reveal(), date);
    k = hmac_sha256(k, region);
    k = hmac_sha256(k, service);
    return hmac_sha256(k, "aws4_request");
}

std::string sigv4_authorization(const SigV4Request& req, const AwsCredentials& creds,
                                std::string_view amz_date, std::string_view region,
                                std::string_view service) {
    std::string scope = scope_of(amz_date, region, service);
    std::string to_sign = "AWS4-HMAC-SHA256\n" + std::string(amz_date) + "\n" + scope + "\n" +
                          hex_lower(sha256(sigv4_canonical_request(req)));
    std::string key = sigv4_signing_key(creds.secret, amz_date.substr(0, 8), region, service);
    return "AWS4-HMAC-SHA256 Credential=" + creds.key_id + "/" + scope +
           ", SignedHeaders=" + sigv4_signed_headers(req.headers) +
           ", Signature=" + hex_lower(hmac_sha256(key, to_sign));
}

}  // namespace korvel::cloud
