/*
 * Models a disk that loses power by keeping an in-memory image beside a real local store.
 * PowerCutStore forwards each operation to the inner store after checking the power, while Disk,
 * installed as the fsync observer, records a file's bytes or a directory's entries at each fsync
 * under the root. Directories and files are recorded separately by inode, and materialize() joins
 * them again by walking from the root's inode. The existing tree is loaded before the observer is
 * installed. A mutex guards the image, because fsyncs may come from several threads.
 */
#include "storage/store/power_cut_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "storage/store/fs_util.h"
#include "storage/store/store_errors.h"

namespace korvel::testing {
namespace {

struct Entry {
    ino_t ino = 0;
    bool is_dir = false;
};
using Entries = std::map<std::string, Entry>;

// Asks the kernel for the path behind a descriptor. The result is empty on failure, which
// before_sync takes as outside the root, so that fsync is neither counted nor recorded.
std::string fd_path(int fd) {
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    char buf[4096];
    // readlink writes no terminating NUL, so the string is built from the returned length.
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Reads by position from offset 0 for the size fstat reports, so the descriptor's own offset plays
// no part.
std::string read_all(int fd) {
    std::string out;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return out;
    fs::pread_full(fd, 0, static_cast<uint64_t>(st.st_size), out);
    return out;
}

}  // namespace

// What the disk holds: a directory's entries and a file's bytes as of their last fsync, keyed
// by inode so a rename after the fsync keeps them. Every inode seen stays open here, so its
// number cannot be reused by a later file while the image refers to it.
class PowerCutStore::Disk : public fs::SyncObserver {
public:
    Disk(std::string root, uint64_t syncs_before_cut)
        : root_(std::move(root)), budget_(syncs_before_cut) {}

    // Everything now under the root is durable: the machine was restarted on it.
    bool load_existing() {
        // Held across the whole recursive load; load_dir, list and pin rely on the caller for the
        // lock.
        std::lock_guard lock(mu_);
        fs::UniqueFd fd(fs::open_retry(root_, O_RDONLY | O_DIRECTORY));
        if (!fd.valid()) return false;
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return false;
        root_ino_ = st.st_ino;
        return load_dir(fd.get(), st.st_ino);
    }

    // Runs ahead of the flush and takes the image at that moment. Returns 0 to let the fsync go
    // on, or an errno value for it to fail with.
    int before_sync(int fd) override {
        std::string path = fd_path(fd);
        // The added slash keeps siblings out: with root /t/r, the path /t/r/f matches but /t/r2/f
        // does not. Fsyncs elsewhere in the process do not use up the budget.
        if (path != root_ && path.compare(0, root_.size() + 1, root_ + "/") != 0) return 0;
        std::lock_guard lock(mu_);
        if (lost_) return EIO;
        // With a budget of 2, two fsyncs are recorded and bring it to 0; the third lands here,
        // records nothing and turns the power off for good.
        if (budget_ == 0) {
            lost_ = true;
            return EIO;
        }
        --budget_;
        // Reopening through /proc gives a readable descriptor even when the caller's is
        // write-only, and still reaches a file that was renamed or has no name.
        fs::UniqueFd again(fs::open_retry("/proc/self/fd/" + std::to_string(fd), O_RDONLY));
        if (!again.valid()) return errno;
        struct stat st {};
        if (::fstat(again.get(), &st) != 0) return errno;
        if (S_ISDIR(st.st_mode)) {
            dirs_[st.st_ino] = list(again.get());
        } else {
            files_[st.st_ino] = read_all(again.get());
            // Overwritten at each flush, so a file first flushed without a name counts as linked
            // once it is flushed again under one.
            unlinked_[st.st_ino] = st.st_nlink == 0;
        }
        pin(st.st_ino, std::move(again));
        return 0;
    }

    bool lost() const {
        std::lock_guard lock(mu_);
        return lost_;
    }

    bool materialize(const std::string& dir) const {
        std::lock_guard lock(mu_);
        return write_dir(root_ino_, dir, 0);
    }

private:
    // Records a directory and everything below it, parent first. Fails as soon as a child cannot
    // be opened, which makes PowerCutStore::open fail too.
    bool load_dir(int dir_fd, ino_t ino) {
        Entries entries = list(dir_fd);
        dirs_[ino] = entries;
        for (const auto& [name, e] : entries) {
            fs::UniqueFd child(::openat(dir_fd, name.c_str(),
                                        O_RDONLY | O_CLOEXEC | (e.is_dir ? O_DIRECTORY : 0)));
            if (!child.valid()) return false;
            if (e.is_dir) {
                if (!load_dir(child.get(), e.ino)) return false;
            } else {
                files_[e.ino] = read_all(child.get());
            }
        }
        return true;
    }

