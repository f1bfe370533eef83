// AWS Signature Version 4 for S3 requests.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/store/cloud/secret.h"

namespace korvel::cloud {

struct AwsCredentials {
    std::string key_id;
    Secret secret;
    Secret session_token;  // temporary credentials only
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as the signer sees it. `path` is the URL path exactly as sent (already
// percent-encoded); `query` holds raw (unencoded) names and values.
struct SigV4Request {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> query;
    HeaderList headers;        // every header to sign, "host" included
    std::string payload_hash;  // hex SHA-256 of the body, or "UNSIGNED-PAYLOAD"
};

// The canonical request text (method, path, canonical query, canonical headers, signed header
// names, payload hash, joined by newlines).
std::string sigv4_canonical_request(const SigV4Request& req);
// "name;name;..." of the signed headers, lower case and sorted.
std::string sigv4_signed_headers(const HeaderList& headers);
// The derived signing key for a date (YYYYMMDD), region and service.
std::string sigv4_signing_key(const Secret& secret, std::string_view date, std::string_view region,
                              std::string_view service);
// The Authorization header value for a request signed at `amz_date` (YYYYMMDDTHHMMSSZ).
std::string sigv4_authorization(const SigV4Request& req, const AwsCredentials& creds,
                                std::string_view amz_date, std::string_view region,
                                std::string_view service);

// The query string as S3 expects it in the URL (RFC 3986 encoding, sorted).
std::string sigv4_canonical_query(const std::vector<std::pair<std::string, std::string>>& query);

}  // namespace korvel::cloud
