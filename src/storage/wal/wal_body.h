// The encoded body of one WAL segment, as a commit writes it: in memory when small, otherwise in
// an anonymous spool file, so that a large batch never holds its whole body in memory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/error.h"
#include "storage/spool/spool_dir.h"
#include "storage/store/object_store.h"

namespace korvel {

// Immutable once built; copies share the bytes (or the file). Safe to read from several threads.
class SegmentBody {
public:
    SegmentBody() = default;
    static SegmentBody in_memory(std::shared_ptr<const std::string> bytes);
    // The first `size` bytes of `file`, whose XXH3-64 is `xxh3`. Nothing writes the file again.
    static SegmentBody spooled(spool::SpoolFile file, uint64_t size, uint64_t xxh3);

    uint64_t size() const { return size_; }
    // XXH3-64 (seed 0) of the bytes, as the segment's descriptor records it.
    uint64_t xxh3() const { return xxh3_; }
    // The bytes when held in memory; null when spooled.
    const std::shared_ptr<const std::string>& bytes() const { return bytes_; }

    // Bytes [at, at + n), cut at the end. Io when the spool file cannot be read.
    StorageResult<std::string> read(uint64_t at, uint64_t n) const;
    // Whether `other` holds the same bytes: sizes and digests first, then the bytes.
    StorageResult<bool> same_as(const SegmentBody& other) const;

    // Sends a spooled body's bytes to the disk in pieces, checking the thread's installed limits
    // before each (spool::write_back_in_pieces), so that a store that puts the file in place
    // finds little left to flush. Nothing for a body in memory; a cancel changes nothing.
    StorageResult<void> write_back() const;
    // Creates the object at `key` holding the body, never replacing one (the store's
    // AlreadyExists when the key is taken). A spooled body is handed over as a file, which a
    // local store links into place and a cloud store uploads in parts.
    StoreResult<PutResult> put_create(ObjectStore& store, const std::string& key) const;
    // Whether the object at `key` holds exactly these bytes. A spooled body is compared a
    // bounded range at a time. A failed store read is ObjectStore, a failed file read Io.
    StorageResult<bool> stored_at(ObjectStore& store, const std::string& key) const;

private:
    std::shared_ptr<const std::string> bytes_;
    std::shared_ptr<const spool::SpoolFile> file_;
    uint64_t size_ = 0;
    uint64_t xxh3_ = 0;
};

}  // namespace korvel
