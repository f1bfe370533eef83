/*
 * Buffers appended bytes in memory and moves them to a temporary file in large writes, then reads
 * them back from the start. The file has one position shared by reading and writing, so callers
 * append, rewind or iterate, and read to the end before appending again. length_ counts what was
 * appended and flushed_ what reached the file; finish() compares the first with the real file
 * size. ZstdSpoolWriter sits on top, appending compressed output to a spool that it owns until its
 * own finish() hands it back.
 */
#include "storage/sst/edges/edge_spool.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <cerrno>
#include <cstring>

namespace korvel {

namespace {
constexpr size_t kBufferBytes = 64 * 1024;

StorageError io(int e) { return StorageError(IoError::from_errno(e)); }
}  // namespace

StorageResult<void> EdgeSpool::ensure_file() {
    if (file_.valid()) return {};
    auto f = spool::create_spool_file(spool::spool_dir());
    if (!f) return err(StorageError(std::move(f).error()));
    file_ = std::move(*f);
    return {};
}

// Writes at the file's current position. A write may take only part of the data, so the loop
// advances by what was accepted and retries after a signal.
StorageResult<void> EdgeSpool::flush() {
    std::string_view data(buf_);
    while (!data.empty()) {
        ssize_t n = ::write(file_.get(), data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return err(io(errno));
        }
        if (n == 0) return err(StorageError(IoError{0, "writer will not accept any more data"}));
        data.remove_prefix(static_cast<size_t>(n));
        flushed_ += static_cast<uint64_t>(n);
    }
    buf_.clear();
    return {};
}

StorageResult<void> EdgeSpool::append(std::string_view bytes) {
    if (bytes.empty()) return {};
    if (bytes.size() > UINT64_MAX - length_)
        return err(StorageError(IoError{0, "edge spool length exceeds u64"}));
    KORVEL_TRY(ensure_file());
    if (buf_.size() + bytes.size() > kBufferBytes) {
        KORVEL_TRY(flush());
        // The old buffer had to go out first to keep the order. With 60 KiB buffered, 10 KiB more
        // flushes the 60 and buffers the 10, while 70 KiB more is written out at once as well.
        if (bytes.size() >= kBufferBytes) {
            buf_.assign(bytes);
            KORVEL_TRY(flush());
            length_ += bytes.size();
            return {};
        }
    }
    if (buf_.capacity() < kBufferBytes) buf_.reserve(kBufferBytes);
    buf_.append(bytes);
    length_ += bytes.size();
    return {};
}

// The flush must come before the seek: afterwards it would write the buffered bytes over the start
// of the file.
StorageResult<void> EdgeSpool::rewind() {
    KORVEL_TRY(ensure_file());
    KORVEL_TRY(flush());
    if (::lseek(file_.get(), 0, SEEK_SET) < 0) return err(io(errno));
    return {};
}

// The returned view points into `buf` and lasts until that string changes. It may be shorter than
// `max` before the end of the file.
StorageResult<std::string_view> EdgeSpool::read(std::string& buf, size_t max) {
    buf.resize(max);
    while (true) {
        ssize_t n = ::read(file_.get(), buf.data(), max);
        if (n < 0) {
            if (errno == EINTR) continue;
            return err(io(errno));
        }
        return std::string_view(buf.data(), static_cast<size_t>(n));
    }
}

StorageResult<void> EdgeSpool::read_exact(char* out, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::read(file_.get(), out + got, n - got);
        if (r < 0) {
            if (errno == EINTR) continue;
            return err(io(errno));
        }
        if (r == 0) return err(StorageError::invariant("edge spool ended early"));
        got += static_cast<size_t>(r);
    }
    return {};
}

StorageResult<void> EdgeSpool::for_each_chunk(
    const std::function<StorageResult<void>(std::string_view)>& each) {
    // With nothing in the file, buf_ is the whole content and no system call is needed. Otherwise
    // chunk borders fall anywhere, so a caller with fixed-size records must join them itself.
    if (flushed_ == 0) {
        if (!buf_.empty()) KORVEL_TRY(each(buf_));
        return {};
    }
    KORVEL_TRY(rewind());
    std::string chunk;
    while (true) {
        std::string_view got = KORVEL_TRY(read(chunk, kBufferBytes));
        if (got.empty()) return {};
        KORVEL_TRY(each(got));
    }
}

