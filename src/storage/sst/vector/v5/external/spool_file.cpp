/*
 * Buffers reads and writes over one descriptor that has a single position. write first drops any
 * read-ahead through leave_read_mode, and read first flushes pending writes, so at most one buffer
 * holds live bytes. os_pos_ follows the descriptor's offset; taking off the unread part of rbuf_
 * gives the caller's position.
 */
#include "storage/sst/vector/v5/external/spool_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "storage/store/fs_util.h"

namespace korvel::sst::vector::v5_external {
namespace {
constexpr size_t kSpoolBufferBytes = 64 * 1024;
}

StorageResult<SpoolFile> SpoolFile::create(const std::string& dir) {
    auto fd = spool::create_spool_file(dir);
    if (!fd) return err(StorageError(std::move(fd).error()));
    return SpoolFile(std::move(*fd));
}

StorageResult<void> SpoolFile::leave_read_mode() {
    if (rpos_ == rlen_) {
        rpos_ = rlen_ = 0;
        return {};
    }
    // Unread buffered bytes: put the descriptor back where the reader stands.
    const uint64_t logical = os_pos_ - (rlen_ - rpos_);
    // After a 65536-byte fill of which 12 bytes were consumed, this seeks back to 12, so the next
    // write lands where the reader stopped.
    if (::lseek(fd_.get(), static_cast<off_t>(logical), SEEK_SET) < 0) {
        return err(StorageError(IoError::from_errno(errno, "spool seek")));
    }
    os_pos_ = logical;
    rpos_ = rlen_ = 0;
    return {};
}

StorageResult<void> SpoolFile::write(std::string_view bytes) {
    KORVEL_TRY(leave_read_mode());
    // Flushing first keeps the bytes in order. With 60000 bytes buffered, 10000 more force a flush
    // and are then buffered; a piece of 65536 or more goes straight to the descriptor.
    if (wbuf_.size() + bytes.size() > kSpoolBufferBytes) {
        KORVEL_TRY(flush());
        if (bytes.size() >= kSpoolBufferBytes) {
            if (int e = fs::write_all(fd_.get(), bytes)) return err(StorageError(IoError::from_errno(e, "spool write")));
            os_pos_ += bytes.size();
            return {};
        }
    }
    if (wbuf_.capacity() < kSpoolBufferBytes) wbuf_.reserve(kSpoolBufferBytes);
    wbuf_.append(bytes);
    return {};
}

StorageResult<void> SpoolFile::flush() {
    if (wbuf_.empty()) return {};
    if (int e = fs::write_all(fd_.get(), wbuf_)) return err(StorageError(IoError::from_errno(e, "spool write")));
    os_pos_ += wbuf_.size();
    wbuf_.clear();
    return {};
}

StorageResult<void> SpoolFile::rewind() {
    // Without this flush, pending bytes would later be written over the start of the file.
    KORVEL_TRY(flush());
    if (::lseek(fd_.get(), 0, SEEK_SET) < 0) return err(StorageError(IoError::from_errno(errno, "spool seek")));
    os_pos_ = 0;
    rpos_ = rlen_ = 0;
    return {};
}

// Loops until n bytes are copied or the file ends, so a short count means end of file;
// read_spool_row relies on that.
StorageResult<size_t> SpoolFile::read(char* out, size_t n) {
    KORVEL_TRY(flush());
    size_t got = 0;
    while (got < n) {
        if (rpos_ == rlen_) {
            if (rbuf_.empty()) rbuf_.resize(kSpoolBufferBytes);
            ssize_t r = ::read(fd_.get(), rbuf_.data(), rbuf_.size());
            if (r < 0) {
                if (errno == EINTR) continue;
                return err(StorageError(IoError::from_errno(errno, "spool read")));
            }
            if (r == 0) break;
            os_pos_ += static_cast<uint64_t>(r);
            rpos_ = 0;
            rlen_ = static_cast<size_t>(r);
        }
        const size_t take = std::min(n - got, rlen_ - rpos_);
        std::memcpy(out + got, rbuf_.data() + rpos_, take);
        rpos_ += take;
        got += take;
    }
    return got;
}

StorageResult<uint64_t> SpoolFile::position() {
    KORVEL_TRY(flush());
    return os_pos_ - (rlen_ - rpos_);
}

StorageResult<spool::SpoolFile> SpoolFile::release() {
    KORVEL_TRY(flush());
    // Leaves the descriptor at the logical position before ownership passes to the caller.
    KORVEL_TRY(leave_read_mode());
    return std::move(fd_);
}

}  // namespace korvel::sst::vector::v5_external
