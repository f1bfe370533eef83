// The Amazon S3 store over the S3 REST API, signed with Signature Version 4. Works with
// S3-compatible services through an explicit endpoint (path-style addressing by default).
#pragma once

#include "storage/store/cloud/tuning.h"
#include "storage/store/cloud_config.h"
#include "storage/store/object_store.h"

namespace korvel::cloud {

// Builds the store; checks the endpoint and the plain-HTTP rule but contacts nothing.
StoreResult<StoreHandle> make_s3_store(const S3Config& config, const CloudTuning& tuning = {});

// Creates the configured bucket of a store made by make_s3_store (for emulators and tools; the
// store never creates buckets on its own).
StoreResult<void> s3_create_bucket(const StoreHandle& store);

}  // namespace korvel::cloud
