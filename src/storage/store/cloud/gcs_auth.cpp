/*
 * Turns a service-account key or a ready token into the Authorization header value for GCS
 * requests. For a service account, authorization() loads the key text, parse_service_account_key
 * checks it, gcs_jwt_assertion signs a set of claims with it, and the result is posted to the
 * key's token_uri in exchange for an access token. The token, its expiry and the loaded key text
 * stay in the GcsTokenSource under its mutex, so later calls reuse them until a refresh is due.
 */
#include "storage/store/cloud/gcs_auth.h"

#include <chrono>
#include <fstream>
#include <sstream>

#include "core/json/json_value.h"
#include "core/json/json_writer.h"
#include "storage/store/cloud/common.h"
#include "storage/store/cloud/encoding.h"
#include "storage/store/cloud/endpoint.h"

namespace korvel::cloud {
namespace {

constexpr const char* kScope = "https://www.googleapis.com/auth/devstorage.read_write";
// Sets the assertion's exp claim and stands in as the token's lifetime when the answer gives no
// integer expires_in.
constexpr int64_t kLifetimeS = 3600;
// Tokens are renewed this long before expiry, so one handed out now does not run out during the
// request it is meant for.
constexpr int64_t kRefreshMarginS = 300;
constexpr size_t kMaxKeyFileBytes = 1 << 20;

int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}


}  // namespace

Result<ServiceAccountKey, std::string> parse_service_account_key(std::string_view json) {
    auto j = json::parse(json);
    if (!j || !j->is_object()) {
        return err(std::string("the service-account key is not a JSON object"));
    }
    ServiceAccountKey k;
    k.client_email = j->string_member("client_email");
    k.private_key = Secret(j->string_member("private_key"));
    k.private_key_id = j->string_member("private_key_id");
    k.token_uri = j->string_member("token_uri");
    if (k.token_uri.empty()) k.token_uri = "https://oauth2.googleapis.com/token";
    // Neither has a usable default: the email becomes the iss claim and the key does the signing.
    // A missing private_key_id only drops "kid" from the JWT header.
    if (k.client_email.empty() || k.private_key.empty()) {
        return err(std::string("the service-account key lacks client_email or private_key"));
    }
    // The key file names where the signed assertion goes: never over plain HTTP to the world.
    auto ep = parse_endpoint(k.token_uri);
    if (!ep) return err("the service-account key's token_uri is unusable: " + ep.error());
    if (!ep->is_https() && !is_loopback_host(ep->host)) {
        return err("the service-account key's token_uri " + k.token_uri + " is not HTTPS");
    }
    return k;
}

Result<std::string, std::string> gcs_jwt_assertion(const ServiceAccountKey& key, int64_t now_s,
                                                   std::string_view scope) {
    // Members in name order, as JWT libraries commonly write them.
    std::string header;
    json::Writer h(header);
    h.begin_object();
    h.key("alg");
    h.string("RS256");
    if (!key.private_key_id.empty()) {
        h.key("kid");
        h.string(key.private_key_id);
    }
    h.key("typ");
    h.string("JWT");
    h.end_object();
    std::string claims;
    json::Writer c(claims);
    c.begin_object();
    c.key("aud");
    // The audience is the token endpoint itself, the same URI that authorization() posts the
    // assertion to.
    c.string(key.token_uri);
    c.key("exp");
    // With now_s = 1000 the claims carry iat 1000 and exp 4600.
    c.i64(now_s + kLifetimeS);
    c.key("iat");
    c.i64(now_s);
    c.key("iss");
    c.string(key.client_email);
    c.key("scope");
    c.string(scope);
    c.end_object();
    // The signature covers these exact bytes, so the same string is returned in front of it;
    // writing the JSON a second time could yield text that no longer matches.
    std::string signing_input = base64url_encode(header) + "." + base64url_encode(claims);
    auto sig = rs256_sign(key.private_key.reveal(), signing_input);
    if (!sig) return err(std::string("the service-account private key could not sign"));
    return signing_input + "." + base64url_encode(*sig);
}

GcsTokenSource GcsTokenSource::anonymous() { return {}; }

GcsTokenSource GcsTokenSource::fixed(Secret token) {
    GcsTokenSource s;
    s.kind_ = Kind::Fixed;
    s.token_ = std::move(token);
    return s;
}

GcsTokenSource GcsTokenSource::service_account(std::optional<std::string> key_path,
                                               Secret key_json) {
    GcsTokenSource s;
    s.kind_ = Kind::ServiceAccount;
    s.key_path_ = std::move(key_path);
    s.key_json_ = std::move(key_json);
    return s;
}

Result<std::optional<std::string>, std::string> GcsTokenSource::authorization(HttpClient& http) {
    if (kind_ == Kind::Anonymous) return std::optional<std::string>();
    if (kind_ == Kind::Fixed) return std::optional<std::string>("Bearer " + token_.reveal());
    // Held through the file read and the token request, so concurrent callers wait for one refresh
    // instead of each fetching a token.
    std::lock_guard lock(*mu_);
    int64_t now = now_seconds();
    // With expires_s_ = 4600 the cached token serves up to now = 4299; at 4300 a new one is
    // fetched. A token that lives 300 seconds or less is therefore fetched anew on each call.
    if (!token_.empty() && now + kRefreshMarginS < expires_s_) {
        return std::optional<std::string>("Bearer " + token_.reveal());
    }
    // Key text given directly wins over the path. Text read from the file is kept in key_json_, so
    // later refreshes do not read the file again.
    if (key_json_.empty() && key_path_) {
        std::ifstream in(*key_path_, std::ios::binary);
        if (!in) return err("cannot read the service-account key file " + *key_path_);
        // One byte more than the limit is asked for, so an oversized file shows itself by filling
        // the buffer without being read whole.
        std::string text(kMaxKeyFileBytes + 1, '\0');
        in.read(text.data(), std::streamsize(text.size()));
        text.resize(size_t(in.gcount()));
        if (text.size() > kMaxKeyFileBytes) {
            return err("the service-account key file " + *key_path_ + " is too large");
        }
        key_json_ = Secret(std::move(text));
    }
    ServiceAccountKey key = KORVEL_TRY(parse_service_account_key(key_json_.reveal()));
    std::string assertion = KORVEL_TRY(gcs_jwt_assertion(key, now, kScope));
    std::string body = "grant_type=" + percent_encode("urn:ietf:params:oauth:grant-type:jwt-bearer") +
                       "&assertion=" + assertion;
    // A repeated exchange just yields another token, so the request may be resent.
    auto r = http.send(Idempotency::Idempotent, [&] {
        return HttpRequest{"POST", key.token_uri,
                           {{"content-type", "application/x-www-form-urlencoded"}}, body};
    });
    if (!r) return err("token request to " + key.token_uri + " failed: " + r.error().message);
    if (r->status != 200) {
        return err("token request to " + key.token_uri + " was refused with status " +
                   std::to_string(r->status));
    }
    json::Value answer = json::parse_object(r->body);
    std::string token = answer.string_member("access_token");
    if (token.empty()) return err("token answer from " + key.token_uri + " has no access_token");
    int64_t lifetime = kLifetimeS;
    if (const json::Value* e = answer.find("expires_in"); e && e->is_integer()) lifetime = e->as_i64();
    token_ = Secret(std::move(token));
    // Counted from the time taken before the request, so a slow answer makes the token expire
    // early here rather than late.
    expires_s_ = now + lifetime;
    return std::optional<std::string>("Bearer " + token_.reveal());
}

}  // namespace korvel::cloud
