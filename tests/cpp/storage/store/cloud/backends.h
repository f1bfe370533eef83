// The three cloud back ends, each bound to its emulator, for tests that run against all of them.
#pragma once

#include <functional>
#include <string>

#include "storage/store/cloud/tuning.h"
#include "storage/store/object_store.h"

namespace korvel::testing {

struct CloudBackend {
    std::string name;
    // A store on the emulator's test bucket (created on first use); null after a test failure.
    std::function<StoreHandle(const cloud::CloudTuning&)> make;
    // A store URI for namespace `ns` under `prefix` on the emulator; sets the environment
    // variables the URI cannot carry.
    std::function<std::string(const std::string& prefix, const std::string& ns)> uri;
};

const CloudBackend& s3_backend();
const CloudBackend& gcs_backend();
const CloudBackend& azure_backend();

inline std::string PrintToString(const CloudBackend& b) { return b.name; }

}  // namespace korvel::testing
