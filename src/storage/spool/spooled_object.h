// Uploading a large object whose bytes sit partly in memory and partly in spool files: one
// create-only PUT below 5 MiB, otherwise a multipart upload with at most 8 parts in flight.
// The spooled bytes must add up to exactly the declared length, and a HEAD proves the stored
// object's key and size at the end. A multipart upload that does not complete is aborted.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "storage/spool/spool_dir.h"
#include "storage/store/object_store.h"

namespace korvel {

struct SpooledObject {
    std::vector<std::string> prefix;      // in-memory chunks, read first, in order
    std::vector<spool::SpoolFile> files;  // then these files, each from its start
    uint64_t len = 0;                     // the declared total length
    // The last file's bytes begin at this offset; the bytes before it are spare room. When it
    // is what the files before it add up to, modulo the file system's block, a local store
    // gets them placed in front of the last file's blocks instead of the last file copied.
    uint64_t last_file_lead = 0;

    // Stores the object under `key` (never replacing one) and verifies it. Consumes the
    // object; its files are closed when the upload ends.
    static StorageResult<void> upload(SpooledObject object, ObjectStore& store,
                                      const std::string& key);
    // On a store that writes files in place (a local disk), an object held in files alone is
    // joined into one file and handed to ObjectStore::put_file, so its bytes are not written a
    // second time: into the last file when its lead lets the file system shift its blocks to
    // make room for the files before it, else into the first. False (nothing done) when the
    // object or the store does not allow it.
    StorageResult<bool> put_as_file(ObjectStore& store, const std::string& key);
    // HEAD the key; the location must equal it and the size `expected`.
    static StorageResult<void> verify_upload(ObjectStore& store, const std::string& key,
                                             uint64_t expected);
};

// How an object of `len` bytes is uploaded.
struct UploadPlan {
    uint64_t part_size = 0;   // max(5 MiB, ceil(len / 10000))
    uint64_t part_count = 0;  // ceil(len / part_size)
    bool multipart = false;   // len >= part_size
};
StorageResult<UploadPlan> plan_upload(uint64_t len);

// Streams a spooled object in parts, checking the bytes against the declared length.
class SpooledReader {
public:
    // Rewinds every spool file to offset 0.
    static StorageResult<SpooledReader> open(SpooledObject& object);
    // The next part of at most `max` bytes, or nothing once the object is exhausted.
    StorageResult<std::optional<std::string>> next_part(uint64_t max);
    // Fails when any source still holds a byte.
    StorageResult<void> finish();

    uint64_t consumed() const { return consumed_; }
    bool finished() const { return finished_; }

private:
    explicit SpooledReader(SpooledObject& object);
    // Copies up to `need` bytes from the prefix chunks, then the files, into `out`.
    StorageResult<void> fill(std::string& out, uint64_t need);

    std::optional<std::string> current_;  // the chunk being read, dropped when used up
    size_t current_pos_ = 0;
    std::deque<std::string> remaining_;
    std::vector<spool::SpoolFile>* files_ = nullptr;
    size_t file_idx_ = 0;  // the file being read
    uint64_t len_ = 0;
    uint64_t consumed_ = 0;
    bool finished_ = false;
};

// Owns a multipart upload until it is completed or aborted; dropping a guard that still
// holds one aborts it (the outcome is ignored).
class MultipartGuard {
public:
    MultipartGuard(std::unique_ptr<MultipartUpload> upload, std::string path)
        : path_(std::move(path)), upload_(std::move(upload)) {}
    MultipartGuard(MultipartGuard&&) = default;
    ~MultipartGuard();

    MultipartUpload* upload() const { return upload_.get(); }
    // On success the guard lets go of the upload; on failure it keeps it. An empty guard is
    // an invariant error ("multipart upload guard used after completion").
    StorageResult<PutResult> complete(CompleteMode mode = CompleteMode::Overwrite);
    // Asks the store to abort; a failed abort keeps the upload for the drop to retry.
    void abort();

private:
    std::string path_;
    std::unique_ptr<MultipartUpload> upload_;
};

// "spooled object length disagrees with descriptor: expected {} bytes, observed at least {}: {}"
StorageError spooled_length_mismatch(uint64_t expected, uint64_t observed, std::string_view reason);

}  // namespace korvel
