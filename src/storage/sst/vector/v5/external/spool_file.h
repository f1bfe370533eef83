// A buffered anonymous spool file of the vector v5 build: written front to back, then read from
// its start as often as a pass needs. It vanishes when closed (spool::create_spool_file), so no
// build leaves a file behind, whatever ends it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "storage/spool/spool_dir.h"

namespace korvel::sst::vector::v5_external {

// One thread at a time. Writes are buffered until flush, rewind, position or release.
class SpoolFile {
public:
    SpoolFile() = default;
    explicit SpoolFile(spool::SpoolFile fd) : fd_(std::move(fd)) {}

    // A new empty file in `dir` (an Io error naming the directory when it cannot be made).
    static StorageResult<SpoolFile> create(const std::string& dir);

    bool valid() const { return fd_.valid(); }
    StorageResult<void> write(std::string_view bytes);
    StorageResult<void> flush();
    // Flushes and moves to the start; the next read returns the first byte.
    StorageResult<void> rewind();
    // Reads up to n bytes; fewer only at the end of the file.
    StorageResult<size_t> read(char* out, size_t n);
    // The logical position (where the next write or read happens).
    StorageResult<uint64_t> position();
    // Flushes and hands the descriptor over.
    StorageResult<spool::SpoolFile> release();

private:
    StorageResult<void> leave_read_mode();

    spool::SpoolFile fd_;
    uint64_t os_pos_ = 0;  // the descriptor's offset
    std::string wbuf_;
    std::vector<char> rbuf_;
    size_t rpos_ = 0, rlen_ = 0;
};

}  // namespace korvel::sst::vector::v5_external
