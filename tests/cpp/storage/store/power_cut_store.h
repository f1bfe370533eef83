// PowerCutStore: a local file store whose machine loses power on cue. While it lives it watches
// every fsync made under its root and remembers, per file, the bytes and link count of its last
// fsync and, per directory, the entries of its last fsync: what a disk that keeps nothing
// unflushed still holds after a power failure (an entry naming a file last flushed without a
// link names nothing). Once the chosen number of fsyncs has run, the power goes: that fsync
// and every later call on the store fail, and materialize() writes what survived into another
// directory, as the machine would find its disk on restart.
//
// One instance at a time per process (it installs the process-wide fs::SyncObserver); destroy it
// only after every user of the store has stopped.
#pragma once

#include <memory>
#include <string>

#include "storage/store/local_store.h"
#include "storage/store/object_store.h"

namespace korvel::testing {

class PowerCutStore : public ObjectStore {
public:
    // Opens a LocalFileObjectStore at `root`; everything already under it counts as durable.
    // The power goes at fsync number `syncs_before_cut + 1` under the root.
    static StoreResult<std::shared_ptr<PowerCutStore>> open(const std::string& root,
                                                            uint64_t syncs_before_cut);
    ~PowerCutStore() override;

    // The directory the files live in (canonical form).
    const std::string& root() const { return inner_->canonical_root(); }
    bool power_lost() const;
    // Writes the durable state of the root into `dir` (created; must not exist yet). False when
    // a file could not be written.
    bool materialize(const std::string& dir) const;

    StoreResult<GetResult> get(const std::string& path) override;
    StoreResult<std::string> get_range(const std::string& path, ByteRange range) override;
    StoreResult<ObjectMeta> head(const std::string& path) override;
    StoreResult<PutResult> put(const std::string& path, std::string_view payload,
                               const PutMode& mode) override;
    StoreResult<std::unique_ptr<MultipartUpload>> put_multipart(const std::string& path) override;
    StoreResult<std::vector<ObjectMeta>> list(const std::string& prefix) override;
    StoreResult<ListResult> list_with_delimiter(const std::string& prefix) override;
    StoreResult<void> remove(const std::string& path) override;
    StoreResult<void> copy(const std::string& from, const std::string& to,
                           CopyMode mode) override;
    StoreResult<void> rename(const std::string& from, const std::string& to,
                             CopyMode mode) override;
    std::string display() const override { return "PowerCutStore(" + inner_->root() + ")"; }
    std::string debug() const override { return "PowerCutStore { inner: " + inner_->debug() + " }"; }

    class Disk;  // the durable image and the fsync observer

    PowerCutStore(std::shared_ptr<LocalFileObjectStore> inner, std::unique_ptr<Disk> disk);

private:
    StoreResult<void> check_power() const;

    std::shared_ptr<LocalFileObjectStore> inner_;
    std::unique_ptr<Disk> disk_;
};

}  // namespace korvel::testing
