// The Azure Blob Storage store over the Blob REST API, authorized by Shared Key, a shared
// access signature or a bearer token. Multipart uploads stage blocks and commit a block list.
#pragma once

#include "storage/store/cloud/tuning.h"
#include "storage/store/cloud_config.h"
#include "storage/store/object_store.h"

namespace korvel::cloud {

// Builds the store; checks the endpoint, the plain-HTTP rule and the emulator-key rule but
// contacts nothing.
StoreResult<StoreHandle> make_azure_store(const AzureConfig& config, const CloudTuning& tuning = {});

// Creates the configured container of a store made by make_azure_store (emulators and tools).
StoreResult<void> azure_create_container(const StoreHandle& store);

// The storage emulator's published development account and the default of its key setting.
inline constexpr const char* kAzureEmulatorAccount = "devstoreaccount1";

}  // namespace korvel::cloud
