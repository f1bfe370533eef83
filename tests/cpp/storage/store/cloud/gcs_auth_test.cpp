// The service-account token exchange against a scripted token endpoint that checks the signed
// assertion with the key's public half.
#include "storage/store/cloud/gcs_auth.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <map>
#include <memory>

#include "core/json/json_value.h"
#include "core/json/json_writer.h"
#include "scripted_server.h"
#include "storage/store/cloud/encoding.h"

namespace korvel::testing {
namespace {

struct KeyPair {
    std::string private_pem;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
};

KeyPair make_key() {
    KeyPair kp;
    kp.key.reset(EVP_RSA_gen(2048));
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_PrivateKey(bio.get(), kp.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio.get(), &data);
    kp.private_pem.assign(data, size_t(len));
    return kp;
}

std::string from_base64url(std::string s) {
    for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
    while (s.size() % 4) s += '=';
    return cloud::base64_decode(s).value_or("");
}

bool verify(EVP_PKEY* key, const std::string& input, const std::string& sig) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    return EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
           EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                            reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
}

std::string object_json(const std::map<std::string, std::string>& members) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    for (const auto& [k, v] : members) {
        w.key(k);
        w.string(v);
    }
    w.end_object();
    return out;
}

std::string key_json(const KeyPair& kp, const std::string& token_uri) {
    return object_json({{"type", "service_account"},
                        {"client_email", "writer@project.iam.gserviceaccount.com"},
                        {"private_key_id", "kid-1"},
                        {"private_key", kp.private_pem},
                        {"token_uri", token_uri}});
}

int64_t integer_member(const json::Value& v, const char* key) {
    const json::Value* m = v.find(key);
    return m && m->is_integer() ? m->as_i64() : 0;
}

TEST(GcsServiceAccount, ExchangesASignedAssertionAndCachesTheToken) {
    KeyPair kp = make_key();
    std::string token_uri;
    std::string failure;
    ScriptedServer server([&](const ScriptedRequest& req) {
        std::string body = req.body;
        std::string prefix = "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=";
        if (req.method != "POST" || body.rfind(prefix, 0) != 0) {
            failure = "unexpected request " + req.method + " " + body.substr(0, 80);
            return ScriptedReply{400, {}, "", false};
        }
        std::string jwt = body.substr(prefix.size());
        size_t d1 = jwt.find('.'), d2 = jwt.rfind('.');
        std::string header_text = from_base64url(jwt.substr(0, d1));
        std::string claims_text = from_base64url(jwt.substr(d1 + 1, d2 - d1 - 1));
        json::Value header = json::parse_object(header_text);
        json::Value claims = json::parse_object(claims_text);
        if (!verify(kp.key.get(), jwt.substr(0, d2), from_base64url(jwt.substr(d2 + 1)))) {
            failure = "bad signature";
        } else if (header.string_member("alg") != "RS256" || header.string_member("kid") != "kid-1") {
            failure = "bad header " + header_text;
        } else if (claims.string_member("iss") != "writer@project.iam.gserviceaccount.com" ||
                   claims.string_member("aud") != token_uri ||
                   claims.string_member("scope").find("devstorage") == std::string::npos ||
                   integer_member(claims, "exp") - integer_member(claims, "iat") != 3600) {
            failure = "bad claims " + claims_text;
        }
        return ScriptedReply{200, {{"Content-Type", "application/json"}},
                             R"({"access_token":"ya29.token-1","expires_in":3600,"token_type":"Bearer"})",
                             false};
    });
    token_uri = server.url() + "/token";
    cloud::HttpClient http;
    auto source = cloud::GcsTokenSource::service_account(std::nullopt,
                                                         cloud::Secret(key_json(kp, token_uri)));
    for (int i = 0; i < 2; ++i) {
        auto auth = source.authorization(http);
        ASSERT_TRUE(auth.ok()) << auth.error();
        EXPECT_EQ(**auth, "Bearer ya29.token-1");
    }
    EXPECT_EQ(failure, "");
    EXPECT_EQ(server.requests().size(), 1u) << "the token is reused until it nears expiry";
}

TEST(GcsServiceAccount, RefusesUnusableKeysWithoutQuotingThem) {
    KeyPair kp = make_key();
    struct Case {
        std::string json;
        const char* message_part;
    };
    for (const Case& c : {
             Case{"{not json -----BEGIN PRIVATE KEY-----", "not a JSON object"},
             Case{object_json({{"private_key", kp.private_pem}}), "lacks client_email"},
             Case{key_json(kp, "http://oauth.example.com/token"), "is not HTTPS"},
         }) {
        auto k = cloud::parse_service_account_key(c.json);
        ASSERT_FALSE(k.ok());
        EXPECT_NE(k.error().find(c.message_part), std::string::npos) << k.error();
        EXPECT_EQ(k.error().find("PRIVATE KEY"), std::string::npos) << k.error();
    }
    auto ok = cloud::parse_service_account_key(key_json(kp, "https://oauth2.googleapis.com/token"));
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->private_key.debug(), "Some(<redacted>)");
    // A key that is no RSA key cannot sign.
    cloud::ServiceAccountKey broken = *ok;
    broken.private_key = cloud::Secret("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
    EXPECT_FALSE(cloud::gcs_jwt_assertion(broken, 0, "scope").ok());
}

}  // namespace
}  // namespace korvel::testing
