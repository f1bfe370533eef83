// The safety rules a cloud store applies when it is opened from a URI: plain HTTP and the
// emulator's published key stay on loopback or explicitly configured endpoints.
#include <gtest/gtest.h>

#include <cstdlib>

#include "storage/store/store_uri.h"

namespace korvel::testing {
namespace {

// The environment is cleared first because these variables could supply an endpoint, a key or an
// HTTP permission that a case leaves out of its URI, which would change the result it expects.
TEST(CloudOpenRules, PlainHttpAndTheEmulatorKeyStayLocal) {
    for (const char* var : {"AWS_ALLOW_HTTP", "AWS_ENDPOINT_URL", "AWS_ENDPOINT", "AZURE_ALLOW_HTTP",
                            "AZURE_STORAGE_ACCOUNT_KEY", "AZURE_STORAGE_ACCESS_KEY",
                            "AZURE_STORAGE_SAS_TOKEN", "AZURE_STORAGE_TOKEN", "AZURE_STORAGE_ENDPOINT",
                            "AZURE_ENDPOINT", "AZURE_STORAGE_USE_EMULATOR", "GOOGLE_STORAGE_ENDPOINT",
                            "STORAGE_EMULATOR_HOST"}) {
        ::unsetenv(var);
    }
    struct Case {
        std::string uri;
        const char* message_part;  // empty: opens
    };
    // The first two cases differ in allow_http alone, so the same loopback address is refused
    // without the flag and opened with it. The third keeps the flag but names a provider's public
    // host, which the flag does not cover.
    for (const Case& c : {
             Case{"s3://b?ns=a&endpoint=http://127.0.0.1:9000", "unless allow_http is set"},
             Case{"s3://b?ns=a&endpoint=http://127.0.0.1:9000&allow_http=true", ""},
             Case{"s3://b?ns=a&endpoint=http://s3.eu-west-1.amazonaws.com&allow_http=true",
                  "allow_http applies only to loopback or explicitly configured endpoints"},
             Case{"s3://b?ns=a&allow_http=true", ""},  // the default endpoint stays HTTPS
             Case{"az://acct/c?ns=a&endpoint=http://10.1.2.3:10000", "unless allow_http is set"},
             Case{"az://acct/c?ns=a&use_emulator=true", ""},
             Case{"az://acct/c?ns=a&use_emulator=true&endpoint=https://acct.example.com",
                  "development account key is used only with a loopback endpoint"},
             Case{"az://acct/c?ns=a&use_emulator=true&endpoint=http://blob.example.com",
                  "unless allow_http is set"},
             Case{"gs://b?ns=a", ""},
         }) {
        auto opened = store_uri::open_store(c.uri);
        // An empty message_part marks a case that must open, and the failure checks below are
        // skipped for it.
        if (std::string(c.message_part).empty()) {
            EXPECT_TRUE(opened.ok()) << c.uri << ": " << opened.error().message();
            continue;
        }
        ASSERT_FALSE(opened.ok()) << c.uri;
        // Both the kind and a fragment of the text are checked, so an open that fails for a
        // different reason does not pass as the expected refusal.
        EXPECT_EQ(opened.error().kind, StoreUriError::Kind::BackendOpen) << c.uri;
        EXPECT_NE(opened.error().message().find(c.message_part), std::string::npos)
            << opened.error().message();
    }
    ::setenv("STORAGE_EMULATOR_HOST", "storage.example.com:4443", 1);
    // Here the endpoint comes from the environment and not the URI, and a host that is not
    // loopback must still be refused.
    auto gs = store_uri::open_store("gs://b?ns=a");
    ASSERT_FALSE(gs.ok());
    EXPECT_NE(gs.error().message().find("allowed only for a loopback emulator"), std::string::npos)
        << gs.error().message();
    ::unsetenv("STORAGE_EMULATOR_HOST");
}

}  // namespace
}  // namespace korvel::testing
