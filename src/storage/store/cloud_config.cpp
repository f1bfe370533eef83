#include "storage/store/cloud_config.h"

#include "core/text.h"
#include "storage/store/url.h"

namespace korvel::cloud {
namespace {

// Settings take the first of their names that is set and not empty.
std::optional<std::string> first_set(const EnvLookup& env, std::initializer_list<const char*> names) {
    return env::first_non_empty(names, env);
}

bool env_true(const EnvLookup& env, const char* name) { return env::flag(env(name)); }

// Debug text of an optional setting; secrets show only whether they are set.
std::string shown(const std::optional<std::string>& v) {
    return v ? "Some(" + debug_quoted(*v) + ")" : "None";
}
// An endpoint may carry user information; it is hidden like in store URIs.
std::string shown_url(const std::optional<std::string>& v) {
    return v ? "Some(" + debug_quoted(url::redact(*v)) + ")" : "None";
}
std::string secret(const std::optional<std::string>& v) { return v ? "Some(<redacted>)" : "None"; }
const char* flag(bool b) { return b ? "true" : "false"; }

}  // namespace

S3Config S3Config::from_env(const EnvLookup& env) {
    S3Config c;
    c.region = first_set(env, {"AWS_REGION", "AWS_DEFAULT_REGION"});
    c.endpoint = first_set(env, {"AWS_ENDPOINT_URL", "AWS_ENDPOINT"});
    c.allow_http = env_true(env, "AWS_ALLOW_HTTP");
    c.access_key_id = first_set(env, {"AWS_ACCESS_KEY_ID"});
    c.secret_access_key = first_set(env, {"AWS_SECRET_ACCESS_KEY"});
    c.session_token = first_set(env, {"AWS_SESSION_TOKEN", "AWS_SECURITY_TOKEN"});
    c.virtual_hosted_style = env_true(env, "AWS_VIRTUAL_HOSTED_STYLE_REQUEST");
    c.skip_signature = env_true(env, "AWS_SKIP_SIGNATURE");
    return c;
}

std::string S3Config::debug() const {
    return "S3Config { bucket: " + debug_quoted(bucket) + ", region: " + shown(region) +
           ", endpoint: " + shown_url(endpoint) + ", allow_http: " + flag(allow_http) +
           ", access_key_id: " + secret(access_key_id) +
           ", secret_access_key: " + secret(secret_access_key) +
           ", session_token: " + secret(session_token) +
           ", virtual_hosted_style: " + flag(virtual_hosted_style) +
           ", skip_signature: " + flag(skip_signature) + " }";
}

GcsConfig GcsConfig::from_env(const EnvLookup& env) {
    GcsConfig c;
    c.service_account_path = first_set(
        env, {"GOOGLE_SERVICE_ACCOUNT", "GOOGLE_SERVICE_ACCOUNT_PATH",
              "GOOGLE_APPLICATION_CREDENTIALS"});
    c.service_account_key = first_set(env, {"GOOGLE_SERVICE_ACCOUNT_KEY"});
    c.access_token = first_set(env, {"GOOGLE_OAUTH_ACCESS_TOKEN"});
    c.endpoint = first_set(env, {"GOOGLE_STORAGE_ENDPOINT", "STORAGE_EMULATOR_HOST"});
    return c;
}

std::string GcsConfig::debug() const {
    return "GcsConfig { bucket: " + debug_quoted(bucket) +
           ", service_account_path: " + shown(service_account_path) +
           ", service_account_key: " + secret(service_account_key) +
           ", access_token: " + secret(access_token) +
           ", endpoint: " + shown_url(endpoint) + " }";
}

AzureConfig AzureConfig::from_env(const EnvLookup& env) {
    AzureConfig c;
    c.account = first_set(env, {"AZURE_STORAGE_ACCOUNT_NAME"}).value_or("");
    c.access_key = first_set(env, {"AZURE_STORAGE_ACCOUNT_KEY", "AZURE_STORAGE_ACCESS_KEY"});
    c.sas_token = first_set(env, {"AZURE_STORAGE_SAS_TOKEN"});
    c.bearer_token = first_set(env, {"AZURE_STORAGE_TOKEN"});
    c.endpoint = first_set(env, {"AZURE_STORAGE_ENDPOINT", "AZURE_ENDPOINT"});
    c.allow_http = env_true(env, "AZURE_ALLOW_HTTP");
    c.use_emulator = env_true(env, "AZURE_STORAGE_USE_EMULATOR");
    return c;
}

std::string AzureConfig::debug() const {
    return "AzureConfig { account: " + debug_quoted(account) +
           ", container: " + debug_quoted(container) + ", access_key: " + secret(access_key) +
           ", sas_token: " + secret(sas_token) + ", bearer_token: " + secret(bearer_token) +
           ", endpoint: " + shown_url(endpoint) + ", allow_http: " + flag(allow_http) +
           ", use_emulator: " + flag(use_emulator) + " }";
}

}  // namespace korvel::cloud
