// The error types shared by the whole engine and the exact texts they show.
// message() is the display text users see; debug() is the structural form for diagnostics.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/result.h"

namespace korvel {

// Error of the object-store client. `message` is its full display text (built by the store).
struct ObjectStoreError {
    enum class Kind { Generic, NotFound, AlreadyExists, Precondition, NotModified, NotImplemented };
    Kind kind = Kind::Generic;
    std::string message;

    static ObjectStoreError generic(std::string m) { return {Kind::Generic, std::move(m)}; }
    static ObjectStoreError not_found(std::string m) { return {Kind::NotFound, std::move(m)}; }
    static ObjectStoreError already_exists(std::string m) {
        return {Kind::AlreadyExists, std::move(m)};
    }
    static ObjectStoreError precondition(std::string m) {
        return {Kind::Precondition, std::move(m)};
    }
    std::string debug() const;
};

// Error of an object key that cannot be a store path.
struct PathError {
    std::string message;
};

// Error of the JSON reader or writer: its text names the fault and, for readers, the position.
struct JsonError {
    std::string message;  // without the position
    uint64_t line = 0;    // 0 when there is no position (writer errors)
    uint64_t column = 0;
    std::string display() const;  // "{message} at line {line} column {column}"
};

// An operating-system I/O error: the errno (0 when none) and its text.
struct IoError {
    int code = 0;
    std::string message;
    static IoError from_errno(int err, std::string_view context = {});
    std::string display() const;
};

struct CoreError {
    enum class Kind { Schema, Type, InvalidId, Invariant };
    Kind kind;
    std::string text;

    static CoreError schema(std::string t) { return {Kind::Schema, std::move(t)}; }
    static CoreError type(std::string t) { return {Kind::Type, std::move(t)}; }
    static CoreError invalid_id(std::string t) { return {Kind::InvalidId, std::move(t)}; }
    static CoreError invariant(std::string t) { return {Kind::Invariant, std::move(t)}; }
    std::string message() const;
    std::string debug(bool pretty = false) const;
    bool operator==(const CoreError&) const = default;
};

namespace storage_error {
struct ObjectStore { ObjectStoreError error; };
struct Path { PathError error; };
struct Json { JsonError error; };
struct Io { IoError error; };
struct ManifestCommitCas { uint64_t expected; uint64_t found; };
struct PointerResolveStale {};
struct Precondition { std::string message; };
struct Timeout {};
struct CacheCapacity {
    const char* index_kind;
    std::string path;
    uint64_t required_bytes;
    uint64_t capacity_bytes;
};
struct QueryWorkspaceExceeded { const char* operation; uint64_t required_bytes; uint64_t capacity_bytes; };
struct SearchResultLimitExceeded { const char* index_kind; uint64_t estimated_bytes; uint64_t limit_bytes; };
struct SearchDocumentLimitExceeded { const char* operation; uint64_t document_bytes; uint64_t limit_bytes; };
struct ManifestNotFound { uint64_t version; };
struct Fenced { uint64_t mine; uint64_t current; };
struct OrphanManifestBody { uint64_t version; };
struct Corrupted { std::string path; std::string detail; };
struct Invariant { std::string message; };
struct Core { CoreError error; };
// A commit failed after its manifest body may have been stored: it may yet be published (by a
// retry of the same batch, or adopted by the next writer's claim). `cause` is the failure's text.
struct CommitOutcomeUnknown { std::string cause; };
// The read's own cancellation flag was raised: whoever started it stopped waiting for it.
struct Cancelled {};
// A read decoded more than its context allows; `unit` is "rows" or "bytes".
struct ReadBudgetExceeded { const char* unit; uint64_t limit; };
}  // namespace storage_error

class StorageError {
public:
    // Alternatives in declared order; index() is the variant number.
    using Variant = std::variant<
        storage_error::ObjectStore, storage_error::Path, storage_error::Json, storage_error::Io,
        storage_error::ManifestCommitCas, storage_error::PointerResolveStale,
        storage_error::Precondition, storage_error::Timeout, storage_error::CacheCapacity,
        storage_error::QueryWorkspaceExceeded, storage_error::SearchResultLimitExceeded,
        storage_error::SearchDocumentLimitExceeded, storage_error::ManifestNotFound,
        storage_error::Fenced, storage_error::OrphanManifestBody, storage_error::Corrupted,
        storage_error::Invariant, storage_error::Core, storage_error::CommitOutcomeUnknown,
        storage_error::Cancelled, storage_error::ReadBudgetExceeded>;

