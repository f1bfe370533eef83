#include "storage/store/cloud/gcs_store.h"

#include "emulator.h"
#include "storage/store/conformance.h"

namespace korvel::testing {
namespace {

StoreHandle gcs_store(const cloud::CloudTuning& tuning = {}) {
    auto url = emulator_url(EmulatorKind::Gcs);
    if (!url) {
        ADD_FAILURE() << url.error();
        return nullptr;
    }
    cloud::GcsConfig c;
    c.bucket = "korvel-test";
    c.endpoint = *url;
    auto store = cloud::make_gcs_store(c, tuning);
    if (!store) {
        ADD_FAILURE() << store.error().message;
        return nullptr;
    }
    static bool created = false;
    if (!created) {
        auto made = cloud::gcs_create_bucket(*store);
        if (!made) ADD_FAILURE() << made.error().message;
        created = true;
    }
    return *store;
}

INSTANTIATE_TEST_SUITE_P(Gcs, StoreConformance,
                         ::testing::Values(StoreFactory{
                             "gcs", [] { return StoreUnderTest{gcs_store(), fresh_root("conf")}; },
                             false, 5 << 20, false}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace korvel::testing
