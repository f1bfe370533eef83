#include "storage/store/cloud_config.h"

#include <gtest/gtest.h>

#include <map>

namespace korvel::cloud {
namespace {

EnvLookup fake_env(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

TEST(CloudConfig, EnvironmentSettingsAndRedactedDebug) {
    auto s3 = S3Config::from_env(fake_env({{"AWS_DEFAULT_REGION", "eu-west-1"},
                                           {"AWS_ENDPOINT", "http://127.0.0.1:9000"},
                                           {"AWS_ALLOW_HTTP", "TRUE"},
                                           {"AWS_ACCESS_KEY_ID", "AKIDEXAMPLE"},
                                           {"AWS_SECRET_ACCESS_KEY", "s3cr3t"}}));
    EXPECT_EQ(s3.region, "eu-west-1");
    EXPECT_EQ(s3.endpoint, "http://127.0.0.1:9000");
    EXPECT_TRUE(s3.allow_http);
    EXPECT_EQ(s3.secret_access_key, "s3cr3t");
    EXPECT_EQ(s3.debug().find("s3cr3t"), std::string::npos);
    EXPECT_EQ(s3.debug().find("AKIDEXAMPLE"), std::string::npos);
    s3.endpoint = "https://user:pw@minio.local:9000/";
    EXPECT_NE(s3.debug().find("endpoint: Some(\"https://REDACTED@minio.local:9000/\")"),
              std::string::npos)
        << s3.debug();

    auto az = AzureConfig::from_env(fake_env({{"AZURE_STORAGE_ACCOUNT_KEY", "azkey"},
                                              {"AZURE_STORAGE_USE_EMULATOR", "1"}}));
    EXPECT_TRUE(az.use_emulator);
    EXPECT_FALSE(az.allow_http);
    EXPECT_EQ(az.debug().find("azkey"), std::string::npos);

    auto gcs = GcsConfig::from_env(fake_env({{"GOOGLE_SERVICE_ACCOUNT_KEY", "{\"k\":1}"}}));
    EXPECT_EQ(gcs.debug().find("{\\\"k"), std::string::npos);
}

}  // namespace
}  // namespace korvel::cloud
