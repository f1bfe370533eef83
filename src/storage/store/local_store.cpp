#include "storage/store/local_store.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>

#include <cerrno>
#include <filesystem>

#include "core/text.h"
#include "storage/store/fs_util.h"
#include "storage/store/store_errors.h"

namespace korvel {
namespace {

constexpr std::string_view kStoreName = "LocalFileObjectStore";
constexpr std::string_view kPrivateDir = ".korvel";

ObjectStoreError os_failure(int err) {
    return store_errors::generic(kStoreName, fs::os_error_text(err));
}

// An exclusive flock on the store's lock file. flock belongs to the open file, so two
// guards in one process exclude each other just as two processes do.
class CasLockGuard {
public:
    static StoreResult<CasLockGuard> acquire(const std::string& lock_file) {
        fs::UniqueFd fd(fs::open_retry(lock_file, O_RDWR | O_CREAT, 0644));
        if (!fd.valid()) return err(os_failure(errno));
        while (::flock(fd.get(), LOCK_EX) != 0) {
            if (errno != EINTR) return err(os_failure(errno));
        }
        return CasLockGuard(std::move(fd));
    }
    CasLockGuard(CasLockGuard&&) = default;
    ~CasLockGuard() {
        if (fd_.valid()) ::flock(fd_.get(), LOCK_UN);  // a failed unlock is dropped by close
    }

private:
    explicit CasLockGuard(fs::UniqueFd fd) : fd_(std::move(fd)) {}
    fs::UniqueFd fd_;
};

// Flushes the object's file after a successful completion of the inner upload.
class FsyncMultipartUpload : public MultipartUpload {
public:
    FsyncMultipartUpload(std::unique_ptr<MultipartUpload> inner, std::string fs_path)
        : inner_(std::move(inner)), fs_path_(std::move(fs_path)) {}

