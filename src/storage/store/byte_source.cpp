/*
 * Implements the bounded table of values that readers keep beside a source, and the default way of
 * reading several ranges, one at a time and stopping at the first failure. read_all goes through
 * the virtual read_ranges, so a source that overrides it serves both.
 */
#include "storage/store/byte_source.h"

#include <mutex>

namespace korvel {

std::shared_ptr<const void> SourceMemos::find_erased(std::type_index type, uint64_t a, uint64_t b) const {
    std::shared_lock lock(mu_);
    // The caller gets shared ownership, so the value stays alive if a later put replaces the
    // entry.
    for (const auto& e : entries_)
        if (e.type == type && e.a == a && e.b == b) return e.value;
    return nullptr;
}

void SourceMemos::put_erased(std::type_index type, uint64_t a, uint64_t b, std::shared_ptr<const void> value) {
    std::unique_lock lock(mu_);
    for (auto& e : entries_) {
        if (e.type == type && e.a == a && e.b == b) {
            e.value = std::move(value);
            return;
        }
    }
    // A full table drops a new key, while the loop above still replaces the value of a known one.
    if (entries_.size() < kMaxEntries) entries_.push_back(Entry{type, a, b, std::move(value)});
}

StorageResult<void> ByteSource::read_ranges(std::span<const ByteRange> ranges, std::span<SharedBytes> out) const {
    if (out.size() != ranges.size())
        return err(StorageError::invariant("range reads of " + location() + " given room for " +
                                           std::to_string(out.size()) + " of " + std::to_string(ranges.size()) +
                                           " ranges"));
    for (size_t i = 0; i < ranges.size(); ++i) out[i] = KORVEL_TRY(read_range(ranges[i].start, ranges[i].end));
    return {};
}

StorageResult<std::vector<SharedBytes>> ByteSource::read_all(const std::vector<ByteRange>& ranges) const {
    std::vector<SharedBytes> out(ranges.size());
    KORVEL_TRY(read_ranges(ranges, out));
    return out;
}

StorageError range_outside(const std::string& location, uint64_t start, uint64_t end, uint64_t size) {
    return StorageError::corrupted(location, "requested range " + std::to_string(start) + ".." + std::to_string(end) +
                                                 " is outside object size " + std::to_string(size));
}

}  // namespace korvel
