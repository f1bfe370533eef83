/*
 * Gives a WAL segment body one interface over two backings, a shared string or a spool file.
 * Reads, comparisons and uploads branch on which one is set, and the spooled paths work through
 * bounded ranges so that the whole body is not loaded at once. Size and digest are fixed at
 * construction and settle most comparisons early.
 */
#include "storage/wal/wal_body.h"

#include <algorithm>

#include "core/hash.h"
#include "storage/store/fs_util.h"

namespace korvel {

namespace {
// How much of a spooled body a comparison holds at once (of each side).
constexpr uint64_t kCompareBytes = uint64_t{4} << 20;
}  // namespace

SegmentBody SegmentBody::in_memory(std::shared_ptr<const std::string> bytes) {
    SegmentBody body;
    body.size_ = bytes->size();
    body.xxh3_ = xxh3_64(*bytes);
    body.bytes_ = std::move(bytes);
    return body;
}

SegmentBody SegmentBody::spooled(spool::SpoolFile file, uint64_t size, uint64_t xxh3) {
    SegmentBody body;
    body.file_ = std::make_shared<const spool::SpoolFile>(std::move(file));
    body.size_ = size;
    body.xxh3_ = xxh3;
    return body;
}

StorageResult<std::string> SegmentBody::read(uint64_t at, uint64_t n) const {
    if (at >= size_) return std::string();
    // Since at is below size_, the subtraction can't wrap: with 10 bytes, at 8 and n 5, the read
    // is cut to 2.
    n = std::min(n, size_ - at);
    if (bytes_) return bytes_->substr(at, n);
    std::string out;
    if (int e = fs::pread_full(file_->get(), at, n, out))
        return err(IoError::from_errno(e, "cannot read the spooled WAL segment body"));
    // A read without an error can still come back short when the file ends before size_.
    if (out.size() != n) {
        return err(StorageError::invariant("the spooled WAL segment body ends at " +
                                           std::to_string(at + out.size()) + " of " +
                                           std::to_string(size_) + " bytes"));
    }
    return out;
}

StorageResult<bool> SegmentBody::same_as(const SegmentBody& other) const {
    // Different digests prove different bytes, but equal ones don't prove equality, so the bytes
    // are still compared below.
    if (size_ != other.size_ || xxh3_ != other.xxh3_) return false;
    if (bytes_ && other.bytes_) return *bytes_ == *other.bytes_;
    // A 9 MiB body is compared as 4, 4 and 1 MiB, the last piece being cut by read.
    for (uint64_t at = 0; at < size_; at += kCompareBytes) {
        auto mine = KORVEL_TRY(read(at, kCompareBytes));
        auto theirs = KORVEL_TRY(other.read(at, kCompareBytes));
        if (mine != theirs) return false;
    }
    return true;
}

StorageResult<void> SegmentBody::write_back() const {
    if (!file_) return {};
    return spool::write_back_in_pieces(file_->get(), size_);
}

StoreResult<PutResult> SegmentBody::put_create(ObjectStore& store, const std::string& key) const {
    if (bytes_) return store.put_shared(key, bytes_, PutMode::create());
    return store.put_file(key, file_->get(), size_, PutMode::create());
}

StorageResult<bool> SegmentBody::stored_at(ObjectStore& store, const std::string& key) const {
    if (bytes_) {
        auto found = store.get(key);
        if (!found.ok()) return err(StorageError(std::move(found).error()));
        return found->bytes == *bytes_;
    }
    auto meta = store.head(key);
    if (!meta.ok()) return err(StorageError(std::move(meta).error()));
    // Settles a length mismatch without fetching any content, and keeps the ranges below within
    // both bodies.
    if (meta->size != size_) return false;
    for (uint64_t at = 0; at < size_; at += kCompareBytes) {
        const uint64_t end = std::min(size_, at + kCompareBytes);
        auto theirs = store.get_range(key, ByteRange{at, end});
        if (!theirs.ok()) return err(StorageError(std::move(theirs).error()));
        auto mine = KORVEL_TRY(read(at, end - at));
        if (*theirs != mine) return false;
    }
    return true;
}

}  // namespace korvel
