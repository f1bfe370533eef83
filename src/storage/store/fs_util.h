// Small POSIX file helpers of the local store and the spool: an owning descriptor, complete
// reads and writes that retry interrupted calls, and durable directory updates.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/shared_bytes.h"

namespace korvel::fs {

// Owns one file descriptor; closes it on destruction.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset();

private:
    int fd_ = -1;
};

// "{strerror} (os error {n})"
std::string os_error_text(int err);

// open(2) retried on EINTR; returns the descriptor or -1 with errno set.
int open_retry(const std::string& path, int flags, unsigned mode = 0);
// Writes everything; 0 or an errno.
int write_all(int fd, std::string_view data);
// Reads exactly `len` bytes at `offset` (fewer only at end of file); 0 or an errno.
int pread_full(int fd, uint64_t offset, uint64_t len, std::string& out);
// The same into `out`'s first `len` bytes; `got` is how many were read. 0 or an errno.
int pread_full(int fd, uint64_t offset, uint64_t len, char* out, uint64_t& got);
// Writes everything at `offset` (the file position is left alone); 0 or an errno.
int pwrite_all(int fd, uint64_t offset, std::string_view data);
// Copies `len` bytes of `from` at `from_at` to `to` at `to_at`, in the kernel where it can (the
// positions of both files are left alone); 0 or an errno (EIO when `from` ends early).
int copy_range(int from, uint64_t from_at, int to, uint64_t to_at, uint64_t len);
// The first `len` bytes (at least one) of `fd`'s file mapped read-only and shared with the OS
// page cache, as bytes whose slices keep the map alive (the descriptor may close meanwhile).
// 0 or an errno (EINVAL for no bytes); `out` is left alone on failure.
int map_file(int fd, uint64_t len, SharedBytes& out);
// Maps made by map_file that are still alive, in this process.
uint64_t live_maps();
// fsync retried on EINTR; 0 or an errno.
int fsync_fd(int fd);
// Opens the directory and fsyncs it, so entries added or renamed in it survive power loss.
int fsync_dir(const std::string& dir);

// Sees every fsync_fd (and so every fsync_dir) before it runs. Power-loss tests install one to
// learn what a real crash would keep; production code never does.
class SyncObserver {
public:
    virtual ~SyncObserver() = default;
    // Called with the descriptor about to be flushed; a nonzero errno fails the fsync instead.
    // May be called from many threads at once.
    virtual int before_sync(int fd) = 0;
};

// Installs the process-wide observer (null removes it); returns the previous one.
SyncObserver* set_sync_observer(SyncObserver* observer);

// The directory part of a path ("." when it has none).
std::string parent_of(std::string_view path);

}  // namespace korvel::fs
