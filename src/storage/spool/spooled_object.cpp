#include "storage/spool/spooled_object.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "core/query_deadline.h"
#include "core/runtime/fetch_pool.h"
#include "core/saturating.h"

namespace korvel {
namespace {

constexpr uint64_t kMinPart = 5242880;             // 5 MiB
constexpr uint64_t kMaxObject = 5497558138880;     // 5 TiB
constexpr uint64_t kMaxPart = 5368709120;          // 5 GiB
constexpr uint64_t kMaxParts = 10000;
constexpr uint64_t kConcurrency = 8;
constexpr uint64_t kReadPiece = 2 * 1024 * 1024;   // largest single read of a spool file
// Largest single in-kernel copy while joining spool files: a cancellation is seen between them.
constexpr uint64_t kCopyPiece = 8 * 1024 * 1024;

}  // namespace

StorageError spooled_length_mismatch(uint64_t expected, uint64_t observed, std::string_view reason) {
    return StorageError::invariant("spooled object length disagrees with descriptor: expected " +
                                   std::to_string(expected) + " bytes, observed at least " +
                                   std::to_string(observed) + ": " + std::string(reason));
}

StorageResult<UploadPlan> plan_upload(uint64_t len) {
    if (len > kMaxObject) {
        return err(StorageError::invariant("spooled object length " + std::to_string(len) +
                                           " exceeds the S3 object limit " +
                                           std::to_string(kMaxObject)));
    }
    UploadPlan plan;
    plan.part_size = std::max(kMinPart, len / kMaxParts + (len % kMaxParts != 0));
    if (plan.part_size == 0 || kConcurrency == 0)
        return err(StorageError::invariant("spooled multipart part size and concurrency must be non-zero"));
    if (plan.part_size > kMaxPart) {
        return err(StorageError::invariant("spooled multipart part size " +
                                           std::to_string(plan.part_size) +
                                           " exceeds the S3 limit " + std::to_string(kMaxPart)));
    }
    plan.part_count = len / plan.part_size + (len % plan.part_size != 0);
    if (plan.part_count > kMaxParts) {
        return err(StorageError::invariant(
            "spooled object would require " + std::to_string(plan.part_count) +
            " multipart parts, above the S3 limit " + std::to_string(kMaxParts)));
    }
    plan.multipart = len >= plan.part_size;
    return plan;
}

SpooledReader::SpooledReader(SpooledObject& object)
    : remaining_(std::make_move_iterator(object.prefix.begin()),
                 std::make_move_iterator(object.prefix.end())),
      files_(&object.files),
      len_(object.len) {
    object.prefix.clear();
}

StorageResult<SpooledReader> SpooledReader::open(SpooledObject& object) {
    for (size_t i = 0; i < object.files.size(); ++i) {
        const off_t at = static_cast<off_t>(i + 1 == object.files.size() ? object.last_file_lead : 0);
        if (::lseek(object.files[i].get(), at, SEEK_SET) != at)
            return err(IoError::from_errno(errno, "cannot rewind spool file"));
    }
    return SpooledReader(object);
}

StorageResult<void> SpooledReader::fill(std::string& out, uint64_t need) {
    while (out.size() < need) {
        uint64_t want = need - out.size();
        if (current_ && current_pos_ < current_->size()) {
            uint64_t n = std::min<uint64_t>(want, current_->size() - current_pos_);
            out.append(*current_, current_pos_, n);
            current_pos_ += n;
            if (current_pos_ == current_->size()) current_.reset();
            continue;
        }
        current_.reset();
        if (!remaining_.empty()) {
            current_ = std::move(remaining_.front());
            remaining_.pop_front();
            current_pos_ = 0;
            continue;
        }
        if (file_idx_ >= files_->size()) break;
        // A large part is read in pieces: the caller's cancellation is seen between them.
        KORVEL_TRY(query_deadline::check());
        size_t before = out.size();
        uint64_t piece = std::min(want, kReadPiece);
        out.resize(before + piece);
        ssize_t n;
        do {
            n = ::read((*files_)[file_idx_].get(), out.data() + before, piece);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            int e = errno;
            out.resize(before);
            return err(IoError::from_errno(e, "cannot read spool file"));
        }
        out.resize(before + static_cast<size_t>(n));
        if (n == 0) ++file_idx_;  // end of this file: go on with the next
    }
    return {};
}

StorageResult<std::optional<std::string>> SpooledReader::next_part(uint64_t max) {
    if (finished_) return std::optional<std::string>();
    if (consumed_ > len_)
        return err(StorageError::invariant("spooled object produced more bytes than its descriptor"));
    if (consumed_ == len_) {
        KORVEL_TRY(finish());
        finished_ = true;
        return std::optional<std::string>();
    }
    uint64_t need = std::min(max, len_ - consumed_);
    std::string buf;
    buf.reserve(need);
    KORVEL_TRY(fill(buf, need));
    if (buf.size() < need) {
        return err(spooled_length_mismatch(len_, saturating_add(consumed_, buf.size()),
                                           "spool ended before the descriptor length"));
    }
    if (consumed_ > UINT64_MAX - buf.size())
        return err(StorageError::invariant("spooled object byte count exceeds u64"));
    consumed_ += buf.size();
    if (consumed_ == len_) {
        KORVEL_TRY(finish());
        finished_ = true;
    }
    return std::optional<std::string>(std::move(buf));
}

StorageResult<void> SpooledReader::finish() {
    uint64_t observed = saturating_add(consumed_, 1);
    if (current_ && current_pos_ < current_->size())
        return err(spooled_length_mismatch(len_, observed, "prefix contains trailing bytes"));
    for (const auto& chunk : remaining_) {
        if (!chunk.empty())
            return err(spooled_length_mismatch(len_, observed, "prefix contains trailing chunks"));
    }
    for (size_t i = file_idx_; i < files_->size(); ++i) {
        char byte;
        ssize_t n;
        do {
            n = ::read((*files_)[i].get(), &byte, 1);
        } while (n < 0 && errno == EINTR);
        if (n < 0) return err(IoError::from_errno(errno, "cannot read spool file"));
        if (n > 0)
            return err(spooled_length_mismatch(len_, observed, "spool file contains trailing bytes"));
    }
    return {};
}

MultipartGuard::~MultipartGuard() {
    // The last chance to clean up the store's staged parts; the outcome is not reported.
    if (upload_) (void)upload_->abort();
}

StorageResult<PutResult> MultipartGuard::complete(CompleteMode mode) {
    if (!upload_) return err(StorageError::invariant("multipart upload guard used after completion"));
    auto done = upload_->complete(mode);
    if (!done.ok()) return err(std::move(done).error());
    upload_.reset();
    return std::move(done).value();
}

void MultipartGuard::abort() {
    if (upload_ && upload_->abort().ok()) upload_.reset();
}

StorageResult<void> SpooledObject::verify_upload(ObjectStore& store, const std::string& key,
                                                 uint64_t expected) {
    auto head = store.head(key);
    if (!head.ok()) return err(std::move(head).error());
    if (head->location == key && head->size == expected) return {};
    return err(StorageError::invariant("uploaded object verification failed for " + key +
                                       ": HEAD returned " + head->location + " with " +
                                       std::to_string(head->size) + " bytes, expected " +
                                       std::to_string(expected)));
}

namespace {

// Makes room for `room` bytes in front of `fd`'s blocks without moving its bytes through memory;
// the file is then `size` bytes long. False when the file system cannot (or `room` is not a
// whole number of its blocks).
bool insert_room(int fd, uint64_t room, uint64_t size) {
#ifdef FALLOC_FL_INSERT_RANGE
    struct statvfs fsinfo {};
    if (::fstatvfs(fd, &fsinfo) != 0 || fsinfo.f_bsize == 0 || room % fsinfo.f_bsize != 0) return false;
    int r;
    do {
        r = ::fallocate(fd, FALLOC_FL_INSERT_RANGE, 0, static_cast<off_t>(room));
    } while (r != 0 && errno == EINTR);
    if (r != 0) return false;
    // Shifting the blocks drops the file's cached pages; a table is often read right after it
    // is written, so ask for its bytes back in the background rather than at the first reads.
    // The kernel reads at most its read-ahead window per request, hence the steps.
    constexpr uint64_t kStep = uint64_t{4} << 20;
    for (uint64_t at = room; at < size; at += kStep)
        (void)::posix_fadvise(fd, static_cast<off_t>(at), static_cast<off_t>(kStep), POSIX_FADV_WILLNEED);
    return true;
#else
    (void)fd;
    (void)room;
    (void)size;
    return false;
#endif
}

}  // namespace

StorageResult<bool> SpooledObject::put_as_file(ObjectStore& store, const std::string& key) {
    for (const auto& chunk : prefix)
        if (!chunk.empty()) return false;  // memory first: the multipart path writes it as it goes
    if (files.empty() || !store.puts_files_in_place()) return false;
    // The files must hold exactly the declared bytes.
    std::vector<uint64_t> sizes;
    uint64_t total = 0;
    for (size_t i = 0; i < files.size(); ++i) {
        struct stat st {};
        if (::fstat(files[i].get(), &st) != 0) return err(IoError::from_errno(errno, "cannot stat spool file"));
        uint64_t size = static_cast<uint64_t>(st.st_size);
        if (i + 1 == files.size()) {
            if (size < last_file_lead)
                return err(spooled_length_mismatch(len, total, "spool ended before the descriptor length"));
            size -= last_file_lead;
        }
        if (size > len - total)
            return err(spooled_length_mismatch(len, saturating_add(len, 1), "spool file contains trailing bytes"));
        total += size;
        sizes.push_back(size);
    }
    if (total != len) return err(spooled_length_mismatch(len, total, "spool ended before the descriptor length"));
    const size_t last = files.size() - 1;
    const uint64_t before_last = len - sizes[last];
    // The host file takes the others' bytes: the last one when that copies fewer bytes and the
    // space in front of its bytes can be made exactly what the files before it need, else the
    // first (the others appended).
    size_t host = 0;
    uint64_t at = sizes[0];
    size_t from = 1;
    const bool last_hosts = last > 0 && before_last >= last_file_lead && before_last < len - sizes[0];
    // Making room writes the file's dirty pages out first, all at once: they go here instead,
    // in pieces a cancel can cut, as the put would write them anyway.
    if (last_hosts && before_last != last_file_lead)
        KORVEL_TRY(spool::write_back_in_pieces(files[last].get(), last_file_lead + sizes[last]));
    if (last_hosts &&
        (before_last == last_file_lead || insert_room(files[last].get(), before_last - last_file_lead, len))) {
        host = last;
        at = 0;
        from = 0;
    } else if (last == 0 && last_file_lead > 0) {
        return false;  // one file whose bytes do not start at its beginning
    }
    for (size_t i = from; i < files.size(); ++i) {
        if (i == host) continue;
        const uint64_t src_at = i == last ? last_file_lead : 0;
        for (uint64_t done = 0; done < sizes[i];) {
            KORVEL_TRY(query_deadline::check());
            const uint64_t n = std::min(kCopyPiece, sizes[i] - done);
            if (int e = fs::copy_range(files[i].get(), src_at + done, files[host].get(), at + done, n))
                return err(IoError::from_errno(e, "cannot append spool file"));
            done += n;
        }
        at += sizes[i];
    }
    KORVEL_TRY(spool::write_back_in_pieces(files[host].get(), len));
    KORVEL_TRY(query_deadline::check());
    auto put = store.put_file(key, files[host].get(), len, PutMode::create());
    if (!put.ok()) return err(std::move(put).error());
    KORVEL_TRY(verify_upload(store, key, len));
    return true;
}

StorageResult<void> SpooledObject::upload(SpooledObject object, ObjectStore& store,
                                          const std::string& key) {
    KORVEL_TRY(query_deadline::check());
    if (KORVEL_TRY(object.put_as_file(store, key))) return {};
    const uint64_t len = object.len;
    UploadPlan plan = KORVEL_TRY(plan_upload(len));
    auto reader = KORVEL_TRY(SpooledReader::open(object));

    if (!plan.multipart) {
        auto part = KORVEL_TRY(reader.next_part(plan.part_size));
        std::string body = part ? std::move(*part) : std::string();
        if (body.size() != len || reader.consumed() != len)
            return err(StorageError::invariant("spooled single-PUT byte count disagrees with descriptor"));
        auto put = store.put(key, body, PutMode::create());
        if (!put.ok()) return err(std::move(put).error());
        return verify_upload(store, key, len);
    }

    auto started = store.put_multipart(key);
    if (!started.ok()) return err(std::move(started).error());
    MultipartGuard guard(std::move(started).value(), key);

    // Parts are read one after another (the reader is sequential) and each is sent by the thread
    // that read it, on the runtime's workers: at most kConcurrency parts are in memory at once.
    // The caller's cancellation reaches the workers: no part starts after it, and a part being
    // read stops between its pieces.
    const query_deadline::Limits limits = query_deadline::installed();
    std::mutex mu;
    uint64_t next_part = 0;
    std::optional<StorageError> failure;  // the first error wins
    auto record = [&](StorageError e) {
        std::lock_guard lock(mu);
        if (!failure) failure = std::move(e);
        return false;  // no later part starts
    };
    run_blocking_batch(plan.part_count, std::min(kConcurrency, plan.part_count), [&](size_t) {
        const query_deadline::Scope scope(limits);
        uint64_t part_idx = 0;
        std::string bytes;
        {
            std::lock_guard lock(mu);
            if (failure) return false;  // the upload is lost anyway; do not send more
            if (auto in_time = query_deadline::check(); !in_time) {
                failure = std::move(in_time).error();
                return false;
            }
            auto next = reader.next_part(plan.part_size);
            if (!next.ok()) {
                if (!failure) failure = std::move(next).error();
                return false;
            }
            if (!next.value()) return true;  // fewer parts than planned: the count check below
            bytes = std::move(*next.value());
            const bool last = reader.consumed() == len;
            if (last ? bytes.size() > plan.part_size : bytes.size() != plan.part_size) {
                if (!failure) failure = StorageError::invariant("spooled multipart produced an invalid part size");
                return false;
            }
            part_idx = next_part++;
        }
        auto r = guard.upload()->put_part(part_idx, bytes);
        if (!r.ok()) return record(std::move(r).error());
        return true;
    });

    if (failure) {
        guard.abort();
        return err(std::move(*failure));
    }
    if (reader.consumed() == len && reader.finished()) {
        auto done = guard.complete(CompleteMode::Create);
        if (!done.ok()) {
            guard.abort();
            return err(std::move(done).error());
        }
        return verify_upload(store, key, len);
    }
    guard.abort();
    return err(StorageError::invariant("spooled multipart byte count disagrees with descriptor"));
}

}  // namespace korvel