    StoreResult<void> put_part(uint64_t part_idx, std::string_view bytes) override {
        return inner_->put_part(part_idx, bytes);
    }
    StoreResult<PutResult> complete(CompleteMode mode) override {
        auto result = KORVEL_TRY(inner_->complete(mode));
        KORVEL_TRY(LocalFileObjectStore::sync_object(fs_path_));
        return result;
    }
    StoreResult<void> abort() override { return inner_->abort(); }
    std::string debug() const override {
        return "FsyncMultipartUpload { inner: " + inner_->debug() +
               ", fs_path: " + debug_quoted(fs_path_) + " }";
    }

private:
    std::unique_ptr<MultipartUpload> inner_;
    std::string fs_path_;
};

}  // namespace

bool is_private_key(std::string_view key) { return key.substr(0, kPrivateDir.size()) == kPrivateDir; }

StoreResult<std::shared_ptr<LocalFileObjectStore>> LocalFileObjectStore::open(
    const std::string& root) {
    // The system calls would stop at the NUL and open a shorter, different directory.
    if (root.find('\0') != std::string::npos) {
        return err(store_errors::generic(kStoreName,
                                         "file name contained an unexpected NUL byte"));
    }
    std::error_code ec;
    for (const std::string& dir : {root, root + "/" + std::string(kPrivateDir)}) {
        std::filesystem::create_directories(dir, ec);
        if (ec) return err(os_failure(ec.value()));
    }
    char resolved[PATH_MAX];
    if (!::realpath(root.c_str(), resolved)) {
        return err(store_errors::generic(
            "LocalFileSystem", "Unable to canonicalize " + root + ": " + fs::os_error_text(errno)));
    }
    // The inner store flushes the entries of durable puts itself, beside what else they need.
    auto inner = std::make_shared<LocalFileSystem>(resolved, true);
    return std::make_shared<LocalFileObjectStore>(root, std::move(inner));
}

std::string LocalFileObjectStore::debug() const {
    return "LocalFileObjectStore { root: " + debug_quoted(root_) + " }";
}

StoreResult<void> LocalFileObjectStore::sync_object(const std::string& file) {
    fs::UniqueFd fd(fs::open_retry(file, O_RDONLY));
    if (!fd.valid()) {
        if (errno == ENOENT) return {};  // nothing to flush
        return err(os_failure(errno));
    }
    if (int e = fs::fsync_fd(fd.get())) return err(os_failure(e));
    // The directory entry too: a renamed-in object is durable only once its directory is.
    if (int e = fs::fsync_dir(fs::parent_of(file))) return err(os_failure(e));
    return {};
}

// The inner put flushed the file's bytes before renaming it in: only the new directory entry
// is left to flush.
StoreResult<void> LocalFileObjectStore::sync_entry(const std::string& file) {
    if (int e = fs::fsync_dir(fs::parent_of(file))) return err(os_failure(e));
    return {};
}

StoreResult<GetResult> LocalFileObjectStore::get(const std::string& path) {
    return inner_->get(path);
}

StoreResult<std::string> LocalFileObjectStore::get_range(const std::string& path,
                                                         ByteRange range) {
    return inner_->get_range(path, range);
}

StoreResult<RangedGet> LocalFileObjectStore::get_opts(const std::string& path,
                                                      const GetOptions& options) {
    return inner_->get_opts(path, options);
}

StoreResult<LocalObjectFile> LocalFileObjectStore::open_object_file(const std::string& path) {
    return inner_->open_object_file(path);
}

StoreResult<SharedRangedGet> LocalFileObjectStore::get_opts_shared(const std::string& path,
                                                                   const GetOptions& options) {
    return inner_->get_opts_shared(path, options);
}

StoreResult<ObjectMeta> LocalFileObjectStore::head(const std::string& path) {
    return inner_->head(path);
}

StoreResult<PutResult> LocalFileObjectStore::put_if_matches(const std::string& path,
                                                            std::string_view payload,
                                                            const PutMode& mode) {
    KORVEL_TRY(inner_->check_key(path));
    auto lock = KORVEL_TRY(
        CasLockGuard::acquire(canonical_root() + "/" + std::string(kPrivateDir) + "/cas.lock"));
    std::optional<std::string> found_tag, found_version;
    auto head = inner_->head(path);
    if (head.ok()) {
        found_tag = head->e_tag;
        found_version = head->version;
    } else if (head.error().kind != ObjectStoreError::Kind::NotFound) {
        return err(std::move(head).error());
    }
    if (!store_errors::update_matches(mode.e_tag, mode.version, found_tag, found_version)) {
        return err(store_errors::cas_failed(path, mode.e_tag, mode.version, found_tag,
                                            found_version));
    }
    // Durable, entry included, before the lock goes: another writer may build on this entry as
    // soon as it can take the lock.
    return inner_->put(path, payload, PutMode::overwrite());
}

StoreResult<PutResult> LocalFileObjectStore::put(const std::string& path,
                                                 std::string_view payload, const PutMode& mode) {
    if (mode.kind == PutMode::Kind::Update) return put_if_matches(path, payload, mode);
    return inner_->put(path, payload, mode);  // a durable one flushed its entry too
}

StoreResult<PutResult> LocalFileObjectStore::put_file(const std::string& path, int fd, uint64_t len,
                                                      const PutMode& mode) {
    // A compare-and-swap needs the lock: the default reads the file and puts it through put.
    if (mode.kind == PutMode::Kind::Update) return ObjectStore::put_file(path, fd, len, mode);
    return inner_->put_file(path, fd, len, mode);  // a durable one flushed its entry too
}

StoreResult<std::unique_ptr<PreparedCreate>> LocalFileObjectStore::prepare_create(
    const std::string& path, std::string_view payload) {
    return inner_->prepare_create(path, payload);  // publishing flushes the entry
}

StoreResult<std::unique_ptr<MultipartUpload>> LocalFileObjectStore::put_multipart(
    const std::string& path) {
    auto upload = KORVEL_TRY(inner_->put_multipart(path));
    return std::unique_ptr<MultipartUpload>(
        std::make_unique<FsyncMultipartUpload>(std::move(upload), inner_->file_path(path)));
}

StoreResult<std::vector<ObjectMeta>> LocalFileObjectStore::list(const std::string& prefix) {
    auto all = KORVEL_TRY(inner_->list(prefix));
    std::erase_if(all, [](const ObjectMeta& m) { return is_private_key(m.location); });
    return all;
}

StoreResult<std::vector<std::string>> LocalFileObjectStore::list_keys(
    const std::string& prefix) {
    auto all = KORVEL_TRY(inner_->list_keys(prefix));
    std::erase_if(all, [](const std::string& key) { return is_private_key(key); });
    return all;
}

StoreResult<ListResult> LocalFileObjectStore::list_with_delimiter(const std::string& prefix) {
    auto level = KORVEL_TRY(inner_->list_with_delimiter(prefix));
    std::erase_if(level.objects, [](const ObjectMeta& m) { return is_private_key(m.location); });
    std::erase_if(level.common_prefixes, [](const std::string& p) { return is_private_key(p); });
    return level;
}

StoreResult<void> LocalFileObjectStore::remove(const std::string& path) {
    return inner_->remove(path);
}

StoreResult<void> LocalFileObjectStore::copy(const std::string& from, const std::string& to,
                                             CopyMode mode) {
    // The copy's bytes were flushed before it was renamed in; its directory entry is not yet.
    KORVEL_TRY(inner_->copy(from, to, mode));
    return sync_entry(inner_->file_path(to));
}

StoreResult<void> LocalFileObjectStore::rename(const std::string& from, const std::string& to,
                                               CopyMode mode) {
    KORVEL_TRY(inner_->rename(from, to, mode));
    // Both directories changed; flush them so the move survives power loss.
    KORVEL_TRY(sync_object(inner_->file_path(to)));
    if (int e = fs::fsync_dir(fs::parent_of(inner_->file_path(from)))) {
        if (e != ENOENT) return err(os_failure(e));
    }
    return {};
}

}  // namespace korvel
