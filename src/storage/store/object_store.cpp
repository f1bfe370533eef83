/*
 * Supplies the default behaviour of the store interface, built from the operations each concrete
 * store must implement. A store that overrides nothing here still gets rename, two-step creates,
 * file uploads, pinned and shared reads, and key-only listings, at the cost of extra requests or
 * copies. The exception to that pattern is the keeping of per-instance values, which uses a mutex
 * and a small list held in the store object.
 */
#include "storage/store/object_store.h"

#include <sys/stat.h>

#include <algorithm>

#include "storage/store/fs_util.h"
#include "storage/store/store_errors.h"

namespace korvel {

namespace {
// Parts of a file uploaded through the default put_file (the cloud stores' minimum).
constexpr uint64_t kFilePartBytes = 5242880;
}  // namespace

// Not atomic: both keys exist between the two steps. A failed copy leaves the source untouched,
// while a failed remove returns its error with the copy already in place.
StoreResult<void> ObjectStore::rename(const std::string& from, const std::string& to,
                                      CopyMode mode) {
    KORVEL_TRY(copy(from, to, mode));
    return remove(from);
}

namespace {

// Does no work ahead, so a taken key shows up only at publish. It holds a plain reference, so the
// store must outlive it; the payload is copied because the caller's view may be gone by then.
class DeferredCreate : public PreparedCreate {
public:
    DeferredCreate(ObjectStore& store, std::string path, std::string_view payload)
        : store_(store), path_(std::move(path)), payload_(payload) {}
    StoreResult<PutResult> publish() override {
        return store_.put(path_, payload_, PutMode::create());
    }

private:
    ObjectStore& store_;
    std::string path_;
    std::string payload_;
};

}  // namespace

StoreResult<std::unique_ptr<PreparedCreate>> ObjectStore::prepare_create(
    const std::string& path, std::string_view payload) {
    return std::unique_ptr<PreparedCreate>(std::make_unique<DeferredCreate>(*this, path, payload));
}

StoreResult<void> check_put_file(const ObjectStore& store, const std::string& path, int fd, uint64_t len) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return err(store_errors::generic(store.display(), "Unable to stat the file of " + path + ": " + fs::os_error_text(errno)));
    // A file longer than len passes, as only its first len bytes are wanted. Pipes, directories
    // and the like get the same error as a short file.
    if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) < len) {
        return err(store_errors::generic(store.display(), "the file of " + path + " holds fewer than " +
                                                              std::to_string(len) + " bytes"));
    }
    return {};
}

StoreResult<PutResult> ObjectStore::put_file(const std::string& path, int fd, uint64_t len, const PutMode& mode) {
    KORVEL_TRY(check_put_file(*this, path, fd, len));
    auto read_at = [&](uint64_t at, uint64_t n, std::string& out) -> StoreResult<void> {
        if (int e = fs::pread_full(fd, at, n, out))
            return err(store_errors::generic(display(), "Unable to read the file of " + path + ": " + fs::os_error_text(e)));
        // The file may have shrunk since check_put_file. Insisting on the full count also keeps
        // the part loop moving, since it advances by part.size().
        if (out.size() != n) return err(store_errors::generic(display(), "the file of " + path + " ended early"));
        return {};
    };
    // Update goes through put at any size because CompleteMode has no compare-and-swap. A file of
    // exactly 5242880 bytes already takes the multipart path, as a single part.
    if (len < kFilePartBytes || mode.kind == PutMode::Kind::Update) {
        std::string body;
        KORVEL_TRY(read_at(0, len, body));
        return put(path, body, mode);
    }
    auto upload = KORVEL_TRY(put_multipart(path));
    // Once the upload exists, each failure must leave through here, or its staged parts would stay
    // behind.
    auto failed = [&](ObjectStoreError e) -> StoreResult<PutResult> {
        (void)upload->abort();  // staged parts go; the failure that stopped the upload is reported
        return err(std::move(e));
    };
    std::string part;
    uint64_t idx = 0;
    // A 12 MiB file (12582912 bytes) goes up as parts 0 and 1 of 5242880 bytes and part 2 of
    // 2097152, so only the last can be short.
    for (uint64_t at = 0; at < len; at += part.size(), ++idx) {
        auto read = read_at(at, std::min(kFilePartBytes, len - at), part);
        if (!read) return failed(std::move(read).error());
        auto sent = upload->put_part(idx, part);
        if (!sent) return failed(std::move(sent).error());
    }
    auto done = upload->complete(mode.kind == PutMode::Kind::Create ? CompleteMode::Create : CompleteMode::Overwrite);
    if (!done) return failed(std::move(done).error());
    return done;
}

StoreResult<RangedGet> ObjectStore::get_opts(const std::string& path, const GetOptions& options) {
    RangedGet out;
    // The bytes must be read before the metadata. If the object is replaced in between, the newer
    // e_tag fails the caller's comparison; the other way round, the old e_tag would vouch for new
    // bytes.
    out.bytes = KORVEL_TRY(get_range(path, options.range));
    out.meta = KORVEL_TRY(head(path));
    out.range = {options.range.start, std::min(options.range.end, out.meta.size)};
    return out;
}

StoreResult<SharedRangedGet> ObjectStore::get_opts_shared(const std::string& path, const GetOptions& options) {
    RangedGet got = KORVEL_TRY(get_opts(path, options));
    return SharedRangedGet{std::make_shared<const ObjectMeta>(std::move(got.meta)), got.range,
                           SharedBytes(std::move(got.bytes))};
}

StoreResult<std::vector<std::string>> ObjectStore::get_ranges(
    const std::string& path, const std::vector<ByteRange>& ranges) {
    std::vector<std::string> out;
    out.reserve(ranges.size());
    // One request per range, with no merging, and the first error discards what was already read.
    // The object may be replaced between two of them.
    for (const auto& r : ranges) out.push_back(KORVEL_TRY(get_range(path, r)));
    return out;
}

// The lock is held while make runs, so threads racing on one tag get the same value and make runs
// once for it. Callers with other tags wait too, so make should be quick. The search is linear,
// which suits a handful of tags.
std::shared_ptr<void> ObjectStore::kept(const void* tag, const std::function<std::shared_ptr<void>()>& make) const {
    std::lock_guard lock(kept_mu_);
    for (const auto& [t, value] : kept_)
        if (t == tag) return value;
    auto made = make();
    kept_.emplace_back(tag, made);
    return made;
}

StoreResult<std::vector<std::string>> ObjectStore::list_keys(const std::string& prefix) {
    auto all = KORVEL_TRY(list(prefix));
    std::vector<std::string> keys;
    keys.reserve(all.size());
    for (auto& meta : all) keys.push_back(std::move(meta.location));
    return keys;
}

StoreResult<std::vector<ObjectMeta>> ObjectStore::list_after(const std::string& prefix,
                                                           const std::string& offset) {
    auto all = KORVEL_TRY(list(prefix));
    // Filters after a full listing, so it saves the caller work but not the store. With keys a/1,
    // a/2 and a/3 and offset a/2, only a/3 is left; the offset need not be an existing key.
    std::erase_if(all, [&](const ObjectMeta& m) { return m.location <= offset; });
    return all;
}

}  // namespace korvel
