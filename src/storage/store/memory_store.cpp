/*
 * Keeps objects in an ordered map from key to an immutable shared buffer, guarded by one
 * reader-writer lock. Reads take the shared lock just long enough to copy the metadata and the
 * buffer pointer, then copy bytes with no lock held. Put, put_shared, copy and multipart
 * completion all end in store(), which checks the mode and replaces the entry under the exclusive
 * lock. An upload gathers its parts under its own mutex and holds a shared pointer to the store,
 * so the store must itself be owned by a shared_ptr.
 */
#include "storage/store/memory_store.h"

#include <chrono>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "storage/store/listing.h"
#include "storage/store/store_errors.h"

namespace korvel {
namespace {

constexpr std::string_view kStoreName = "InMemory";

// Wall-clock time, which can step backwards, so compare e_tags rather than these times to tell
// which write came later.
int64_t now_micros() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

struct Entry {
    std::shared_ptr<const std::string> bytes;  // shared so reads copy outside the lock
    std::string e_tag;
    int64_t last_modified_micros = 0;
};

class MemoryStore : public ObjectStore, public std::enable_shared_from_this<MemoryStore> {
public:
    StoreResult<GetResult> get(const std::string& path) override {
        KORVEL_TRY(check_key(path));
        auto [meta, bytes] = KORVEL_TRY(find(path));
        return GetResult{std::move(meta), *bytes};
    }

    StoreResult<std::string> get_range(const std::string& path, ByteRange range) override {
        KORVEL_TRY(check_key(path));
        auto [meta, bytes] = KORVEL_TRY(find(path));
        // A start equal to the size passes and yields an empty string. For a 10-byte object, 4..20
        // is cut to 4..10 and returns 6 bytes, 10..20 returns none and 11..20 is an error. Both
        // tests together keep start at or below the cut end, so the unsigned subtraction below
        // can't wrap.
        if (range.start > range.end || range.start > bytes->size()) {
            return err(store_errors::generic(
                kStoreName, "Range " + std::to_string(range.start) + ".." +
                                std::to_string(range.end) + " is not satisfiable for " + path +
                                " of " + std::to_string(bytes->size()) + " bytes"));
        }
        uint64_t end = std::min<uint64_t>(range.end, bytes->size());
        return bytes->substr(range.start, end - range.start);
    }

    StoreResult<ObjectMeta> head(const std::string& path) override {
        KORVEL_TRY(check_key(path));
        return KORVEL_TRY(find(path)).first;
    }

    StoreResult<PutResult> put(const std::string& path, std::string_view payload,
                               const PutMode& mode) override {
        KORVEL_TRY(check_key(path));
        return store(path, std::make_shared<const std::string>(payload), mode);
    }

    // Keeps the caller's buffer itself, so the caller must not change it afterwards through
    // another pointer. It must not be null, since meta_of and the reads dereference it.
    StoreResult<PutResult> put_shared(const std::string& path,
                                      std::shared_ptr<const std::string> payload,
                                      const PutMode& mode) override {
        KORVEL_TRY(check_key(path));
        return store(path, std::move(payload), mode);
    }

    StoreResult<std::unique_ptr<MultipartUpload>> put_multipart(const std::string& path) override;

    StoreResult<std::vector<ObjectMeta>> list(const std::string& prefix) override {
        std::vector<ObjectMeta> out;
        std::shared_lock lock(mu_);
        // Walks the whole map whatever the prefix, and the map's order gives the ordering by key.
        // Only metadata is copied, so writers wait for the scan but not for object bytes.
        for (const auto& [key, entry] : objects_) {
            if (listing::under_prefix(key, prefix)) out.push_back(meta_of(key, entry));
        }
        return out;
    }

    StoreResult<ListResult> list_with_delimiter(const std::string& prefix) override {
        // list() takes and releases the lock itself, so the grouping works on a finished snapshot.
        return listing::one_level(KORVEL_TRY(list(prefix)), prefix);
    }

    StoreResult<void> remove(const std::string& path) override {
        KORVEL_TRY(check_key(path));
        std::unique_lock lock(mu_);
        if (objects_.erase(path) == 0) return err(missing(path));
        return {};
    }

    StoreResult<void> copy(const std::string& from, const std::string& to,
                           CopyMode mode) override {
        KORVEL_TRY(check_key(from));
        KORVEL_TRY(check_key(to));
        // The shared lock is released when find returns, before store() takes the exclusive one;
        // holding both on the same mutex would deadlock. If the source is replaced or removed in
        // between, the copy still gets the bytes found here. Both keys then share one buffer,
        // which is fine because it is const, and the target gets a new e_tag.
        auto bytes = KORVEL_TRY(find(from)).second;
        KORVEL_TRY(store(to, std::move(bytes),
                         mode == CopyMode::Create ? PutMode::create() : PutMode::overwrite()));
        return {};
    }

    std::string display() const override { return std::string(kStoreName); }
    std::string debug() const override { return "InMemory { .. }"; }

