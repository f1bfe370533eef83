// LocalFileObjectStore: the store of "file://" namespaces. It wraps the plain local store and
// adds what the engine relies on: every put and multipart completion is flushed (file and
// directory) before success is reported; update (compare-and-swap) puts run under an
// exclusive lock on "<root>/.korvel/cas.lock" that excludes threads and processes alike; and
// the private ".korvel" directory is hidden from listings. Thread-safe.
#pragma once

#include <memory>
#include <string>

#include "storage/store/local_fs_store.h"
#include "storage/store/object_store.h"

namespace korvel {

class LocalFileObjectStore : public ObjectStore {
public:
    // Creates `root` and "<root>/.korvel" with missing parents and opens the store. `root` is
    // kept as written (for display); the files and the lock live under its canonical form, so
    // every opener of the same directory locks the same file. Errors are generic ones of
    // store "LocalFileObjectStore" (directory creation) or of the plain store (canonical form).
    static StoreResult<std::shared_ptr<LocalFileObjectStore>> open(const std::string& root);

    const std::string& root() const { return root_; }
    const std::string& canonical_root() const { return inner_->root(); }

    StoreResult<GetResult> get(const std::string& path) override;
    StoreResult<std::string> get_range(const std::string& path, ByteRange range) override;
    // The plain store's: one open for the bytes and the metadata, not a read and a HEAD.
    StoreResult<RangedGet> get_opts(const std::string& path, const GetOptions& options) override;
    StoreResult<SharedRangedGet> get_opts_shared(const std::string& path, const GetOptions& options) override;
    // The plain store's: the object's own file, open for reading.
    StoreResult<LocalObjectFile> open_object_file(const std::string& path);
    StoreResult<ObjectMeta> head(const std::string& path) override;
    StoreResult<PutResult> put(const std::string& path, std::string_view payload,
                               const PutMode& mode) override;
    // The object's file is written and flushed now; publishing links it in and flushes its
    // directory entry.
    StoreResult<std::unique_ptr<PreparedCreate>> prepare_create(const std::string& path,
                                                                std::string_view payload) override;
    bool prepares_ahead() const override { return true; }
    // The inner store's put_file (a link where it can), then the directory entry is flushed.
    StoreResult<PutResult> put_file(const std::string& path, int fd, uint64_t len,
                                    const PutMode& mode) override;
    bool puts_files_in_place() const override { return true; }
    StoreResult<std::unique_ptr<MultipartUpload>> put_multipart(const std::string& path) override;
    StoreResult<std::vector<ObjectMeta>> list(const std::string& prefix) override;
    StoreResult<std::vector<std::string>> list_keys(const std::string& prefix) override;
    StoreResult<ListResult> list_with_delimiter(const std::string& prefix) override;
    StoreResult<void> remove(const std::string& path) override;
    StoreResult<void> copy(const std::string& from, const std::string& to,
                           CopyMode mode) override;
    StoreResult<void> rename(const std::string& from, const std::string& to,
                             CopyMode mode) override;

    std::string display() const override { return "LocalFileObjectStore(" + root_ + ")"; }
    std::string debug() const override;

    // Flushes the file and its directory to stable storage; a missing file is success.
    static StoreResult<void> sync_object(const std::string& file);

    LocalFileObjectStore(std::string root, std::shared_ptr<LocalFileSystem> inner)
        : root_(std::move(root)), inner_(std::move(inner)) {}

    // Flushes the directory holding `file`, whose bytes the inner store already flushed.
    static StoreResult<void> sync_entry(const std::string& file);

private:
    // Under the CAS lock: compares, writes and syncs the object and its directory.
    StoreResult<PutResult> put_if_matches(const std::string& path, std::string_view payload,
                                          const PutMode& mode);

    std::string root_;
    std::shared_ptr<LocalFileSystem> inner_;
};

// True for keys the local store keeps to itself (".korvel" and anything starting so).
bool is_private_key(std::string_view key);

}  // namespace korvel
