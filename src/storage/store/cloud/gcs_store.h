// The Google Cloud Storage store over the JSON API. Object generations serve as entity tags:
// every write changes them and preconditions compare them. Multipart uploads stage their parts
// as temporary objects and compose them on completion.
#pragma once

#include "storage/store/cloud/tuning.h"
#include "storage/store/cloud_config.h"
#include "storage/store/object_store.h"

namespace korvel::cloud {

// Builds the store; checks the endpoint but contacts nothing and reads no key file yet.
StoreResult<StoreHandle> make_gcs_store(const GcsConfig& config, const CloudTuning& tuning = {});

// Creates the configured bucket of a store made by make_gcs_store (emulators and tools).
StoreResult<void> gcs_create_bucket(const StoreHandle& store);

}  // namespace korvel::cloud
