#include "backends.h"
#include "emulator.h"
#include "storage/store/conformance.h"

namespace korvel::testing {
namespace {

INSTANTIATE_TEST_SUITE_P(Gcs, StoreConformance,
                         ::testing::Values(StoreFactory{
                             "gcs",
                             [] { return StoreUnderTest{gcs_backend().make({}), fresh_root("conf")}; },
                             false, 5 << 20, false}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace korvel::testing
