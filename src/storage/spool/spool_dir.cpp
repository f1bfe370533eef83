/*
 * Chooses and checks spool directories, and creates, copies and writes back spool files. A created
 * file has no lasting name, so the later steps work on descriptors, and the returned SpoolFile
 * must stay alive while its descriptor is in use. Copying moves file offsets; write-back takes
 * explicit ranges and leaves them alone.
 */
#include "storage/spool/spool_dir.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/env.h"
#include "core/query_deadline.h"

namespace korvel::spool {

std::string spool_dir() {
    if (auto v = env::first_non_empty({"KORVEL_SPOOL_DIR"})) return *v;
    return temp_dir();
}

std::string temp_dir() {
    return env::first_non_empty({"TMPDIR"}).value_or("/tmp");
}

StorageResult<void> check_text_spool_dir(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return err(StorageError::precondition("text compaction spool directory " + path +
                                              " is not accessible: " + fs::os_error_text(errno)));
    }
    if (!S_ISDIR(st.st_mode)) {
        return err(StorageError::precondition("text compaction spool path " + path +
                                              " is not a directory"));
    }
    return {};
}

Result<SpoolFile, IoError> create_spool_file(const std::string& dir) {
    // Not O_EXCL: a finished spool file may be linked into a local store as the object itself.
    // Only a holder of the descriptor can do that; unlinked, it still vanishes when closed.
    int fd = fs::open_retry(dir, O_RDWR | O_TMPFILE, 0600);
    // Only errors that can mean O_TMPFILE is unsupported lead to the fallback; others, such as a
    // missing directory, go straight to the error return.
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        // File systems without O_TMPFILE: a unique owner-only name, unlinked at once.
        std::string templ = dir + "/korvel-spool-XXXXXX";
        // mkostemp writes the chosen name over the X characters in templ, which is why the unlink
        // can use templ. It creates the file with mode 0600.
        fd = ::mkostemp(templ.data(), O_CLOEXEC);
        if (fd >= 0) ::unlink(templ.c_str());
    }
    if (fd < 0) return err(IoError::from_errno(errno, "cannot create spool file in " + dir));
    return SpoolFile(fd);
}

// Neither descriptor is rewound, so a caller that wants the whole file must first seek `from` to
// its start. On an error, bytes already written stay in `to`.
Result<uint64_t, IoError> copy_spool(int from, int to) {
    char buf[8192];
    uint64_t total = 0;
    while (true) {
        ssize_t n = ::read(from, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return err(IoError::from_errno(errno));
        }
        if (n == 0) return total;
        if (int e = fs::write_all(to, std::string_view(buf, static_cast<size_t>(n))))
            return err(IoError::from_errno(e));
        total += static_cast<uint64_t>(n);
    }
}

StorageResult<void> write_back_in_pieces(int fd, uint64_t len) {
#ifdef SYNC_FILE_RANGE_WRITE
    // Bytes sent between two checks.
    constexpr uint64_t kPiece = 8 * 1024 * 1024;
    // `at` must be below len, or the unsigned subtraction wraps. The last piece may be shorter
    // than kPiece.
    auto range = [&](uint64_t at, unsigned flags) {
        const uint64_t n = std::min(kPiece, len - at);
        int r;
        do {
            r = ::sync_file_range(fd, static_cast<off_t>(at), static_cast<off_t>(n), flags);
        } while (r != 0 && errno == EINTR);
    };
    constexpr unsigned kWait = SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
    for (uint64_t at = 0; at < len; at += kPiece) {
        KORVEL_TRY(query_deadline::check());
        range(at, SYNC_FILE_RANGE_WRITE);
        // For 20 MiB the loop starts the pieces at 0, 8 and 16 MiB, waiting for 0 after starting
        // 8, and for 8 after starting 16.
        if (at > 0) range(at - kPiece, kWait);
    }
    // Waits for the last piece, which the loop only started. Subtracting 1 matters at exact
    // multiples: 16 MiB gives 8 MiB, the last piece's start, not the end of the range.
    if (len > 0) range((len - 1) / kPiece * kPiece, kWait);
#else
    (void)fd;
    (void)len;
#endif
    return {};
}

}  // namespace korvel::spool
