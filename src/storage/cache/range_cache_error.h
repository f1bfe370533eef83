// RangeCacheError: every failure of the byte-range cache, and how it reaches readers as a
// StorageError (a corrupted object when the bytes cannot be trusted, a store failure otherwise).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.h"
#include "storage/cache/tier/tier_error.h"

namespace korvel {

struct RangeCacheError;

// The failure of one authoritative store read: the store's error, a range-cache error (a
// response that does not match the pin), or a loader's own message.
struct FetchFailure {
    std::variant<ObjectStoreError, std::shared_ptr<const RangeCacheError>, std::string> held;
    std::string display() const;
    bool is_corruption() const;
    // The kind of the store failure behind this one, when a store answered.
    std::optional<ObjectStoreError::Kind> store_kind() const;
};

using HybridCacheError = tier::Error<FetchFailure>;

struct RangeCacheError {
    enum class Kind : uint8_t {
        Configuration,
        InvalidKey,
        ValueLengthMismatch,
        DirectoryBusy,
        Io,
        HybridCache,
        ResponseValidation,
        Fetch,
    };
    Kind kind = Kind::Configuration;
    std::string message;  // Configuration, InvalidKey, ResponseValidation
    std::string path;     // ValueLengthMismatch: object path; DirectoryBusy: the directory
    uint64_t start = 0, end = 0, expected = 0, actual = 0;  // ValueLengthMismatch
    IoError io;                                          // DirectoryBusy, Io
    std::shared_ptr<const HybridCacheError> hybrid;      // HybridCache
    std::shared_ptr<const FetchFailure> fetch;           // Fetch

    static RangeCacheError of(Kind k, std::string m = {}) {
        RangeCacheError e;
        e.kind = k;
        e.message = std::move(m);
        return e;
    }
    static RangeCacheError configuration(std::string m) { return of(Kind::Configuration, std::move(m)); }
    static RangeCacheError invalid_key(std::string m) { return of(Kind::InvalidKey, std::move(m)); }
    static RangeCacheError response_validation(std::string m) {
        return of(Kind::ResponseValidation, std::move(m));
    }
    static RangeCacheError length_mismatch(std::string path, uint64_t start, uint64_t end,
                                           uint64_t expected, uint64_t actual);
    static RangeCacheError directory_busy(std::string dir, IoError e);
    static RangeCacheError io_error(IoError e);
    static RangeCacheError hybrid_cache(HybridCacheError e);
    static RangeCacheError fetch_failed(FetchFailure f);

    std::string display() const;
    // Whether the error means that stored or returned bytes cannot be trusted.
    bool is_corruption() const;
    // The StorageError readers receive for the object at `location`. A store's not-found or
    // failed precondition keeps its kind (the object is gone or was replaced under the pin), so
    // readers can tell it from a store failure; other failures are generic store errors.
    StorageError into_store_error(std::string_view location) const;
    // The kind of the store failure behind this one, when a store answered.
    std::optional<ObjectStoreError::Kind> store_kind() const;
};

template <class T>
using RangeCacheResult = Result<T, RangeCacheError>;

}  // namespace korvel
