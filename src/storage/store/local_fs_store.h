// A plain object store over a local directory: an object with key K is the file at
// root/K. Puts write a file without a name (one made ready ahead in the target's directory,
// where the file system allows) and link it in under the key, or write a staging file beside
// the target and rename it into place, so readers never see partial objects; create-only puts
// never replace. Staging files carry a '#' in their name, so keys whose parts contain '#' are
// refused. Ranged reads pinned to an ETag keep the file open for the next read of the same
// generation (a bounded set of descriptors, released by remove, rename and destruction), and
// shared ones are views into a read-only map of that file, which lives as long as any view.
// Thread-safe.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "storage/store/fs_util.h"
#include "storage/store/object_store.h"

namespace korvel {

// An object's own file, open for reading, with the metadata of that open.
struct LocalObjectFile {
    ObjectMeta meta;
    fs::UniqueFd file;
};

class LocalFileSystem : public ObjectStore, public std::enable_shared_from_this<LocalFileSystem> {
public:
    // `root` must be an existing directory in canonical absolute form. With `flush_entries`,
    // a durable put (and a prepared create's publication) also flushes the directory entry it
    // made before it returns.
    explicit LocalFileSystem(std::string root, bool flush_entries = false);
    ~LocalFileSystem() override;

    const std::string& root() const { return root_; }
    // The file that holds the key (the key is not checked here).
    std::string file_path(const std::string& key) const { return root_ + "/" + key; }
    // The error for a key this store refuses, or nothing.
    StoreResult<void> check_key(const std::string& key) const;

    StoreResult<GetResult> get(const std::string& path) override;
    StoreResult<std::string> get_range(const std::string& path, ByteRange range) override;
    // One open serves the bytes and the metadata, so both describe the same file. A read with
    // `if_match` reuses the descriptor of an earlier read of that generation when one is kept.
    StoreResult<RangedGet> get_opts(const std::string& path, const GetOptions& options) override;
    // As get_opts; a read pinned to the ETag of the file it opens answers with a view into the
    // file's map (made once per kept generation) instead of a copy.
    StoreResult<SharedRangedGet> get_opts_shared(const std::string& path, const GetOptions& options) override;
    // The open file that holds the object, with the metadata of that open. Its content never
    // changes (puts link or rename a new file in), so a caller may map it and keep reading it
    // after the key is replaced. Missing: NotFound.
    StoreResult<LocalObjectFile> open_object_file(const std::string& path);
    StoreResult<ObjectMeta> head(const std::string& path) override;
    StoreResult<PutResult> put(const std::string& path, std::string_view payload,
                               const PutMode& mode) override;
    // Writes and flushes the staging file now; publishing renames it in without replacing.
    StoreResult<std::unique_ptr<PreparedCreate>> prepare_create(const std::string& path,
                                                                std::string_view payload) override;
    bool prepares_ahead() const override { return true; }
    // Links the file beside the key's file and renames it in (a file on another disk, or one
    // that cannot be linked, is copied by the kernel instead); flushed unless the mode is not
    // durable. Update puts are refused, as put refuses them.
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
    // A rename(2) of the file (no copy).
    StoreResult<void> rename(const std::string& from, const std::string& to,
                             CopyMode mode) override;

    // Files made ready for puts into the directory `dir` (an absolute path), for tests.
    size_t ready_files(const std::string& dir) const;

    std::string display() const override { return "LocalFileSystem(" + root_ + ")"; }
    std::string debug() const override;

private:
    friend class LocalUpload;
    friend class LocalPreparedCreate;
    struct Staged;
    class ReadyFiles;
    class FlushHelpers;
    std::string staging_name(const std::string& target);
    StoreResult<void> make_parents(const std::string& key);
    // Writes `payload` to a new staging file beside the key's file, flushed when `flush`.
    StoreResult<Staged> stage(const std::string& key, std::string_view payload, bool flush = true);
    // As stage, but into a ready file without a name when one is at hand.
    StoreResult<Staged> stage_put(const std::string& key, std::string_view payload, bool flush);
    StoreResult<PutResult> publish(Staged staged, const std::string& key, bool create_only);
    // After a durable put's file got its name: what must reach the disk before the put returns.
    StoreResult<void> flush_named(const Staged& staged, const std::string& target);
    // The first `len` bytes of `fd` as a new staging file beside the key's file: the file
    // itself, linked, when it can be, else a copy. Flushed when `flush`.
    StoreResult<Staged> stage_file(const std::string& key, int fd, uint64_t len, bool flush);
    // A second name for `fd`'s file beside the key's file, or nothing when the file cannot be
    // linked there (another file system, an unlinked file, no /proc).
    std::optional<Staged> link_staged(const std::string& key, int fd);
    // A copy of the first `len` bytes of `fd` as a new staging file, flushed when `flush`.
    StoreResult<Staged> copy_staged(const std::string& key, int fd, uint64_t len, bool flush);

    struct ReadHandles;
    struct OpenObject;
    StoreResult<std::pair<std::shared_ptr<const OpenObject>, ByteRange>> open_range(const std::string& path,
                                                                                   const GetOptions& options);

    std::string root_;
    const bool flush_entries_;
    std::atomic<uint64_t> counter_{0};
    std::unique_ptr<ReadHandles> handles_;
    std::unique_ptr<ReadyFiles> ready_;
    std::unique_ptr<FlushHelpers> flushes_;
};

// The entity tag of a file: "{inode:x}-{mtime micros:x}-{size:x}".
std::string local_e_tag(uint64_t inode, int64_t mtime_micros, uint64_t size);

}  // namespace korvel
