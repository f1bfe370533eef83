#include "storage/store/fs_util.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace korvel::fs {
namespace {
std::atomic<SyncObserver*> g_sync_observer{nullptr};
std::atomic<uint64_t> g_live_maps{0};

struct FileMap {
    FileMap(void* a, size_t n) : addr(a), len(n) { g_live_maps.fetch_add(1, std::memory_order_relaxed); }
    FileMap(const FileMap&) = delete;
    FileMap& operator=(const FileMap&) = delete;
    ~FileMap() {
        ::munmap(addr, len);
        g_live_maps.fetch_sub(1, std::memory_order_relaxed);
    }
    void* addr;
    size_t len;
};
}  // namespace

SyncObserver* set_sync_observer(SyncObserver* observer) { return g_sync_observer.exchange(observer); }

void UniqueFd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::string os_error_text(int err) {
    return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

int open_retry(const std::string& path, int flags, unsigned mode) {
    while (true) {
        int fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
        if (fd >= 0 || errno != EINTR) return fd;
    }
}

int write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

int pread_full(int fd, uint64_t offset, uint64_t len, char* out, uint64_t& got) {
    got = 0;
    while (got < len) {
        ssize_t n = ::pread(fd, out + got, len - got, static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) break;
        got += static_cast<uint64_t>(n);
    }
    return 0;
}

int map_file(int fd, uint64_t len, SharedBytes& out) {
    if (len == 0) return EINVAL;
    void* addr = ::mmap(nullptr, static_cast<size_t>(len), PROT_READ, MAP_SHARED, fd, 0);
    if (addr == MAP_FAILED) return errno;
    auto map = std::make_shared<const FileMap>(addr, static_cast<size_t>(len));
    out = SharedBytes::adopt(map, std::string_view(static_cast<const char*>(addr), len));
    return 0;
}

uint64_t live_maps() { return g_live_maps.load(std::memory_order_relaxed); }

int pread_full(int fd, uint64_t offset, uint64_t len, std::string& out) {
    out.resize(len);
    uint64_t got = 0;
    const int e = pread_full(fd, offset, len, out.data(), got);
    out.resize(got);
    return e;
}

int pwrite_all(int fd, uint64_t offset, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data.remove_prefix(static_cast<size_t>(n));
        offset += static_cast<uint64_t>(n);
    }
    return 0;
}

int copy_range(int from, uint64_t from_at, int to, uint64_t to_at, uint64_t len) {
    loff_t in = static_cast<loff_t>(from_at), out = static_cast<loff_t>(to_at);
    uint64_t done = 0;
    while (done < len) {
        ssize_t n = ::copy_file_range(from, &in, to, &out, static_cast<size_t>(std::min<uint64_t>(len - done, 1u << 30)), 0);
        if (n > 0) {
            done += static_cast<uint64_t>(n);
            continue;
        }
        if (n == 0) return EIO;
        if (errno == EINTR) continue;
        // Not between these files: copy through memory from where the kernel stopped.
        if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) break;
        return errno;
    }
    std::string chunk;
    constexpr uint64_t kChunk = 1 << 20;
    while (done < len) {
        if (int e = pread_full(from, from_at + done, std::min(kChunk, len - done), chunk)) return e;
        if (chunk.empty()) return EIO;
        if (int e = pwrite_all(to, to_at + done, chunk)) return e;
        done += chunk.size();
    }
    return 0;
}

int fsync_fd(int fd) {
    if (SyncObserver* observer = g_sync_observer.load()) {
        if (int e = observer->before_sync(fd)) return e;
    }
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

int fsync_dir(const std::string& dir) {
    UniqueFd fd(open_retry(dir, O_RDONLY | O_DIRECTORY));
    if (!fd.valid()) return errno;
    return fsync_fd(fd.get());
}

std::string parent_of(std::string_view path) {
    size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return ".";
    if (slash == 0) return "/";
    return std::string(path.substr(0, slash));
}

}  // namespace korvel::fs