StorageResult<void> EdgeSpool::truncate() {
    buf_.clear();
    length_ = 0;
    // If no byte reached the file, it is already empty and positioned at 0, so both system calls
    // can be skipped.
    const bool dirty = flushed_ != 0;
    flushed_ = 0;
    if (!file_.valid() || !dirty) return {};
    if (::ftruncate(file_.get(), 0) != 0) return err(io(errno));
    if (::lseek(file_.get(), 0, SEEK_SET) < 0) return err(io(errno));
    return {};
}

// Without a file the length compared is 0, which matches because append() creates the file before
// it counts a byte.
StorageResult<void> EdgeSpool::finish() {
    if (file_.valid()) KORVEL_TRY(flush());
    uint64_t file_len = 0;
    if (file_.valid()) {
        struct stat st;
        if (::fstat(file_.get(), &st) != 0) return err(io(errno));
        file_len = static_cast<uint64_t>(st.st_size);
    }
    if (file_len != length_)
        return err(StorageError::invariant("edge spool length " + std::to_string(length_) +
                                           " disagrees with file length " + std::to_string(file_len)));
    return {};
}

// Bytes still in buf_ are dropped, not written, so call finish() or rewind() first.
spool::SpoolFile EdgeSpool::take_file() {
    spool::SpoolFile f = std::move(file_);
    length_ = 0;
    flushed_ = 0;
    buf_.clear();
    return f;
}

namespace spool {

Result<ZstdSpoolWriter, std::string> zstd_writer_new(EdgeSpool dst) {
    ZSTD_CCtx* ctx = ZSTD_createCCtx();
    if (!ctx) return err(std::string("zstd context allocation failed"));
    size_t r = ZSTD_CCtx_setParameter(ctx, ZSTD_c_compressionLevel, 3);
    if (ZSTD_isError(r)) {
        ZSTD_freeCCtx(ctx);
        return err(std::string(ZSTD_getErrorName(r)));
    }
    // The writer owns the context from here on; the failure path above has to free it by itself.
    return ZstdSpoolWriter(std::move(dst), ctx);
}

// Clearing the source's pointer leaves one owner, so the context is freed once.
ZstdSpoolWriter::ZstdSpoolWriter(ZstdSpoolWriter&& o) noexcept
    : dst_(std::move(o.dst_)), ctx_(std::exchange(o.ctx_, nullptr)), finished_(o.finished_) {}

ZstdSpoolWriter::~ZstdSpoolWriter() {
    if (ctx_) ZSTD_freeCCtx(ctx_);
}

StorageResult<void> ZstdSpoolWriter::pump(std::string_view in, bool end) {
    char out[32768];
    ZSTD_inBuffer ib{in.data(), in.size(), 0};
    while (true) {
        ZSTD_outBuffer ob{out, sizeof out, 0};
        size_t r = ZSTD_compressStream2(ctx_, &ob, &ib, end ? ZSTD_e_end : ZSTD_e_continue);
        if (ZSTD_isError(r)) return err(StorageError(IoError{0, ZSTD_getErrorName(r)}));
        KORVEL_TRY(dst_.append(std::string_view(out, ob.pos)));
        // When ending, zstd returns 0 once the frame is fully flushed, which can take several
        // rounds. Otherwise the call is done when the input is consumed, though zstd may still
        // hold some of it internally.
        if (end ? r == 0 : ib.pos == ib.size) return {};
    }
}

StorageResult<void> ZstdSpoolWriter::write(std::string_view bytes) {
    if (finished_) return err(StorageError(IoError{0, "encoder is finished"}));
    return pump(bytes, false);
}

StorageResult<EdgeSpool> ZstdSpoolWriter::finish() {
    if (finished_) return err(StorageError(IoError{0, "encoder is finished"}));
    // Writes out what zstd still holds and closes the frame; without it the spool would end in a
    // truncated frame.
    KORVEL_TRY(pump({}, true));
    finished_ = true;
    return std::move(dst_);
}

}  // namespace spool
}  // namespace korvel
