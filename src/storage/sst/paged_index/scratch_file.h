// An anonymous spool file with a buffered tail, used by the paged-index builders and the
// external sorter. Appends are buffered; every other operation writes the buffer out first.
// The file vanishes when closed, on every path. One owner, one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "storage/spool/spool_dir.h"

namespace korvel::paged_index {

class ScratchFile {
public:
    // A new empty file in the spool directory (read at every call).
    static StorageResult<ScratchFile> create();
    // A new empty file in `dir` (a build's configured spool directory).
    static StorageResult<ScratchFile> create_in(const std::string& dir);

    ScratchFile(ScratchFile&&) = default;
    ScratchFile& operator=(ScratchFile&&) = default;

    // Appends at the end (logical length grows at once; bytes reach the file on flush).
    StorageResult<void> append(std::string_view bytes);
    // Writes the buffered tail to the file.
    StorageResult<void> flush();
    // Writes bytes in place (length() does not count bytes written past it).
    StorageResult<void> write_at(uint64_t offset, std::string_view bytes);
    // Up to `len` bytes from `offset` (fewer only at end of file).
    StorageResult<std::string> read_at(uint64_t offset, uint64_t len);
    // The file's length as the file system reports it, after a flush.
    StorageResult<uint64_t> disk_length();
    // Flush and seek the descriptor to 0 (for whoever copies the file afterwards); sequential
    // reads restart at 0. The buffers' memory is released.
    StorageResult<void> rewind();

    // Sequential reads from the read position: exactly `len` bytes into `out`, or false at a
    // clean end of file before the first byte; an end inside the bytes is an I/O error.
    StorageResult<bool> read_exact(uint64_t len, std::string& out);

    uint64_t length() const { return length_; }
    int fd() const { return fd_.get(); }
    // Hands the descriptor over, positioned at 0 when rewind() was the last call.
    spool::SpoolFile release() &&;

private:
    explicit ScratchFile(spool::SpoolFile fd) : fd_(std::move(fd)) {}
    StorageResult<void> fill_read_buffer();

    spool::SpoolFile fd_;
    std::string wbuf_;
    uint64_t length_ = 0;  // logical length, buffered tail included
    std::string rbuf_;
    size_t rpos_ = 0;
    uint64_t read_offset_ = 0;  // file offset of the end of rbuf_
};

}  // namespace korvel::paged_index