    // Stores a buffer under the key according to the mode; the whole check-and-set runs
    // under the write lock, so create-only and update puts are atomic.
    StoreResult<PutResult> store(const std::string& path,
                                 std::shared_ptr<const std::string> bytes, const PutMode& mode) {
        std::unique_lock lock(mu_);
        auto it = objects_.find(path);
        if (mode.kind == PutMode::Kind::Create && it != objects_.end()) {
            return err(store_errors::already_exists(path, "object already exists in memory"));
        }
        // A missing object is passed on as an absent e_tag, and update_matches decides whether
        // that meets the expectation. This store keeps no versions, so the found version is absent
        // in every case.
        if (mode.kind == PutMode::Kind::Update) {
            std::optional<std::string> found;
            if (it != objects_.end()) found = it->second.e_tag;
            if (!store_errors::update_matches(mode.e_tag, mode.version, found, std::nullopt)) {
                return err(store_errors::cas_failed(path, mode.e_tag, mode.version, found,
                                                    std::nullopt));
            }
        }
        // The counter belongs to the whole store and only goes up, under the exclusive lock, so a
        // tag does not come back when a key is removed and created again: put gives "1", remove,
        // put gives "2", and a writer still holding "1" can tell the difference. Puts refused
        // above use up no number.
        std::string e_tag = std::to_string(++next_e_tag_);
        objects_[path] = Entry{std::move(bytes), e_tag, now_micros()};
        return PutResult{std::move(e_tag), std::nullopt};
    }

private:
    static StoreResult<void> check_key(const std::string& path) {
        if (auto reason = store_errors::invalid_key_reason(path)) {
            return err(store_errors::generic(kStoreName,
                                             "invalid key " + path + ": " + *reason));
        }
        return {};
    }

    static ObjectStoreError missing(const std::string& path) {
        return store_errors::not_found(path, "no data in memory found for " + path);
    }

    static ObjectMeta meta_of(const std::string& key, const Entry& e) {
        return ObjectMeta{key, e.bytes->size(), e.e_tag, std::nullopt, e.last_modified_micros};
    }

    // Copies the metadata and the pointer under one shared lock, so both describe the same
    // generation. The returned pointer keeps the buffer alive even if the entry is overwritten or
    // removed right after.
    StoreResult<std::pair<ObjectMeta, std::shared_ptr<const std::string>>> find(
        const std::string& path) {
        std::shared_lock lock(mu_);
        auto it = objects_.find(path);
        if (it == objects_.end()) return err(missing(path));
        return std::make_pair(meta_of(path, it->second), it->second.bytes);
    }

    // Guards both the map and the tag counter.
    std::shared_mutex mu_;
    std::map<std::string, Entry> objects_;
    uint64_t next_e_tag_ = 0;
};

// Parts are staged in the upload object; the store sees nothing until complete.
class MemoryUpload : public MultipartUpload {
public:
    MemoryUpload(std::shared_ptr<MemoryStore> store, std::string path)
        : store_(std::move(store)), path_(std::move(path)) {}

    StoreResult<void> put_part(uint64_t part_idx, std::string_view bytes) override {
        std::lock_guard lock(mu_);
        if (done_) return err(ended());
        // Copies the bytes because the view belongs to the caller. Sending an index again replaces
        // the earlier part.
        parts_[part_idx] = std::string(bytes);
        return {};
    }

    StoreResult<PutResult> complete(CompleteMode mode) override {
        std::string whole;
        {
            std::lock_guard lock(mu_);
            if (done_) return err(ended());
            uint64_t expect = 0;
            for (const auto& [idx, bytes] : parts_) {
                // The map yields indices in ascending order, so the first mismatch is the lowest
                // gap. With parts 0, 1 and 3, expect is 2 when idx is 3; the increment makes it 3,
                // and expect - 1 names part 2. This return leaves done_ false and the parts
                // staged, so the missing part can still be sent or the upload aborted. With no
                // parts at all the result is an empty object.
                if (idx != expect++) {
                    return err(store_errors::generic(
                        kStoreName, "multipart upload of " + path_ + " is missing part " +
                                        std::to_string(expect - 1)));
                }
                whole += bytes;
            }
            // Set before the store is called, so the upload is over even if a Create completion
            // then fails with AlreadyExists, and its parts are gone. The block ends here so that
            // the upload's mutex is not held while waiting for the store's lock.
            done_ = true;
            parts_.clear();
        }
        return store_->store(path_, std::make_shared<const std::string>(std::move(whole)),
                             mode == CompleteMode::Create ? PutMode::create()
                                                          : PutMode::overwrite());
    }

    // May be called after complete or a second time; it then changes nothing, and an object
    // already stored stays.
    StoreResult<void> abort() override {
        std::lock_guard lock(mu_);
        done_ = true;
        parts_.clear();
        return {};
    }

    std::string debug() const override { return "InMemoryUpload { location: " + path_ + " }"; }

private:
    ObjectStoreError ended() const {
        return store_errors::generic(kStoreName,
                                     "multipart upload of " + path_ + " already ended");
    }

    // Keeps the store alive while the upload exists, even if the other handles are dropped.
    std::shared_ptr<MemoryStore> store_;
    std::string path_;
    std::mutex mu_;
    std::map<uint64_t, std::string> parts_;
    bool done_ = false;
};

// Defined after MemoryUpload because it constructs one. shared_from_this needs the store to be
// owned by a shared_ptr, as make_memory_store arranges.
StoreResult<std::unique_ptr<MultipartUpload>> MemoryStore::put_multipart(const std::string& path) {
    KORVEL_TRY(check_key(path));
    return std::unique_ptr<MultipartUpload>(
        std::make_unique<MemoryUpload>(shared_from_this(), path));
}

}  // namespace

StoreHandle make_memory_store() { return std::make_shared<MemoryStore>(); }

}  // namespace korvel