    // The entries of an open directory, each inode pinned.
    Entries list(int dir_fd) {
        Entries out;
        // closedir closes the descriptor it was given, so it gets a duplicate and the caller's
        // stays open. Duplicates share one read position, hence the rewind before reading.
        DIR* d = ::fdopendir(::dup(dir_fd));
        if (d == nullptr) return out;
        ::rewinddir(d);
        while (dirent* de = ::readdir(d)) {
            std::string name = de->d_name;
            if (name == "." || name == "..") continue;
            struct stat st {};
            if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone
            // O_PATH holds the inode without opening the file for reading, and O_NOFOLLOW pins a
            // symbolic link itself and not its target.
            fs::UniqueFd pinned(::openat(dir_fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
            if (!pinned.valid()) continue;
            pin(st.st_ino, std::move(pinned));
            out[name] = Entry{st.st_ino, S_ISDIR(st.st_mode)};
        }
        ::closedir(d);
        return out;
    }

    void pin(ino_t ino, fs::UniqueFd fd) {
        // The first descriptor for an inode is enough; a later one is closed when the parameter
        // goes out of scope.
        if (!pins_.contains(ino)) pins_.emplace(ino, std::move(fd));
    }

    // Rebuilds one recorded directory at `out` and recurses into its subdirectories. It stops at
    // the first failure and leaves what it has already written.
    bool write_dir(ino_t ino, const std::string& out, int depth) const {
        // Directories are recorded at different moments, so after moves the image can name two
        // directories inside each other; the depth limit ends such a loop. mkdir also fails if the
        // target exists.
        if (depth > 64 || ::mkdir(out.c_str(), 0755) != 0) return false;
        auto it = dirs_.find(ino);
        if (it == dirs_.end()) return true;  // never flushed: its entries are gone
        for (const auto& [name, e] : it->second) {
            const std::string path = out + "/" + name;
            if (e.is_dir) {
                if (!write_dir(e.ino, path, depth + 1)) return false;
                continue;
            }
            // Flushed last while it had no name: the disk holds its inode as free, and the
            // entry names nothing (a file system check drops it).
            if (auto free = unlinked_.find(e.ino); free != unlinked_.end() && free->second) continue;
            auto data = files_.find(e.ino);  // never flushed: the entry survives, empty
            fs::UniqueFd fd(fs::open_retry(path, O_WRONLY | O_CREAT | O_EXCL, 0644));
            if (!fd.valid()) return false;
            if (data != files_.end() && fs::write_all(fd.get(), data->second) != 0) return false;
        }
        return true;
    }

    // Must be the canonical path, since it is compared with the resolved paths that /proc reports.
    const std::string root_;
    mutable std::mutex mu_;
    uint64_t budget_;
    bool lost_ = false;
    ino_t root_ino_ = 0;
    std::map<ino_t, Entries> dirs_;
    std::map<ino_t, std::string> files_;
    std::map<ino_t, bool> unlinked_;  // the file had no link at its last flush
    std::map<ino_t, fs::UniqueFd> pins_;
};

StoreResult<std::shared_ptr<PowerCutStore>> PowerCutStore::open(const std::string& root,
                                                                uint64_t syncs_before_cut) {
    auto inner = KORVEL_TRY(LocalFileObjectStore::open(root));
    // The inner store is opened first, so whatever it creates under the root is loaded as durable
    // and costs no budget.
    auto disk = std::make_unique<Disk>(inner->canonical_root(), syncs_before_cut);
    if (!disk->load_existing()) {
        return err(store_errors::generic("PowerCutStore", "cannot read " + root));
    }
    return std::make_shared<PowerCutStore>(std::move(inner), std::move(disk));
}

PowerCutStore::PowerCutStore(std::shared_ptr<LocalFileObjectStore> inner, std::unique_ptr<Disk> disk)
    : inner_(std::move(inner)), disk_(std::move(disk)) {
    // From here on fsyncs reach the image. The observer is a raw pointer to an object this store
    // owns.
    fs::set_sync_observer(disk_.get());
}

// The observer is cleared in the body, before the members are destroyed, so no new fsync is sent
// to a Disk that is gone.
PowerCutStore::~PowerCutStore() { fs::set_sync_observer(nullptr); }

bool PowerCutStore::power_lost() const { return disk_->lost(); }

bool PowerCutStore::materialize(const std::string& dir) const { return disk_->materialize(dir); }

// Called first by each store operation, so reads fail after the cut although they make no fsync.
// An operation during which the power goes returns the inner store's own error instead.
StoreResult<void> PowerCutStore::check_power() const {
    if (disk_->lost()) return err(store_errors::generic("PowerCutStore", "the power is off"));
    return {};
}

StoreResult<GetResult> PowerCutStore::get(const std::string& path) {
    KORVEL_TRY(check_power());
    return inner_->get(path);
}

StoreResult<std::string> PowerCutStore::get_range(const std::string& path, ByteRange range) {
    KORVEL_TRY(check_power());
    return inner_->get_range(path, range);
}

StoreResult<ObjectMeta> PowerCutStore::head(const std::string& path) {
    KORVEL_TRY(check_power());
    return inner_->head(path);
}

StoreResult<PutResult> PowerCutStore::put(const std::string& path, std::string_view payload,
                                          const PutMode& mode) {
    KORVEL_TRY(check_power());
    return inner_->put(path, payload, mode);
}

StoreResult<std::unique_ptr<MultipartUpload>> PowerCutStore::put_multipart(const std::string& path) {
    // Checked only when the upload starts: the returned object is the inner store's own.
    KORVEL_TRY(check_power());
    return inner_->put_multipart(path);
}

StoreResult<std::vector<ObjectMeta>> PowerCutStore::list(const std::string& prefix) {
    KORVEL_TRY(check_power());
    return inner_->list(prefix);
}

StoreResult<ListResult> PowerCutStore::list_with_delimiter(const std::string& prefix) {
    KORVEL_TRY(check_power());
    return inner_->list_with_delimiter(prefix);
}

StoreResult<void> PowerCutStore::remove(const std::string& path) {
    KORVEL_TRY(check_power());
    return inner_->remove(path);
}

StoreResult<void> PowerCutStore::copy(const std::string& from, const std::string& to,
                                      CopyMode mode) {
    KORVEL_TRY(check_power());
    return inner_->copy(from, to, mode);
}

StoreResult<void> PowerCutStore::rename(const std::string& from, const std::string& to,
                                        CopyMode mode) {
    KORVEL_TRY(check_power());
    return inner_->rename(from, to, mode);
}

}  // namespace korvel::testing
