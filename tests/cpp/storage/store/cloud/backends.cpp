/*
 * Binds the S3, GCS and Azure stores to their emulators for the cloud tests. Making a store first
 * asks for the emulator's URL, then fills in a config, and then goes through a shared helper that
 * creates the bucket or container once. The URI builders describe the same place as text, with
 * environment variables for what the text leaves out. Problems are reported as test failures, and
 * no exception or error value reaches the test from the make path.
 */
#include "backends.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "emulator.h"
#include "storage/store/cloud/azure_store.h"
#include "storage/store/cloud/gcs_store.h"
#include "storage/store/cloud/s3_store.h"

namespace korvel::testing {
namespace {

constexpr const char* kBucket = "korvel-test";

// Records a failure and returns an empty string when there is no emulator; the `make` functions
// test for that and return null.
std::string url_or_fail(EmulatorKind kind) {
    auto url = emulator_url(kind);
    if (!url) {
        ADD_FAILURE() << url.error();
        return {};
    }
    return *url;
}

// Builds a store and, once per process, the bucket or container it needs.
template <class Make, class Create>
StoreHandle made(Make make, Create create, bool& created) {
    auto store = make();
    if (!store) {
        ADD_FAILURE() << store.error().message;
        return nullptr;
    }
    // The flag is set only after the creation succeeded, so a failed attempt is tried again by the
    // next call.
    if (!created) {
        auto r = create(*store);
        if (!r) {
            ADD_FAILURE() << r.error().message;
            return nullptr;
        }
        created = true;
    }
    return *store;
}

}  // namespace

const CloudBackend& s3_backend() {
    static CloudBackend b{
        "s3",
        [](const cloud::CloudTuning& tuning) -> StoreHandle {
            std::string url = url_or_fail(EmulatorKind::S3);
            if (url.empty()) return nullptr;
            cloud::S3Config c;
            c.bucket = kBucket;
            c.endpoint = url;
            // The emulator's URL is plain http, so this has to be allowed explicitly.
            c.allow_http = true;
            c.region = "us-east-1";
            c.access_key_id = "testing";
            c.secret_access_key = "testing";
            // One flag for the whole process, shared by stores of different tunings, since they
            // all use the same bucket.
            static bool created = false;
            return made([&] { return cloud::make_s3_store(c, tuning); }, cloud::s3_create_bucket,
                        created);
        },
        [](const std::string& prefix, const std::string& ns) {
            ::setenv("AWS_ACCESS_KEY_ID", "testing", 1);
            ::setenv("AWS_SECRET_ACCESS_KEY", "testing", 1);
            // The URI carries region, endpoint and the http permission; the credentials go through
            // the environment set above.
            return std::string("s3://") + kBucket + "/" + prefix + "?ns=" + ns +
                   "&region=us-east-1&allow_http=true&endpoint=" + url_or_fail(EmulatorKind::S3);
        },
        /*atomic_create_only=*/false};
    return b;
}

const CloudBackend& gcs_backend() {
    static CloudBackend b{
        "gcs",
        [](const cloud::CloudTuning& tuning) -> StoreHandle {
            std::string url = url_or_fail(EmulatorKind::Gcs);
            if (url.empty()) return nullptr;
            cloud::GcsConfig c;
            c.bucket = kBucket;
            c.endpoint = url;
            static bool created = false;
            return made([&] { return cloud::make_gcs_store(c, tuning); }, cloud::gcs_create_bucket,
                        created);
        },
        [](const std::string& prefix, const std::string& ns) {
            std::string url = url_or_fail(EmulatorKind::Gcs);
            ::unsetenv("GOOGLE_STORAGE_ENDPOINT");
            // The way emulators are usually named: host and port, no scheme.
            ::setenv("STORAGE_EMULATOR_HOST", url.substr(url.find("://") + 3).c_str(), 1);
            // The URI names no endpoint, so the variable set above is what points to the emulator.
            return std::string("gs://") + kBucket + "/" + prefix + "?ns=" + ns;
        }};
    return b;
}

const CloudBackend& azure_backend() {
    static CloudBackend b{
        "azure",
        [](const cloud::CloudTuning& tuning) -> StoreHandle {
            std::string url = url_or_fail(EmulatorKind::Azure);
            if (url.empty()) return nullptr;
            cloud::AzureConfig c;
            c.account = cloud::kAzureEmulatorAccount;
            c.container = kBucket;
            c.endpoint = url;
            c.use_emulator = true;
            static bool created = false;
            return made([&] { return cloud::make_azure_store(c, tuning); },
                        cloud::azure_create_container, created);
        },
        [](const std::string& prefix, const std::string& ns) {
            // Account and container are both path segments here, ahead of the prefix, whereas the
            // S3 and GCS URIs start with the bucket.
            return std::string("az://") + cloud::kAzureEmulatorAccount + "/" + kBucket + "/" +
                   prefix + "?ns=" + ns + "&use_emulator=true&endpoint=" +
                   url_or_fail(EmulatorKind::Azure);
        }};
    return b;
}

}  // namespace korvel::testing
