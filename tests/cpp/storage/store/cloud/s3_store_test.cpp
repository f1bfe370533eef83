/*
 * Runs the shared StoreConformance suite against the S3 backend; each call of the factory builds a
 * store with default tuning and pairs it with a fresh root.
 */
#include "backends.h"
#include "emulator.h"
#include "storage/store/conformance.h"

namespace korvel::testing {
namespace {

INSTANTIATE_TEST_SUITE_P(S3, StoreConformance,
                         ::testing::Values(StoreFactory{
                             "s3",
                             [] { return StoreUnderTest{s3_backend().make({}), fresh_root("conf")}; },
                             false, 5 << 20, false, /*atomic_create_only=*/false}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace korvel::testing
