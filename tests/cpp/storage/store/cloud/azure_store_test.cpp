/*
 * Runs the shared store conformance suite on the Azure emulator with default tuning; stores share
 * one container, so each gets a fresh root to keep its keys apart.
 */
#include "backends.h"
#include "emulator.h"
#include "storage/store/conformance.h"

namespace korvel::testing {
namespace {

INSTANTIATE_TEST_SUITE_P(Azure, StoreConformance,
                         ::testing::Values(StoreFactory{
                             "azure",
                             [] { return StoreUnderTest{azure_backend().make({}), fresh_root("conf")}; },
                             false, 5 << 20, false}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace korvel::testing
