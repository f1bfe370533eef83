// zstd and lz4-frame compression with capped, fully checked decompression.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace korvel::compress {

// The codec's description of a failure (zstd's own error names where zstd has one); callers
// wrap it into their object's error with their own prefix.
struct CodecError {
    std::string message;
    bool operator==(const CodecError&) const = default;
};
template <class T> using CodecResult = Result<T, CodecError>;

// What decompression does when the data decodes to more than its limit.
enum class OnExcess {
    Fail,  // fail with "Destination buffer is too small"
    Stop,  // return exactly the first `limit` bytes; the caller sees the overlong length
};

// One zstd frame of `data` at compression `level`.
CodecResult<std::string> zstd_compress(std::string_view data, int level);
// The same frame appended to `out`, which keeps what it held (and, on failure, nothing more);
// the frame's length. A caller compressing many small bodies into one reused buffer allocates
// nothing per body. `data` must not point into `out`.
CodecResult<size_t> zstd_compress_append(std::string_view data, int level, std::string& out);

// Decodes the zstd frame(s) of `data`, producing at most `limit` bytes. The output buffer
// starts at min(limit, initial_capacity) and grows only as bytes arrive, so a lying size
// costs no memory. Input that ends inside a frame fails with "Src size is incorrect"; damaged
// input with zstd's error name.
CodecResult<std::string> zstd_decompress(std::string_view data, uint64_t limit,
                                         OnExcess on_excess = OnExcess::Fail,
                                         size_t initial_capacity = 64 * 1024);
// The same into `out`, which is replaced (on failure, left holding any part) and keeps its
// capacity: a caller decoding many small frames into one buffer allocates once.
CodecResult<void> zstd_decompress_into(std::string_view data, uint64_t limit, std::string& out,
                                       OnExcess on_excess = OnExcess::Fail,
                                       size_t initial_capacity = 64 * 1024);

// One lz4 frame of `data`.
CodecResult<std::string> lz4_compress(std::string_view data);

// Decodes the lz4 frame(s) of `data` into at most `limit` bytes: more fails with
// "lz4 frame decodes to more than {limit} bytes", input ending inside a frame with
// "truncated lz4 frame", damaged input with lz4's error name.
CodecResult<std::string> lz4_decompress(std::string_view data, uint64_t limit);

}  // namespace korvel::compress
