// EdgeSpool: an anonymous, delete-on-close temporary file that a table writer streams one
// section (or sort run, or page) into, plus the count of bytes written. Writes are buffered;
// the file is created at the first non-empty append (or a rewind), in KORVEL_SPOOL_DIR (read at
// each creation) or the temporary directory.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "storage/spool/spool_dir.h"

typedef struct ZSTD_CCtx_s ZSTD_CCtx;

namespace korvel {

class EdgeSpool {
public:
    EdgeSpool() = default;
    EdgeSpool(EdgeSpool&&) noexcept = default;
    EdgeSpool& operator=(EdgeSpool&&) noexcept = default;

    // Appends bytes; appending nothing does nothing (and creates no file).
    StorageResult<void> append(std::string_view bytes);
    // Creates the file if needed, writes out the buffer and seeks to the start for reading.
    StorageResult<void> rewind();
    // Reads up to `max` bytes from the current position after a rewind; empty at the end.
    StorageResult<std::string_view> read(std::string& buf, size_t max);
    // Reads exactly `n` bytes into `out` (after a rewind); fewer is an invariant error.
    StorageResult<void> read_exact(char* out, size_t n);
    // Calls `each` with the whole content in order (from the buffer alone when nothing was
    // written out yet, else after a rewind); the spool is read to its end.
    StorageResult<void> for_each_chunk(const std::function<StorageResult<void>(std::string_view)>& each);
    // Drops every byte; the file (if any) stays, truncated and rewound.
    StorageResult<void> truncate();
    // Writes out the buffer and requires the file size to equal the counted length.
    StorageResult<void> finish();

    uint64_t length() const { return length_; }
    bool has_file() const { return file_.valid(); }
    int fd() const { return file_.get(); }
    // Hands the file over (positioned where it is); the spool is empty afterwards.
    spool::SpoolFile take_file();

private:
    StorageResult<void> ensure_file();
    StorageResult<void> flush();

    spool::SpoolFile file_;
    uint64_t length_ = 0;
    std::string buf_;      // bytes appended but not yet written to the file
    uint64_t flushed_ = 0;  // bytes written to the file since the last truncate
};

namespace spool {

// A zstd stream (level 3, 32 KiB output buffer) compressing into one destination spool as
// one frame. finish() ends the frame and returns the spool.
class ZstdSpoolWriter {
public:
    ~ZstdSpoolWriter();
    ZstdSpoolWriter(ZstdSpoolWriter&& o) noexcept;
    ZstdSpoolWriter& operator=(ZstdSpoolWriter&&) = delete;

    StorageResult<void> write(std::string_view bytes);
    StorageResult<EdgeSpool> finish();

private:
    friend Result<ZstdSpoolWriter, std::string> zstd_writer_new(EdgeSpool dst);
    explicit ZstdSpoolWriter(EdgeSpool dst, ZSTD_CCtx* ctx) : dst_(std::move(dst)), ctx_(ctx) {}
    StorageResult<void> pump(std::string_view in, bool end);

    EdgeSpool dst_;
    ZSTD_CCtx* ctx_ = nullptr;
    bool finished_ = false;
};

// The encoder over `dst`, or the encoder's error text.
Result<ZstdSpoolWriter, std::string> zstd_writer_new(EdgeSpool dst);

}  // namespace spool
}  // namespace korvel
