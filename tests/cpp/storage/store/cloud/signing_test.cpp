#include <gtest/gtest.h>

#include "storage/store/cloud/azure_auth.h"
#include "storage/store/cloud/encoding.h"
#include "storage/store/cloud/sigv4.h"

namespace korvel::cloud {
namespace {

const std::string kEmptySha =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The worked example AWS publishes for Signature Version 4 (IAM ListUsers).
TEST(SigV4, PublishedIamExample) {
    SigV4Request req{"GET", "/", {{"Action", "ListUsers"}, {"Version", "2010-05-08"}},
                     {{"Host", "iam.amazonaws.com"},
                      {"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"},
                      {"X-Amz-Date", "20150830T123600Z"}},
                     kEmptySha};
    EXPECT_EQ(sigv4_canonical_request(req),
              "GET\n/\nAction=ListUsers&Version=2010-05-08\n"
              "content-type:application/x-www-form-urlencoded; charset=utf-8\n"
              "host:iam.amazonaws.com\nx-amz-date:20150830T123600Z\n\n"
              "content-type;host;x-amz-date\n" + kEmptySha);
    EXPECT_EQ(hex_lower(sha256(sigv4_canonical_request(req))),
              "f536975d06c0309214f805bb90ccff089219ecd68b2577efef23edd43b7e1a59");
    AwsCredentials creds{"AKIDEXAMPLE", Secret("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"), {}};
    EXPECT_EQ(sigv4_authorization(req, creds, "20150830T123600Z", "us-east-1", "iam"),
              "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/iam/aws4_request, "
              "SignedHeaders=content-type;host;x-amz-date, "
              "Signature=5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7");
}

TEST(SigV4, PublishedSigningKeyDerivation) {
    EXPECT_EQ(hex_lower(sigv4_signing_key(Secret("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"),
                                          "20120215", "us-east-1", "iam")),
              "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");
}

// The S3 documentation's ranged GET example.
TEST(SigV4, PublishedS3GetObjectExample) {
    SigV4Request req{"GET", "/test.txt", {},
                     {{"Host", "examplebucket.s3.amazonaws.com"},
                      {"Range", "bytes=0-9"},
                      {"x-amz-content-sha256", kEmptySha},
                      {"x-amz-date", "20130524T000000Z"}},
                     kEmptySha};
    AwsCredentials creds{"AKIAIOSFODNN7EXAMPLE",
                         Secret("wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"), {}};
    EXPECT_EQ(sigv4_authorization(req, creds, "20130524T000000Z", "us-east-1", "s3"),
              "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
              "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
              "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(SigV4, CanonicalQueryEncodesAndSorts) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> query;
        const char* want;
    };
    for (const Case& c : {Case{{}, ""},
                          Case{{{"uploads", ""}}, "uploads="},
                          Case{{{"prefix", "a b/c~"}, {"list-type", "2"}},
                               "list-type=2&prefix=a%20b%2Fc~"},
                          Case{{{"k", "x"}, {"k", "a"}}, "k=a&k=x"}}) {
        EXPECT_EQ(sigv4_canonical_query(c.query), c.want);
    }
}

TEST(SigV4, DebugFormsHideTheSecret) {
    AwsCredentials creds{"AKID", Secret("very-secret"), Secret("token-secret")};
    EXPECT_EQ(creds.secret.debug(), "Some(<redacted>)");
    EXPECT_EQ(Secret().debug(), "None");
}

TEST(AzureSharedKey, StringToSignLayout) {
    AzureSharedKeyRequest req{
        "PUT",
        "/devstoreaccount1/cont/dir/blob%20x",
        {{"comp", "block"}, {"blockid", "QUJD"}, {"Timeout", "30"}},
        {{"x-ms-version", "2021-08-06"},
         {"x-ms-date", "Mon, 14 Dec 2026 08:00:00 GMT"},
         {"If-None-Match", "*"},
         {"Content-Type", "application/octet-stream"},
         {"X-Ms-Blob-Type", " BlockBlob "}},
        11};
    EXPECT_EQ(azure_string_to_sign(req, "devstoreaccount1"),
              "PUT\n\n\n11\n\napplication/octet-stream\n\n\n\n*\n\n\n"
              "x-ms-blob-type:BlockBlob\nx-ms-date:Mon, 14 Dec 2026 08:00:00 GMT\n"
              "x-ms-version:2021-08-06\n"
              "/devstoreaccount1/devstoreaccount1/cont/dir/blob%20x\n"
              "blockid:QUJD\ncomp:block\ntimeout:30");
    // A zero length is an empty line, not "0".
    req.content_length = 0;
    req.method = "GET";
    EXPECT_EQ(azure_string_to_sign(req, "acct").substr(0, 8), "GET\n\n\n\n\n");
}

TEST(AzureSharedKey, AuthorizationIsHmacOfTheStringToSign) {
    AzureSharedKeyRequest req{"GET", "/c/b", {}, {{"x-ms-date", "d"}}, 0};
    std::string key = "0123456789abcdef";
    auto auth = azure_shared_key_authorization(req, "acct", Secret(base64_encode(key)));
    ASSERT_TRUE(auth.has_value());
    EXPECT_EQ(*auth, "SharedKey acct:" +
                         base64_encode(hmac_sha256(key, azure_string_to_sign(req, "acct"))));
    EXPECT_FALSE(azure_shared_key_authorization(req, "acct", Secret("not base64!")).has_value());
}

TEST(Encoding, Base64RoundTripsAndRefusesMalformedText) {
    for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar", "\xff\x00\x10"}) {
        auto back = base64_decode(base64_encode(s));
        ASSERT_TRUE(back.has_value()) << s;
        EXPECT_EQ(*back, s);
    }
    EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
    EXPECT_EQ(base64_encode("fo"), "Zm8=");
    EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
    for (const char* bad : {"Zm8", "Z=m8", "Zm9v!mFy", "====", "Zg==Zg=="}) {
        EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
    }
}

TEST(Encoding, PercentEncoding) {
    EXPECT_EQ(percent_encode("a b/c~d+e"), "a%20b%2Fc~d%2Be");
    EXPECT_EQ(percent_encode("a b/c", true), "a%20b/c");
    EXPECT_EQ(percent_decode("a%20b%2fc%zz%4"), "a b/c%zz%4");
    EXPECT_EQ(percent_decode("a+b", true), "a b");
}

}  // namespace
}  // namespace korvel::cloud
