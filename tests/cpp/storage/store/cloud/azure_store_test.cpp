#include "storage/store/cloud/azure_store.h"

#include "emulator.h"
#include "storage/store/conformance.h"

namespace korvel::testing {
namespace {

StoreHandle azure_store(const cloud::CloudTuning& tuning = {}) {
    auto url = emulator_url(EmulatorKind::Azure);
    if (!url) {
        ADD_FAILURE() << url.error();
        return nullptr;
    }
    cloud::AzureConfig c;
    c.account = cloud::kAzureEmulatorAccount;
    c.container = "korvel-test";
    c.endpoint = *url;
    c.use_emulator = true;
    auto store = cloud::make_azure_store(c, tuning);
    if (!store) {
        ADD_FAILURE() << store.error().message;
        return nullptr;
    }
    static bool created = false;
    if (!created) {
        auto made = cloud::azure_create_container(*store);
        if (!made) ADD_FAILURE() << made.error().message;
        created = true;
    }
    return *store;
}

INSTANTIATE_TEST_SUITE_P(Azure, StoreConformance,
                         ::testing::Values(StoreFactory{
                             "azure", [] { return StoreUnderTest{azure_store(), fresh_root("conf")}; },
                             false, 5 << 20, false}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace korvel::testing
