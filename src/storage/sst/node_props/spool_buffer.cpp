/*
 * Buffers appends to a spool file and reads them back through a separate read buffer. Appends use
 * the descriptor's own position, while reads and overwrites pass explicit offsets, so reading or
 * patching does not move the place where the next append lands. Operations that need the file
 * complete flush first.
 */
#include "storage/sst/node_props/spool_buffer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

namespace korvel::property_pages {

SpoolBuffer::SpoolBuffer(spool::SpoolFile fd, size_t buffer_bytes)
    : fd_(std::move(fd)), cap_(buffer_bytes) {}

StorageResult<SpoolBuffer> SpoolBuffer::create(size_t buffer_bytes) {
    auto fd = spool::create_spool_file(spool::spool_dir());
    if (!fd) return err(StorageError(std::move(fd).error()));
    return SpoolBuffer(std::move(*fd), buffer_bytes);
}

StorageResult<void> SpoolBuffer::append(std::string_view bytes) {
    if (length_ > std::numeric_limits<uint64_t>::max() - bytes.size())
        return err(StorageError(IoError{0, "node property spool exceeds u64"}));
    length_ += bytes.size();
    // With a capacity of 8 and 5 bytes held, 3 more just fit, while 4 more force a flush and are
    // then buffered. A piece of 8 or more is written directly, after the flush so that byte order
    // is kept.
    if (write_buf_.size() + bytes.size() > cap_) {
        KORVEL_TRY(flush());
        if (bytes.size() >= cap_) {
            if (int e = fs::write_all(fd_.get(), bytes)) return err(StorageError(IoError::from_errno(e)));
            flushed_ += bytes.size();
            return {};
        }
    }
    write_buf_.append(bytes);
    return {};
}

StorageResult<void> SpoolBuffer::overwrite(uint64_t offset, std::string_view bytes) {
    // Without this, bytes still waiting in the write buffer would be written later over the patch.
    // Neither length_ nor flushed_ changes here.
    KORVEL_TRY(flush());
    read_buf_.clear();  // buffered bytes may be replaced; the read position stays
    read_at_ = 0;
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(fd_.get(), bytes.data() + done, bytes.size() - done,
                                   static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return err(StorageError(IoError::from_errno(errno)));
        }
        done += static_cast<size_t>(n);
    }
    return {};
}

StorageResult<void> SpoolBuffer::flush() {
    if (write_buf_.empty()) return {};
    if (int e = fs::write_all(fd_.get(), write_buf_)) return err(StorageError(IoError::from_errno(e)));
    flushed_ += write_buf_.size();
    write_buf_.clear();
    return {};
}

StorageResult<void> SpoolBuffer::sync() {
    KORVEL_TRY(flush());
    // A large spool is written back in pieces a cancel can cut, so the flush waits for little.
    KORVEL_TRY(spool::write_back_in_pieces(fd_.get(), length()));
    if (int e = fs::fsync_fd(fd_.get())) return err(StorageError(IoError::from_errno(e)));
    return {};
}

void SpoolBuffer::seek(uint64_t pos) {
    // read_pos_ matches read_at_ in the buffer, so their difference is the buffer's file offset.
    // At position 150 with read_at_ 50, the buffer starts at 100, and a seek to 120 just sets
    // read_at_ to 20.
    const uint64_t buf_start = read_pos_ - read_at_;
    if (pos >= buf_start && pos - buf_start < read_buf_.size()) {
        read_at_ = static_cast<size_t>(pos - buf_start);
        read_pos_ = pos;
        return;
    }
    read_pos_ = pos;
    read_buf_.clear();
    read_at_ = 0;
}

StorageResult<size_t> SpoolBuffer::read(size_t n, std::string& out) {
    // Makes bytes appended so far visible to the reads below.
    KORVEL_TRY(flush());
    size_t got = 0;
    while (got < n) {
        if (read_at_ == read_buf_.size()) {
            read_buf_.clear();
            read_at_ = 0;
            if (int e = fs::pread_full(fd_.get(), read_pos_, cap_, read_buf_))
                return err(StorageError(IoError::from_errno(e)));
            // An empty refill means end of file, so the caller gets fewer than n bytes and no
            // error.
            if (read_buf_.empty()) break;
        }
        const size_t take = std::min(n - got, read_buf_.size() - read_at_);
        out.append(read_buf_, read_at_, take);
        read_at_ += take;
        read_pos_ += take;
        got += take;
    }
    return got;
}

StorageResult<void> SpoolBuffer::read_exact(size_t n, std::string& out) {
    const size_t got = KORVEL_TRY(read(n, out));
    // On this error, `out` already holds the bytes that were found.
    if (got != n) return err(StorageError(IoError{0, "unexpected end of spool file"}));
    return {};
}

StorageResult<uint64_t> SpoolBuffer::file_length() {
    KORVEL_TRY(flush());
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return err(StorageError(IoError::from_errno(errno)));
    return static_cast<uint64_t>(st.st_size);
}

StorageResult<spool::SpoolFile> SpoolBuffer::release() {
    KORVEL_TRY(flush());
    // Appends left the descriptor's position at the end; rewinding lets the new owner read from
    // the start.
    if (::lseek(fd_.get(), 0, SEEK_SET) < 0) return err(StorageError(IoError::from_errno(errno)));
    return std::move(fd_);
}

}  // namespace korvel::property_pages
