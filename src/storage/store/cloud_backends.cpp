// The seam between URI configuration and the cloud back ends: each build function turns a
// configuration into a store. Until a back end's HTTP client is linked in here, its store
// opens (no network call happens at open anyway) and every operation reports NotImplemented.
#include "storage/store/cloud/gcs_store.h"
#include "storage/store/cloud/s3_store.h"
#include "storage/store/cloud_config.h"
#include "storage/store/store_errors.h"

namespace korvel::cloud {
namespace {

class UnavailableStore : public ObjectStore {
public:
    UnavailableStore(std::string display, std::string debug)
        : display_(std::move(display)), debug_(std::move(debug)) {}

    StoreResult<GetResult> get(const std::string&) override { return err(missing()); }
    StoreResult<std::string> get_range(const std::string&, ByteRange) override {
        return err(missing());
    }
    StoreResult<ObjectMeta> head(const std::string&) override { return err(missing()); }
    StoreResult<PutResult> put(const std::string&, std::string_view, const PutMode&) override {
        return err(missing());
    }
    StoreResult<std::unique_ptr<MultipartUpload>> put_multipart(const std::string&) override {
        return err(missing());
    }
    StoreResult<std::vector<ObjectMeta>> list(const std::string&) override {
        return err(missing());
    }
    StoreResult<ListResult> list_with_delimiter(const std::string&) override {
        return err(missing());
    }
    StoreResult<void> remove(const std::string&) override { return err(missing()); }
    StoreResult<void> copy(const std::string&, const std::string&, CopyMode) override {
        return err(missing());
    }
    std::string display() const override { return display_; }
    std::string debug() const override { return debug_; }

private:
    ObjectStoreError missing() const {
        return store_errors::not_implemented(display_ + " has no back end in this build");
    }
    std::string display_;
    std::string debug_;
};

}  // namespace

StoreResult<StoreHandle> build_s3_store(const S3Config& config) { return make_s3_store(config); }

StoreResult<StoreHandle> build_gcs_store(const GcsConfig& config) { return make_gcs_store(config); }

StoreResult<StoreHandle> build_azure_store(const AzureConfig& config) {
    return StoreHandle(std::make_shared<UnavailableStore>(
        "MicrosoftAzure { account: " + config.account + ", container: " + config.container + " }",
        "MicrosoftAzure { config: " + config.debug() + " }"));
}

}  // namespace korvel::cloud
