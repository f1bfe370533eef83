// One behavioural suite for every ObjectStore back end. A back end joins it with
//   INSTANTIATE_TEST_SUITE_P(Name, StoreConformance, ::testing::Values(StoreFactory{...}));
// in its own test file; the cases themselves live in conformance.cpp.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "storage/store/object_store.h"

namespace korvel::testing {

// A store ready for one test case and the key prefix the case may use freely (stores shared
// between runs, such as emulator buckets, give a fresh prefix each time).
struct StoreUnderTest {
    StoreHandle store;
    std::string root;
};

struct StoreFactory {
    std::string name;
    std::function<StoreUnderTest()> make;
    // Refusals carry the local stores' source texts: the update-put mismatch's "CAS failed: ..."
    // and, for a create-only multipart completion, the text of the refused create-only put.
    bool exact_cas_message = true;
    // Smallest size of a multipart part other than the last (5 MiB on the cloud stores).
    uint64_t min_part_size = 1;
    // The store reports object versions (an expected version can then match).
    bool reports_versions = false;
    // The store decides simultaneous create-only puts of one key atomically (the S3 emulator
    // checks and then writes without a lock; against it the puts are made one after another).
    bool atomic_create_only = true;
};

inline std::string PrintToString(const StoreFactory& f) { return f.name; }

class StoreConformance : public ::testing::TestWithParam<StoreFactory> {
protected:
    void SetUp() override {
        auto made = GetParam().make();
        store = made.store;
        root = made.root;
        ASSERT_TRUE(store) << GetParam().name << ": no store to test";
    }
    std::string key(const std::string& rest) const { return root.empty() ? rest : root + "/" + rest; }

    StoreHandle store;
    std::string root;
};

}  // namespace korvel::testing
