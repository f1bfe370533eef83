// A spool file of the node property pages build: an anonymous file in the spool directory
// (vanishes when closed) with a tracked length, buffered appends and buffered positional reads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "storage/spool/spool_dir.h"

namespace korvel::property_pages {

class SpoolBuffer {
public:
    // A new empty file in the spool directory; `buffer_bytes` sizes both buffers.
    static StorageResult<SpoolBuffer> create(size_t buffer_bytes = 65536);

    SpoolBuffer(SpoolBuffer&&) = default;
    SpoolBuffer& operator=(SpoolBuffer&&) = default;

    // Appends at the end (buffered). Errors are Io.
    StorageResult<void> append(std::string_view bytes);
    // Overwrites bytes already appended, at `offset` (the region must be within length()).
    StorageResult<void> overwrite(uint64_t offset, std::string_view bytes);
    // Bytes appended so far.
    uint64_t length() const { return length_; }
    // Writes buffered bytes to the file.
    StorageResult<void> flush();
    // flush(), then fsync.
    StorageResult<void> sync();

    // Sequential reads from the read position (starts at 0); rewind() sets it back to 0.
    void rewind() { read_pos_ = 0; read_buf_.clear(); read_at_ = 0; }
    // Keeps the read buffer when `pos` lies inside it, so forward skips over short gaps
    // (values of other properties between two cells of one) cost no read.
    void seek(uint64_t pos);
    uint64_t read_position() const { return read_pos_; }
    // Up to `n` bytes (fewer only at the end); appends them to `out`. Flushes pending writes.
    StorageResult<size_t> read(size_t n, std::string& out);
    // Exactly `n` bytes or an Io error "unexpected end of spool file".
    StorageResult<void> read_exact(size_t n, std::string& out);

    // The file's length as the operating system reports it (after flushing).
    StorageResult<uint64_t> file_length();
    // Flushes and gives up the descriptor, positioned at offset 0.
    StorageResult<spool::SpoolFile> release();

private:
    SpoolBuffer(spool::SpoolFile fd, size_t buffer_bytes);
    spool::SpoolFile fd_;
    size_t cap_ = 0;
    std::string write_buf_;
    uint64_t length_ = 0;   // bytes appended (file + buffer)
    uint64_t flushed_ = 0;  // bytes in the file
    std::string read_buf_;
    size_t read_at_ = 0;     // next unread byte of read_buf_
    uint64_t read_pos_ = 0;  // file offset of the next byte to read
};

}  // namespace korvel::property_pages
