// A buffered writer over a spool file that hashes what it writes: it reserves a zeroed
// placeholder at its start (a header to be written last, such as the search version table's),
// then keeps XXH3-64 (seed 0) of every byte after the placeholder, so a digest of a spooled
// region costs no second pass. One owner, one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "storage/store/fs_util.h"

namespace korvel {
class Xxh3Stream;
}

namespace korvel::search_delta {

class HashingSpoolWriter {
public:
    static constexpr size_t kBufferBytes = 24 * 1024;

    // Takes an open, writable file, remembers its current position as the start and writes
    // `placeholder_bytes` zero bytes there. I/O errors close the file.
    static StorageResult<HashingSpoolWriter> create(fs::UniqueFd file, uint64_t placeholder_bytes);

    HashingSpoolWriter(HashingSpoolWriter&&) noexcept;
    HashingSpoolWriter& operator=(HashingSpoolWriter&&) noexcept;
    ~HashingSpoolWriter();

    // Buffers `bytes` (writing full buffers through) and adds them to the digest.
    StorageResult<void> write(std::string_view bytes);
    // Writes what is buffered.
    StorageResult<void> flush();

    uint64_t start() const { return start_; }
    // The file position the next byte goes to, counting what is still buffered.
    uint64_t position() const { return start_ + placeholder_ + written_; }
    // Bytes written after the placeholder.
    uint64_t written() const { return written_; }
    // XXH3-64 of every byte written after the placeholder (raw: 0 stays 0).
    uint64_t digest() const;
    // Flushes and hands the file back, positioned at its end.
    StorageResult<fs::UniqueFd> into_file() &&;

private:
    HashingSpoolWriter(fs::UniqueFd file, uint64_t start, uint64_t placeholder);

    fs::UniqueFd file_;
    uint64_t start_ = 0;
    uint64_t placeholder_ = 0;
    uint64_t written_ = 0;
    std::string buffer_;
    std::unique_ptr<Xxh3Stream> digest_;
};

}  // namespace korvel::search_delta
