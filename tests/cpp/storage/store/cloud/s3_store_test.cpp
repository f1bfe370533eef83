#include "storage/store/cloud/s3_store.h"

#include "emulator.h"
#include "storage/store/conformance.h"

namespace korvel::testing {
namespace {

constexpr const char* kBucket = "korvel-test";

cloud::S3Config emulator_config(const std::string& url) {
    cloud::S3Config c;
    c.bucket = kBucket;
    c.endpoint = url;
    c.allow_http = true;
    c.region = "us-east-1";
    c.access_key_id = "testing";
    c.secret_access_key = "testing";
    return c;
}

StoreHandle s3_store(const cloud::CloudTuning& tuning = {}) {
    auto url = emulator_url(EmulatorKind::S3);
    if (!url) {
        ADD_FAILURE() << url.error();
        return nullptr;
    }
    auto store = cloud::make_s3_store(emulator_config(*url), tuning);
    if (!store) {
        ADD_FAILURE() << store.error().message;
        return nullptr;
    }
    static bool created = false;
    if (!created) {
        auto made = cloud::s3_create_bucket(*store);
        if (!made) ADD_FAILURE() << made.error().message;
        created = true;
    }
    return *store;
}

INSTANTIATE_TEST_SUITE_P(S3, StoreConformance,
                         ::testing::Values(StoreFactory{
                             "s3", [] { return StoreUnderTest{s3_store(), fresh_root("conf")}; },
                             false, 5 << 20, false}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace korvel::testing
