// Where builds put their spool files, and how the files are made: anonymous, owner-only
// files that vanish when closed, so nothing is left at a guessable name in a shared directory.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"
#include "storage/store/fs_util.h"

namespace korvel::spool {

using SpoolFile = fs::UniqueFd;

// KORVEL_SPOOL_DIR when set and not empty, else the temporary directory. Read on every call;
// nothing is created.
std::string spool_dir();

// The operating system's temporary directory: TMPDIR when set and not empty, else "/tmp".
std::string temp_dir();

// Checks the spool directory of a text compaction: readable metadata and a directory.
// Precondition errors name the path; nothing is created.
StorageResult<void> check_text_spool_dir(const std::string& path);

// A new anonymous read-write file in `dir` with owner-only permissions. Where the file system
// makes anonymous files, the holder of the descriptor may give it a name (ObjectStore::put_file).
Result<SpoolFile, IoError> create_spool_file(const std::string& dir);

// Copies `from` (from its current position to its end) onto `to` through an 8 KiB buffer,
// retrying interrupted reads; returns the number of bytes copied.
Result<uint64_t, IoError> copy_spool(int from, int to);

// Sends `fd`'s first `len` bytes to the disk a piece at a time, with a cancellation check
// before each piece (the next piece is written while the one before it is waited for), so that
// a flush of the whole file after it finds little left: that flush is one wait no check can cut.
// A cancel leaves the file as it was. Errors are left for the flush to report.
StorageResult<void> write_back_in_pieces(int fd, uint64_t len);

}  // namespace korvel::spool
