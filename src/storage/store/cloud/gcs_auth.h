// Google Cloud Storage credentials: an OAuth2 access token obtained from a service-account key
// (an RS256-signed JWT exchanged at the key's token endpoint), or a token given directly.
// Tokens are cached until shortly before they expire. Nothing here ever shows a key or token.
#pragma once

#include <cstdint>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "storage/store/cloud/http.h"
#include "storage/store/cloud/secret.h"

namespace korvel::cloud {

struct ServiceAccountKey {
    std::string client_email;
    Secret private_key;  // PEM
    std::string private_key_id;
    std::string token_uri;
};

// Reads the JSON key file text. Errors never quote the text (it holds the private key).
Result<ServiceAccountKey, std::string> parse_service_account_key(std::string_view json);

// The signed JWT (header.claims.signature, base64url) asking for `scope`, issued at `now_s`
// (seconds since the epoch) and valid for an hour.
Result<std::string, std::string> gcs_jwt_assertion(const ServiceAccountKey& key, int64_t now_s,
                                                   std::string_view scope);

// Where a GCS store's bearer tokens come from.
class GcsTokenSource {
public:
    static GcsTokenSource anonymous();
    static GcsTokenSource fixed(Secret token);
    // The key is read from `key_json`, or from the file at `key_path` on first use.
    static GcsTokenSource service_account(std::optional<std::string> key_path, Secret key_json);

    // The Authorization header value ("Bearer ..."), or nothing for anonymous access.
    Result<std::optional<std::string>, std::string> authorization(HttpClient& http);

private:
    enum class Kind { Anonymous, Fixed, ServiceAccount };
    Kind kind_ = Kind::Anonymous;
    Secret token_;
    std::optional<std::string> key_path_;
    Secret key_json_;
    std::unique_ptr<std::mutex> mu_ = std::make_unique<std::mutex>();
    int64_t expires_s_ = 0;
};

}  // namespace korvel::cloud
