#include "core/compress.h"

#include <lz4frame.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <memory>

namespace korvel::compress {
namespace {

constexpr size_t kMinGrowth = 4096;

// Drives a streaming decoder into `out`, a growing buffer capped at `limit` that keeps the
// capacity it had. `step` takes (dst, dst_capacity, src, src_size) and returns {bytes written,
// bytes read, done-or-error}.
struct Step {
    size_t written = 0;
    size_t read = 0;
    bool frame_done = false;  // the decoder sits at a frame boundary
    const char* error = nullptr;
};

template <class StepFn>
CodecResult<void> drive(std::string& out, std::string_view data, uint64_t limit, OnExcess on_excess,
                        size_t initial_capacity, StepFn step, const char* truncated, std::string excess_message) {
    out.clear();
    out.resize(static_cast<size_t>(std::min<uint64_t>(limit, initial_capacity)));
    size_t produced = 0;
    size_t pos = 0;
    bool at_boundary = false;
    char probe[1];
    while (true) {
        if (produced == out.size() && produced < limit) {
            uint64_t grown = std::max<uint64_t>(uint64_t{out.size()} * 2, kMinGrowth);
            out.resize(static_cast<size_t>(std::min<uint64_t>(grown, limit)));
        }
        // At the limit, a one-byte probe tells whether the data holds more.
        bool probing = produced == out.size();
        char* dst = probing ? probe : out.data() + produced;
        size_t room = probing ? sizeof probe : out.size() - produced;
        Step s = step(dst, room, data.data() + pos, data.size() - pos);
        if (s.error != nullptr) return err(CodecError{s.error});
        if (probing && s.written > 0) {
            if (on_excess == OnExcess::Fail) return err(CodecError{std::move(excess_message)});
            return {};  // exactly `limit` bytes; the caller judges the length
        }
        produced += s.written;
        pos += s.read;
        at_boundary = s.frame_done;
        if (pos == data.size() && s.frame_done) break;
        // No progress: the input ends inside a frame (or the decoder is stuck).
        if (s.written == 0 && s.read == 0) break;
    }
    if (!at_boundary || pos != data.size()) return err(CodecError{truncated});
    out.resize(produced);
    return {};
}

struct ZstdCctxFree {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct ZstdDctxFree {
    void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};
struct Lz4DctxFree {
    void operator()(LZ4F_dctx* d) const { LZ4F_freeDecompressionContext(d); }
};

}  // namespace

CodecResult<std::string> zstd_compress(std::string_view data, int level) {
    std::string out;
    KORVEL_TRY(zstd_compress_append(data, level, out));
    return out;
}

CodecResult<size_t> zstd_compress_append(std::string_view data, int level, std::string& out) {
    // Small bodies are compressed by the million (one per exact node record); a context made
    // per call would cost more than the compression. Same level, same bytes as a fresh one.
    thread_local std::unique_ptr<ZSTD_CCtx, ZstdCctxFree> cctx(ZSTD_createCCtx());
    if (!cctx) return err(CodecError{ZSTD_getErrorString(ZSTD_error_memory_allocation)});
    const size_t at = out.size();
    out.resize(at + ZSTD_compressBound(data.size()));
    size_t n = ZSTD_compressCCtx(cctx.get(), out.data() + at, out.size() - at, data.data(), data.size(), level);
    if (ZSTD_isError(n)) {
        out.resize(at);
        return err(CodecError{ZSTD_getErrorName(n)});
    }
    out.resize(at + n);
    return n;
}

CodecResult<std::string> zstd_decompress(std::string_view data, uint64_t limit,
                                         OnExcess on_excess, size_t initial_capacity) {
    std::string out;
    KORVEL_TRY(zstd_decompress_into(data, limit, out, on_excess, initial_capacity));
    return out;
}

CodecResult<void> zstd_decompress_into(std::string_view data, uint64_t limit, std::string& out,
                                       OnExcess on_excess, size_t initial_capacity) {
    // Point reads decompress many small pages; a context per call cost more than the pages.
    // The context is reset first, so a call never sees what an earlier (failed) one left.
    thread_local std::unique_ptr<ZSTD_DCtx, ZstdDctxFree> dctx(ZSTD_createDCtx());
    if (!dctx) return err(CodecError{ZSTD_getErrorString(ZSTD_error_memory_allocation)});
    if (ZSTD_isError(ZSTD_DCtx_reset(dctx.get(), ZSTD_reset_session_only))) {
        return err(CodecError{ZSTD_getErrorString(ZSTD_error_GENERIC)});
    }
    auto step = [&](char* dst, size_t room, const char* src, size_t src_size) {
        ZSTD_outBuffer ob{dst, room, 0};
        ZSTD_inBuffer ib{src, src_size, 0};
        size_t r = ZSTD_decompressStream(dctx.get(), &ob, &ib);
        Step s;
        if (ZSTD_isError(r)) {
            s.error = ZSTD_getErrorName(r);
            return s;
        }
        s.written = ob.pos;
        s.read = ib.pos;
        s.frame_done = r == 0;
        return s;
    };
    return drive(out, data, limit, on_excess, initial_capacity, step,
                 ZSTD_getErrorString(ZSTD_error_srcSize_wrong),
                 ZSTD_getErrorString(ZSTD_error_dstSize_tooSmall));
}

CodecResult<std::string> lz4_compress(std::string_view data) {
    std::string out(LZ4F_compressFrameBound(data.size(), nullptr), '\0');
    size_t n = LZ4F_compressFrame(out.data(), out.size(), data.data(), data.size(), nullptr);
    if (LZ4F_isError(n)) return err(CodecError{LZ4F_getErrorName(n)});
    out.resize(n);
    return out;
}

CodecResult<std::string> lz4_decompress(std::string_view data, uint64_t limit) {
    LZ4F_dctx* raw = nullptr;
    size_t rc = LZ4F_createDecompressionContext(&raw, LZ4F_VERSION);
    std::unique_ptr<LZ4F_dctx, Lz4DctxFree> dctx(raw);
    if (LZ4F_isError(rc)) return err(CodecError{LZ4F_getErrorName(rc)});
    auto step = [&](char* dst, size_t room, const char* src, size_t src_size) {
        size_t dst_size = room;
        size_t src_used = src_size;
        size_t r = LZ4F_decompress(dctx.get(), dst, &dst_size, src, &src_used, nullptr);
        Step s;
        if (LZ4F_isError(r)) {
            s.error = LZ4F_getErrorName(r);
            return s;
        }
        s.written = dst_size;
        s.read = src_used;
        s.frame_done = r == 0;
        return s;
    };
    std::string out;
    KORVEL_TRY(drive(out, data, limit, OnExcess::Fail, 64 * 1024, step, "truncated lz4 frame",
                     "lz4 frame decodes to more than " + std::to_string(limit) + " bytes"));
    return out;
}

}  // namespace korvel::compress
