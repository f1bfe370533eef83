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
    // Whether the emulator decides two simultaneous create-only puts of one key atomically.
    // The S3 emulator checks for the key and then writes it without a lock, so it can accept
    // both; against it a race can only be run one put after the other.
    bool atomic_create_only = true;
};

const CloudBackend& s3_backend();
const CloudBackend& gcs_backend();
const CloudBackend& azure_backend();

inline std::string PrintToString(const CloudBackend& b) { return b.name; }

}  // namespace korvel::testing
