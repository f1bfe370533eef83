// Configuration of the cloud back ends (S3, GCS, Azure), gathered from the environment first
// and then overridden by the store URI's keys. Building a store from it makes no network call;
// the back end talks to its service on first use. Debug forms never show secrets.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/env.h"
#include "storage/store/object_store.h"

namespace korvel::cloud {

// Reads one environment variable (nothing when unset): env::process(), or a test's own.
using EnvLookup = env::Lookup;

// Amazon S3 (and S3-compatible services through `endpoint`).
struct S3Config {
    std::string bucket;                           // URI host
    std::optional<std::string> region;            // AWS_REGION, AWS_DEFAULT_REGION; URI `region`
    std::optional<std::string> endpoint;          // AWS_ENDPOINT_URL, AWS_ENDPOINT; URI `endpoint`
    bool allow_http = false;                      // AWS_ALLOW_HTTP; URI `allow_http`
    std::optional<std::string> access_key_id;     // AWS_ACCESS_KEY_ID
    std::optional<std::string> secret_access_key; // AWS_SECRET_ACCESS_KEY
    std::optional<std::string> session_token;     // AWS_SESSION_TOKEN, AWS_SECURITY_TOKEN
    bool virtual_hosted_style = false;            // AWS_VIRTUAL_HOSTED_STYLE_REQUEST
    bool skip_signature = false;                  // AWS_SKIP_SIGNATURE (public buckets)

    static S3Config from_env(const EnvLookup& env);
    std::string debug() const;
};

// Google Cloud Storage.
struct GcsConfig {
    std::string bucket;  // URI host
    // GOOGLE_SERVICE_ACCOUNT, GOOGLE_SERVICE_ACCOUNT_PATH, GOOGLE_APPLICATION_CREDENTIALS;
    // URI `service_account`
    std::optional<std::string> service_account_path;
    std::optional<std::string> service_account_key;  // GOOGLE_SERVICE_ACCOUNT_KEY (JSON text)
    std::optional<std::string> access_token;  // GOOGLE_OAUTH_ACCESS_TOKEN (used as given)
    // STORAGE_EMULATOR_HOST / GOOGLE_STORAGE_ENDPOINT: a base URL such as an emulator's
    std::optional<std::string> endpoint;

    static GcsConfig from_env(const EnvLookup& env);
    std::string debug() const;
};

// Azure Blob Storage.
struct AzureConfig {
    std::string account;                     // URI host; AZURE_STORAGE_ACCOUNT_NAME
    std::string container;                   // first URI path segment
    std::optional<std::string> access_key;   // AZURE_STORAGE_ACCOUNT_KEY, AZURE_STORAGE_ACCESS_KEY
    std::optional<std::string> sas_token;    // AZURE_STORAGE_SAS_TOKEN
    std::optional<std::string> bearer_token; // AZURE_STORAGE_TOKEN
    std::optional<std::string> endpoint;     // AZURE_STORAGE_ENDPOINT, AZURE_ENDPOINT; URI `endpoint`
    bool allow_http = false;                 // AZURE_ALLOW_HTTP; URI `allow_http`
    bool use_emulator = false;               // AZURE_STORAGE_USE_EMULATOR; URI `use_emulator`

    static AzureConfig from_env(const EnvLookup& env);
    std::string debug() const;
};

// Builds the store of a configured back end without contacting the service.
StoreResult<StoreHandle> build_s3_store(const S3Config& config);
StoreResult<StoreHandle> build_gcs_store(const GcsConfig& config);
StoreResult<StoreHandle> build_azure_store(const AzureConfig& config);

}  // namespace korvel::cloud
