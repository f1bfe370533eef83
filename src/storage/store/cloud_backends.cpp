// The seam between URI configuration and the cloud back ends: each build function turns a
// configuration into a store. No network call happens here; the stores talk to their services
// on first use.
#include "storage/store/cloud/azure_store.h"
#include "storage/store/cloud/gcs_store.h"
#include "storage/store/cloud/s3_store.h"
#include "storage/store/cloud_config.h"

namespace korvel::cloud {

StoreResult<StoreHandle> build_s3_store(const S3Config& config) { return make_s3_store(config); }

StoreResult<StoreHandle> build_gcs_store(const GcsConfig& config) { return make_gcs_store(config); }

StoreResult<StoreHandle> build_azure_store(const AzureConfig& config) {
    return make_azure_store(config);
}

}  // namespace korvel::cloud
