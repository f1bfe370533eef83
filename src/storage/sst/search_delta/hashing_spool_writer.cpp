/*
 * Collects small writes in memory before they reach the spool file, while a running hash and byte
 * count cover everything passed to write(). Both advance before the bytes reach the file, so they
 * run ahead of it until flush() or into_file(), and a writer that returned an I/O error should be
 * discarded.
 */
#include "storage/sst/search_delta/hashing_spool_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/xxh3_stream.h"

namespace korvel::search_delta {

HashingSpoolWriter::HashingSpoolWriter(fs::UniqueFd file, uint64_t start, uint64_t placeholder)
    : file_(std::move(file)), start_(start), placeholder_(placeholder), digest_(std::make_unique<Xxh3Stream>()) {
    buffer_.reserve(kBufferBytes);
}

// Defaulted here because destroying the unique_ptr needs the complete Xxh3Stream, which the header
// only declares.
HashingSpoolWriter::HashingSpoolWriter(HashingSpoolWriter&&) noexcept = default;
HashingSpoolWriter& HashingSpoolWriter::operator=(HashingSpoolWriter&&) noexcept = default;
HashingSpoolWriter::~HashingSpoolWriter() = default;

StorageResult<HashingSpoolWriter> HashingSpoolWriter::create(fs::UniqueFd file, uint64_t placeholder_bytes) {
    const off_t at = ::lseek(file.get(), 0, SEEK_CUR);
    if (at < 0) return err(IoError::from_errno(errno, "spool position"));
    // Zeros go out in chunks of at most 8192: a placeholder of 20000 takes 8192, 8192 and 3616.
    const std::string zeros(static_cast<size_t>(std::min<uint64_t>(placeholder_bytes, 8192)), '\0');
    for (uint64_t left = placeholder_bytes; left > 0;) {
        const uint64_t n = std::min<uint64_t>(left, zeros.size());
        if (int e = fs::write_all(file.get(), std::string_view(zeros).substr(0, n)))
            return err(IoError::from_errno(e, "spool placeholder"));
        left -= n;
    }
    return HashingSpoolWriter(std::move(file), static_cast<uint64_t>(at), placeholder_bytes);
}

StorageResult<void> HashingSpoolWriter::write(std::string_view bytes) {
    digest_->update(bytes);
    written_ += bytes.size();
    if (buffer_.size() + bytes.size() > kBufferBytes) {
        // Buffered bytes must go first to keep file order. With 20 KiB held, a 10 KiB write
        // flushes and is then buffered, while one of 24 KiB or more goes straight to the file.
        KORVEL_TRY(flush());
        if (bytes.size() >= kBufferBytes) {
            if (int e = fs::write_all(file_.get(), bytes)) return err(IoError::from_errno(e, "spool write"));
            return {};
        }
    }
    buffer_.append(bytes);
    return {};
}

StorageResult<void> HashingSpoolWriter::flush() {
    if (buffer_.empty()) return {};
    if (int e = fs::write_all(file_.get(), buffer_)) return err(IoError::from_errno(e, "spool write"));
    buffer_.clear();
    return {};
}

uint64_t HashingSpoolWriter::digest() const { return digest_->digest(); }

StorageResult<fs::UniqueFd> HashingSpoolWriter::into_file() && {
    KORVEL_TRY(flush());
    return std::move(file_);
}

}  // namespace korvel::search_delta
