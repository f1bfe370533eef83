/*
 * Holds appended bytes in memory in front of a spool file and serves positioned and sequential
 * reads of the same file. Each read, in-place write, length query and rewind flushes the write
 * buffer first, so it works on everything appended before it. Sequential reads have a buffer of
 * their own and fetch by explicit offset, so their position is kept in read_offset_ and rpos_ and
 * not in the descriptor. Failures come back as StorageError values.
 */
#include "storage/sst/paged_index/scratch_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace korvel::paged_index {
namespace {
constexpr size_t kWriteBuffer = 256 * 1024;
constexpr size_t kReadBuffer = 64 * 1024;

StorageError io(int e, std::string_view what) { return StorageError(IoError::from_errno(e, what)); }
}  // namespace

StorageResult<ScratchFile> ScratchFile::create() { return create_in(spool::spool_dir()); }

StorageResult<ScratchFile> ScratchFile::create_in(const std::string& dir) {
    auto fd = spool::create_spool_file(dir);
    if (!fd) return err(StorageError(std::move(fd).error()));
    return ScratchFile(std::move(*fd));
}

StorageResult<void> ScratchFile::append(std::string_view bytes) {
    // Tested as a subtraction because length_ + bytes.size() could itself wrap.
    if (bytes.size() > UINT64_MAX - length_) return err(io(EFBIG, "spool file length overflow"));
    length_ += bytes.size();
    // An exact fit is still buffered. With 200 KiB held, 100 KiB more writes out the 200 and then
    // buffers the 100, while a piece of 256 KiB would go straight to the file.
    if (wbuf_.size() + bytes.size() > kWriteBuffer) {
        KORVEL_TRY(flush());
        if (bytes.size() >= kWriteBuffer) {
            if (int e = fs::write_all(fd_.get(), bytes)) return err(io(e, "spool write"));
            return {};
        }
    }
    wbuf_.append(bytes);
    return {};
}

StorageResult<void> ScratchFile::flush() {
    if (wbuf_.empty()) return {};
    // The file descriptor's offset stays at the end: appends only ever go there.
    if (::lseek(fd_.get(), 0, SEEK_END) < 0) return err(io(errno, "spool seek"));
    if (int e = fs::write_all(fd_.get(), wbuf_)) return err(io(e, "spool write"));
    wbuf_.clear();
    return {};
}

StorageResult<void> ScratchFile::write_at(uint64_t offset, std::string_view bytes) {
    KORVEL_TRY(flush());
    size_t done = 0;
    // pwrite may take only part of the bytes, so the loop goes on from `done`, and a call
    // interrupted by a signal is repeated.
    while (done < bytes.size()) {
        ssize_t n = ::pwrite(fd_.get(), bytes.data() + done, bytes.size() - done,
                             static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return err(io(errno, "spool write"));
        }
        done += static_cast<size_t>(n);
    }
    // A sequential reader continues at its position but must see the new bytes.
    read_offset_ -= rbuf_.size() - rpos_;
    // read_offset_ now names the first unread byte: with 65536 bytes buffered from offset 0 and
    // 100 of them consumed, it went from 65536 back to 100.
    rbuf_.clear();
    rpos_ = 0;
    return {};
}

StorageResult<std::string> ScratchFile::read_at(uint64_t offset, uint64_t len) {
    KORVEL_TRY(flush());
    std::string out;
    if (int e = fs::pread_full(fd_.get(), offset, len, out)) return err(io(e, "spool read"));
    return out;
}

StorageResult<uint64_t> ScratchFile::disk_length() {
    KORVEL_TRY(flush());
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return err(io(errno, "spool stat"));
    return static_cast<uint64_t>(st.st_size);
}

StorageResult<void> ScratchFile::rewind() {
    KORVEL_TRY(flush());
    if (::lseek(fd_.get(), 0, SEEK_SET) < 0) return err(io(errno, "spool seek"));
    // A rewound file is usually done being written and may wait a long time to be read (a
    // sorted run in a merge slot): give the buffers' memory back.
    std::string().swap(wbuf_);
    std::string().swap(rbuf_);
    rpos_ = 0;
    read_offset_ = 0;
    return {};
}

StorageResult<void> ScratchFile::fill_read_buffer() {
    rbuf_.erase(0, rpos_);
    rpos_ = 0;
    std::string more;
    if (int e = fs::pread_full(fd_.get(), read_offset_, kReadBuffer, more)) return err(io(e, "spool read"));
    // Moves by what was actually read, so after a short read at the end of the file the next fill
    // starts where later appends begin.
    read_offset_ += more.size();
    rbuf_.append(more);
    return {};
}

// A `len` of 0 returns true even at the end of the file, since the loop never runs.
StorageResult<bool> ScratchFile::read_exact(uint64_t len, std::string& out) {
    KORVEL_TRY(flush());
    out.clear();
    while (out.size() < len) {
        if (rpos_ == rbuf_.size()) {
            KORVEL_TRY(fill_read_buffer());
            // A fill that brings nothing means end of file: clean if `out` has no byte yet,
            // otherwise the requested bytes are cut short.
            if (rbuf_.empty()) {
                if (out.empty()) return false;
                return err(StorageError(IoError{0, "failed to fill whole buffer"}));
            }
        }
        size_t take = std::min<uint64_t>(len - out.size(), rbuf_.size() - rpos_);
        out.append(rbuf_, rpos_, take);
        rpos_ += take;
    }
    return true;
}

// Does not flush, so bytes still in wbuf_ are not in the file handed over; call flush() or
// rewind() first.
spool::SpoolFile ScratchFile::release() && { return std::move(fd_); }

}  // namespace korvel::paged_index
