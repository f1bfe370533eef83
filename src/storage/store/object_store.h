// The object-store interface every storage subsystem writes through, and its value types.
// Keys are "/"-separated texts ("a/b/c") with no leading, trailing or empty part.
// All operations are synchronous and every store is safe to use from many threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/result.h"
#include "core/shared_bytes.h"

namespace korvel {

template <class T>
using StoreResult = Result<T, ObjectStoreError>;

// Metadata of one stored object, as head, list and get report it.
struct ObjectMeta {
    std::string location;               // the key
    uint64_t size = 0;                  // bytes
    std::optional<std::string> e_tag;   // entity tag, when the store has one
    std::optional<std::string> version; // object version, when the store keeps versions
    int64_t last_modified_micros = 0;   // microseconds since 1970-01-01 UTC
};

// A whole-object read.
struct GetResult {
    ObjectMeta meta;
    std::string bytes;
};

// Byte range [start, end). A range whose end passes the object's end is cut at the end;
// a range that starts past the end, or whose start exceeds its end, is an error.
struct ByteRange {
    uint64_t start = 0;
    uint64_t end = 0;
};

// A ranged read bound to one generation of an object.
struct GetOptions {
    ByteRange range;
    std::optional<std::string> if_match;  // the ETag the object must have
    std::optional<std::string> version;   // the object version to read
};

// A ranged read's answer: the object's metadata, the range the store says the bytes cover,
// and the bytes.
struct RangedGet {
    ObjectMeta meta;
    ByteRange range;
    std::string bytes;
};

// A ranged read's answer with the bytes in one shared buffer and the metadata shared with
// whatever the store keeps (a local store's open file), so that neither is copied.
struct SharedRangedGet {
    std::shared_ptr<const ObjectMeta> meta;
    ByteRange range;
    SharedBytes bytes;
};

// What a put expects of the object already at the key.
struct PutMode {
    enum class Kind {
        Overwrite,  // replace whatever is there (atomically)
        Create,     // only if absent; otherwise AlreadyExists, nothing replaced
        Update,     // only if the current e_tag/version equal the expected ones; else Precondition
    };
    Kind kind = Kind::Overwrite;
    // Update only: an absent expectation matches anything (including a missing object).
    std::optional<std::string> e_tag;
    std::optional<std::string> version;
    // False for an advisory object whose loss or staleness after a crash is tolerated: a store
    // that flushes writes to stable storage may skip doing so (the write is still atomic).
    bool durable = true;

    static PutMode overwrite() { return {}; }
    static PutMode overwrite_advisory() { return {Kind::Overwrite, {}, {}, false}; }
    static PutMode create() { return {Kind::Create, {}, {}}; }
    static PutMode update(std::optional<std::string> e_tag, std::optional<std::string> version) {
        return {Kind::Update, std::move(e_tag), std::move(version)};
    }
};

// What a successful put or multipart completion reports of the new object.
struct PutResult {
    std::optional<std::string> e_tag;
    std::optional<std::string> version;
};

// One level of a listing: objects directly under the prefix, and the keys of the
// "directories" below it (each a full key such as "a/b/c", without a trailing "/").
struct ListResult {
    std::vector<std::string> common_prefixes;
    std::vector<ObjectMeta> objects;
};

// What a multipart completion expects of the object already at the key.
enum class CompleteMode {
    Overwrite,  // replace whatever is there (atomically)
    Create,     // only if absent; otherwise AlreadyExists and the existing object stays
};

// An in-flight multipart upload of one key. put_part may be called from several threads
// at once with distinct part indices; complete and abort are called once, after every
// put_part has returned. Parts are indexed from 0 and must be contiguous; the object is their
// concatenation in index order. Every part but the last must meet the store's minimum part
// size (5 MiB on the cloud stores). An upload dropped without complete or abort leaves staged
// data behind, so owners always end it (see MultipartGuard).
class MultipartUpload {
public:
    virtual ~MultipartUpload() = default;
    virtual StoreResult<void> put_part(uint64_t part_idx, std::string_view bytes) = 0;
    // Joins the parts into the object according to the mode. After a failed completion the
    // upload is still the owner's to abort (which removes what it staged).
    virtual StoreResult<PutResult> complete(CompleteMode mode) = 0;
    StoreResult<PutResult> complete() { return complete(CompleteMode::Overwrite); }
    virtual StoreResult<void> abort() = 0;
    // Structural text for diagnostics.
    virtual std::string debug() const = 0;
};

enum class CopyMode { Overwrite, Create };

// A create-only put in two steps: preparing does the work that leaves the object invisible (on
// a local disk, writing and flushing a staging file), so it may overlap other writes the object
// must not precede; publish makes it visible, with put's AlreadyExists when the key is taken.
// Dropping an unpublished one leaves nothing behind.
class PreparedCreate {
public:
    virtual ~PreparedCreate() = default;
    // At most once.
    virtual StoreResult<PutResult> publish() = 0;
};

// The store interface. Errors are ObjectStoreError values whose message is the full display
// text (see store/store_errors.h for the shapes every store uses).
class ObjectStore {
public:
    virtual ~ObjectStore() = default;

