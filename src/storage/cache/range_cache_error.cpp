/*
 * Turns each failure of a cached range read into text, into a verdict on whether bytes are
 * corrupted, and into the StorageError a reader gets. Errors nest: a range cache error can hold a
 * fetch failure, which can hold a store error, a plain message or another range cache error. The
 * text, the verdict and the store kind are therefore found by the two types calling each other
 * down the chain until a layer can answer for itself.
 */
#include "storage/cache/range_cache_error.h"

#include "storage/store/store_errors.h"

namespace korvel {

std::string FetchFailure::display() const {
    // One overload per alternative of `held`, so a new alternative fails to compile here until it
    // has its text. A null nested error gives an empty text instead of being dereferenced.
    struct {
        std::string operator()(const ObjectStoreError& e) const { return e.message; }
        std::string operator()(const std::shared_ptr<const RangeCacheError>& e) const {
            return e ? e->display() : std::string();
        }
        std::string operator()(const std::string& m) const { return m; }
    } show;
    return std::visit(show, held);
}

bool FetchFailure::is_corruption() const {
    // A store that reported an error delivered no bytes to distrust, so this is a store failure
    // whatever its kind.
    if (std::holds_alternative<ObjectStoreError>(held)) return false;
    if (auto* e = std::get_if<std::shared_ptr<const RangeCacheError>>(&held))
        return *e && (*e)->is_corruption();
    return true;  // the loader's own complaint about the bytes it got
}

std::optional<ObjectStoreError::Kind> FetchFailure::store_kind() const {
    // Only a store error has a kind of its own. A nested range cache error is asked in turn, and a
    // loader's message or a null pointer yields nothing.
    if (const auto* e = std::get_if<ObjectStoreError>(&held)) return e->kind;
    if (const auto* e = std::get_if<std::shared_ptr<const RangeCacheError>>(&held)) {
        if (*e) return (*e)->store_kind();
    }
    return std::nullopt;
}

RangeCacheError RangeCacheError::length_mismatch(std::string path, uint64_t start, uint64_t end,
                                                 uint64_t expected, uint64_t actual) {
    // The message stays empty: display() builds the text from these fields, for example "a/b
    // 0..4096: expected 4096, found 100".
    RangeCacheError e = of(Kind::ValueLengthMismatch);
    e.path = std::move(path);
    e.start = start;
    e.end = end;
    e.expected = expected;
    e.actual = actual;
    return e;
}

RangeCacheError RangeCacheError::directory_busy(std::string dir, IoError io) {
    RangeCacheError e = of(Kind::DirectoryBusy);
    e.path = std::move(dir);
    e.io = std::move(io);
    return e;
}

RangeCacheError RangeCacheError::io_error(IoError io) {
    RangeCacheError e = of(Kind::Io);
    e.io = std::move(io);
    return e;
}

RangeCacheError RangeCacheError::hybrid_cache(HybridCacheError h) {
    RangeCacheError e = of(Kind::HybridCache);
    // Held through a shared pointer to const, so copies of the error share one nested error that
    // nobody can alter through them.
    e.hybrid = std::make_shared<const HybridCacheError>(std::move(h));
    return e;
}

RangeCacheError RangeCacheError::fetch_failed(FetchFailure f) {
    RangeCacheError e = of(Kind::Fetch);
    e.fetch = std::make_shared<const FetchFailure>(std::move(f));
    return e;
}

// Each layer puts its own words before those of the error it holds: a store error "timeout" inside
// a Fetch reads "authoritative range fetch failed: timeout".
std::string RangeCacheError::display() const {
    switch (kind) {
        case Kind::Configuration: return "invalid immutable range cache configuration: " + message;
        case Kind::InvalidKey: return "invalid immutable range key: " + message;
        case Kind::ValueLengthMismatch:
            return "range cache value length mismatch for " + path + " " + std::to_string(start) +
                   ".." + std::to_string(end) + ": expected " + std::to_string(expected) +
                   ", found " + std::to_string(actual);
        case Kind::DirectoryBusy:
            return "range cache directory " + path + " is already in use: " + io.display();
        case Kind::Io: return "range cache I/O error: " + io.display();
        case Kind::HybridCache:
            return std::string(tier::kName) + " range cache error: " +
                   (hybrid ? hybrid->display() : std::string());
        case Kind::ResponseValidation: return "invalid authoritative range response: " + message;
        case Kind::Fetch:
            return "authoritative range fetch failed: " + (fetch ? fetch->display() : std::string());
    }
    return message;
}

bool RangeCacheError::is_corruption() const {
    switch (kind) {
        case Kind::InvalidKey:
        case Kind::ValueLengthMismatch:
        case Kind::ResponseValidation: return true;
        case Kind::Configuration:
        case Kind::DirectoryBusy:
        case Kind::Io: return false;
        // A failed load is judged by what the loader reported, exactly like a failed fetch.
        case Kind::HybridCache:
            // Both pointers are checked because `kind` can be set without them; an absent cause
            // counts as no corruption. Other tier errors are not corruption either.
            return hybrid && hybrid->kind == tier::ErrorKind::Load && hybrid->load &&
                   hybrid->load->is_corruption();
        case Kind::Fetch: return fetch && fetch->is_corruption();
    }
    return false;
}

std::optional<ObjectStoreError::Kind> RangeCacheError::store_kind() const {
    if (kind == Kind::Fetch && fetch) return fetch->store_kind();
    // The same Load condition as in is_corruption(), so a store's not-found that passed through
    // the tier cache is recognised just like one from a direct fetch.
    if (kind == Kind::HybridCache && hybrid && hybrid->kind == tier::ErrorKind::Load && hybrid->load) {
        return hybrid->load->store_kind();
    }
    return std::nullopt;
}

StorageError RangeCacheError::into_store_error(std::string_view location) const {
    // Corruption is decided before the store kind, so bytes that failed a check are reported as
    // corrupted and never as a missing object.
    if (is_corruption()) return StorageError::corrupted(std::string(location), display());
    if (const auto k = store_kind()) {
        if (*k == ObjectStoreError::Kind::NotFound) return StorageError(store_errors::not_found(location, display()));
        if (*k == ObjectStoreError::Kind::Precondition) {
            return StorageError(store_errors::precondition(location, display()));
        }
    }
    // Configuration, directory and I/O errors end here, as do store kinds other than the two
    // above.
    return StorageError(store_errors::generic("pinned-object-range", display()));
}

}  // namespace korvel