    template <class V, std::enable_if_t<std::is_constructible_v<Variant, V&&>, int> = 0>
    StorageError(V&& v) : v_(std::forward<V>(v)) {}
    // The usual conversions of wrapped errors.
    StorageError(ObjectStoreError e) : v_(storage_error::ObjectStore{std::move(e)}) {}
    StorageError(PathError e) : v_(storage_error::Path{std::move(e)}) {}
    StorageError(JsonError e) : v_(storage_error::Json{std::move(e)}) {}
    StorageError(IoError e) : v_(storage_error::Io{std::move(e)}) {}
    StorageError(CoreError e) : v_(storage_error::Core{std::move(e)}) {}

    static StorageError invariant(std::string_view message) {
        return storage_error::Invariant{std::string(message)};
    }
    static StorageError corrupted(std::string path, std::string detail) {
        return storage_error::Corrupted{std::move(path), std::move(detail)};
    }
    static StorageError precondition(std::string message) {
        return storage_error::Precondition{std::move(message)};
    }

    const Variant& variant() const { return v_; }
    template <class T> bool is() const { return std::holds_alternative<T>(v_); }
    template <class T> const T* get_if() const { return std::get_if<T>(&v_); }
    // True for an object-store error of the given kind (not-found, already-exists, ...).
    bool is_store(ObjectStoreError::Kind kind) const;

    std::string message() const;
    std::string debug(bool pretty = false) const;

private:
    Variant v_;
};

struct EvalError {
    std::string message;
    uint64_t span_start = 0;
    uint64_t span_end = 0;
    uint8_t kind = 0;
    // Errors of procedure and argument checks carry no source position.
    static EvalError without_span(std::string m) { return {std::move(m), 0, 0, 1}; }
    std::string message_text() const;  // "EvalError: {} at [{}..{})"
};

struct LowerError {
    enum class Kind { BindingNotFound, DoubleBinding, UnsupportedFeature, InvalidPattern, InvalidUnion };
    std::string message;
    uint64_t span_start = 0;
    uint64_t span_end = 0;
    Kind kind = Kind::UnsupportedFeature;
    std::string message_text() const;  // "{kind}: {} at [{}..{})"
};

namespace exec_error {
struct Eval { EvalError error; };
struct Storage { StorageError error; };
struct Runtime { std::string message; };
struct ConstraintViolation { std::string message; };
struct Timeout {};
struct RowCapExceeded { uint64_t cap; };
// The rows and paths a request held passed its memory budget in the named operator.
struct MemoryBudgetExceeded { std::string op; uint64_t budget; };
}  // namespace exec_error

class ExecError {
public:
    using Variant = std::variant<exec_error::Eval, exec_error::Storage, exec_error::Runtime,
                                 exec_error::ConstraintViolation, exec_error::Timeout,
                                 exec_error::RowCapExceeded, exec_error::MemoryBudgetExceeded>;
    template <class V, std::enable_if_t<std::is_constructible_v<Variant, V&&>, int> = 0>
    ExecError(V&& v) : v_(std::forward<V>(v)) {}
    ExecError(StorageError e) : v_(exec_error::Storage{std::move(e)}) {}
    ExecError(EvalError e) : v_(exec_error::Eval{std::move(e)}) {}

    const Variant& variant() const { return v_; }
    template <class T> bool is() const { return std::holds_alternative<T>(v_); }
    template <class T> const T* get_if() const { return std::get_if<T>(&v_); }
    std::string message() const;
    std::string debug(bool pretty = false) const;

private:
    Variant v_;
};

template <class T> using StorageResult = Result<T, StorageError>;
template <class T> using CoreResult = Result<T, CoreError>;
template <class T> using ExecResult = Result<T, ExecError>;

}  // namespace korvel