    // Whole object with its metadata. Missing: NotFound.
    virtual StoreResult<GetResult> get(const std::string& path) = 0;
    // The bytes of one range (see ByteRange). Missing: NotFound.
    virtual StoreResult<std::string> get_range(const std::string& path, ByteRange range) = 0;
    // One range with the object's metadata. Stores that can bind the read to the asked ETag or
    // version in one request override this; the default reads the range, then the metadata,
    // and leaves the comparison with the pin to the caller (a replaced object shows there).
    virtual StoreResult<RangedGet> get_opts(const std::string& path, const GetOptions& options);
    // get_opts with the answer as SharedRangedGet, for readers that keep or hand on the bytes.
    // The default moves get_opts's answer; a store that reads into memory of its own
    // overrides it to allocate the buffer once.
    virtual StoreResult<SharedRangedGet> get_opts_shared(const std::string& path, const GetOptions& options);
    // Several ranges of one object, in the order asked, through get_range.
    StoreResult<std::vector<std::string>> get_ranges(const std::string& path,
                                                     const std::vector<ByteRange>& ranges);
    // Metadata only. Missing: NotFound.
    virtual StoreResult<ObjectMeta> head(const std::string& path) = 0;
    // Stores the payload under the key according to the mode.
    virtual StoreResult<PutResult> put(const std::string& path, std::string_view payload,
                                       const PutMode& mode) = 0;
    // put of a buffer the caller hands over: a store that keeps buffers keeps this one rather
    // than a copy (a manifest body of several hundred KiB is written on every commit).
    virtual StoreResult<PutResult> put_shared(const std::string& path,
                                              std::shared_ptr<const std::string> payload,
                                              const PutMode& mode) {
        return put(path, *payload, mode);
    }
    // A put with PutMode::create() split into prepare and publish. By default preparing keeps a
    // copy of the payload and publishing puts it.
    virtual StoreResult<std::unique_ptr<PreparedCreate>> prepare_create(const std::string& path,
                                                                        std::string_view payload);
    // Whether prepare_create does work ahead (otherwise preparing on another thread only costs
    // the hand-off).
    virtual bool prepares_ahead() const { return false; }
    // Stores the first `len` bytes of the open file `fd` under the key, as put does with the same
    // mode. The file is read from offset 0 whatever its position, and must hold at least `len`
    // bytes. The caller hands the file over and only closes it afterwards: a store on the same
    // disk may link it into place (cutting it to `len` bytes) rather than copy it. By default it
    // is read and put whole below 5 MiB (and for update puts), else uploaded in 5 MiB parts.
    virtual StoreResult<PutResult> put_file(const std::string& path, int fd, uint64_t len,
                                            const PutMode& mode);
    // Whether put_file writes the file without passing its bytes through memory, so callers
    // holding a body in spool files should prefer it to reading them back themselves.
    virtual bool puts_files_in_place() const { return false; }
    // Starts a multipart upload; the object appears only on complete.
    virtual StoreResult<std::unique_ptr<MultipartUpload>> put_multipart(
        const std::string& path) = 0;
    // Every object under the prefix, at any depth, ordered by key. The prefix matches whole
    // parts: "a/b" lists "a/b/c" but not "a/bc". An empty prefix lists the whole store.
    virtual StoreResult<std::vector<ObjectMeta>> list(const std::string& prefix) = 0;
    // The keys list(prefix) reports, in the same order, for callers that need only names: a
    // store may answer without reading each object's metadata.
    virtual StoreResult<std::vector<std::string>> list_keys(const std::string& prefix);
    // The listing of the prefix without the keys up to and including `offset` (byte order).
    StoreResult<std::vector<ObjectMeta>> list_after(const std::string& prefix,
                                                    const std::string& offset);
    // One level under the prefix (same prefix rule), both vectors ordered by key.
    virtual StoreResult<ListResult> list_with_delimiter(const std::string& prefix) = 0;
    // Removes the object. Missing: NotFound.
    virtual StoreResult<void> remove(const std::string& path) = 0;
    // Copies one object to another key. Create mode on an existing target: AlreadyExists.
    virtual StoreResult<void> copy(const std::string& from, const std::string& to,
                                   CopyMode mode) = 0;
    // Copy, then delete of the source.
    virtual StoreResult<void> rename(const std::string& from, const std::string& to,
                                     CopyMode mode);

    // Short display text, e.g. "InMemory" or "LocalFileObjectStore(./data)".
    virtual std::string display() const = 0;
    // Structural text for diagnostics (never shows credentials).
    virtual std::string debug() const = 0;

    // What a layer above keeps for this store instance and drops with it (names it computed
    // for the store's objects, say): the value kept under `tag` (an address the caller owns,
    // one per kind of value), made by `make` on first use and then never replaced. Thread-safe;
    // `make` runs under the store's lock of these values, so it must not call kept().
    std::shared_ptr<void> kept(const void* tag, const std::function<std::shared_ptr<void>()>& make) const;

    // A name of the storage this instance reaches that holds across processes and instances
    // (the normalised directory of a local store, the endpoint and bucket of a cloud one); empty
    // for storage that dies with the instance. Set once by whoever opens the store, before the
    // handle is shared.
    const std::string& persistent_identity() const { return persistent_identity_; }
    void set_persistent_identity(std::string identity) { persistent_identity_ = std::move(identity); }

private:
    std::string persistent_identity_;
    mutable std::mutex kept_mu_;
    mutable std::vector<std::pair<const void*, std::shared_ptr<void>>> kept_;
};

// Checks that `fd` is a regular file of at least `len` bytes before put_file reads or links it;
// the error names the store and the key.
StoreResult<void> check_put_file(const ObjectStore& store, const std::string& path, int fd, uint64_t len);

// The shared handle every subsystem holds; the store lives as long as its last clone.
using StoreHandle = std::shared_ptr<ObjectStore>;

}  // namespace korvel
