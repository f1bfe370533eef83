/*
 * Turns error values into two kinds of text: a sentence for display and a structural form that
 * mirrors the value. Storage and execution errors each hold a variant, and std::visit picks the
 * handler for the alternative held; wrapped errors contribute their own text, so the result nests
 * from the outside in. Structural forms with fields are assembled by one small builder from values
 * that are already rendered. Rendering leaves the error unchanged, so it can be repeated.
 */
#include "core/error.h"

#include <cstring>
#include <utility>
#include <vector>

#include "core/text.h"

namespace korvel {
namespace {

std::string num(uint64_t v) { return std::to_string(v); }

// Builds the derived structural form: `Name`, `Name(a, b)` or `Name { f: a, g: b }`, and the
// pretty form with one field per line indented by four blanks.
class DebugForm {
public:
    DebugForm(std::string name, bool pretty) : name_(std::move(name)), pretty_(pretty) {}
    DebugForm& field(std::string name, std::string value) {
        fields_.emplace_back(std::move(name), std::move(value));
        return *this;
    }
    // A positional entry is stored as a field with an empty name, which is how finish() tells the
    // two shapes apart.
    DebugForm& item(std::string value) { return field({}, std::move(value)); }

    // Joins the entries in the order they were added. Two fields give "Fenced { mine: 1, current:
    // 2 }", one item gives "ManifestNotFound(7)", and no entries give the bare name without
    // brackets.
    std::string finish() const {
        if (fields_.empty()) return name_;
        // The first entry decides the shape of the whole form, so fields and items must not be
        // mixed: after a leading item, a later name would be dropped; after a leading field, a
        // later item would print with a bare colon.
        bool named = !fields_.front().first.empty();
        std::string out = name_ + (named ? " {" : "(");
        for (size_t i = 0; i < fields_.size(); ++i) {
            const auto& [n, v] = fields_[i];
            std::string entry = named ? n + ": " + v : v;
            if (pretty_) {
                out += "\n    ";
                // A nested form arrives with its own line breaks. Adding four blanks after each
                // one shifts it as a block, so no depth counter is needed: a field of a form
                // nested once has four blanks from its own form and four more from here.
                for (char c : entry) {
                    out += c;
                    if (c == '\n') out += "    ";
                }
                out += ",";
            } else {
                // Before the first entry the named shape gets a blank and the positional one
                // nothing, matching the closing brackets below.
                out += (i == 0 ? (named ? " " : "") : ", ") + entry;
            }
        }
        if (pretty_) out += "\n";
        out += named ? (pretty_ ? "}" : " }") : ")";
        return out;
    }

private:
    std::string name_;
    bool pretty_;
    std::vector<std::pair<std::string, std::string>> fields_;
};

// Half-open range: start 3 and end 7 give "[3..7)", with position 7 outside.
std::string span_text(uint64_t start, uint64_t end) {
    return "[" + num(start) + ".." + num(end) + ")";
}

const char* object_store_kind_name(ObjectStoreError::Kind k) {
    switch (k) {
        case ObjectStoreError::Kind::Generic: return "Generic";
        case ObjectStoreError::Kind::NotFound: return "NotFound";
        case ObjectStoreError::Kind::AlreadyExists: return "AlreadyExists";
        case ObjectStoreError::Kind::Precondition: return "Precondition";
        case ObjectStoreError::Kind::NotModified: return "NotModified";
        case ObjectStoreError::Kind::NotImplemented: return "NotImplemented";
    }
    return "Generic";
}

std::string object_store_debug(const ObjectStoreError& e, bool pretty) {
    return DebugForm(object_store_kind_name(e.kind), pretty)
        .field("message", debug_quoted(e.message))
        .finish();
}

std::string core_debug(const CoreError& e, bool pretty) {
    // Indexed by the enum's numeric value, so the order must match CoreError::Kind, and a new kind
    // needs an entry here or the lookup reads past the array.
    static const char* const names[] = {"Schema", "Type", "InvalidId", "Invariant"};
    return DebugForm(names[static_cast<int>(e.kind)], pretty).item(debug_quoted(e.text)).finish();
}

// Merges several lambdas into one object with an overloaded call operator. std::visit must be
// callable for every alternative, so a new variant alternative without a handler in the visits
// below stops the build.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

std::string ObjectStoreError::debug() const { return object_store_debug(*this, false); }

std::string JsonError::display() const {
    if (line == 0) return message;
    return message + " at line " + num(line) + " column " + num(column);
}

// Context "open" and error 2 on Linux give "open: No such file or directory (os error 2)"; an
// empty context leaves out the colon as well. The number is an argument, so the caller must
// capture errno before another call overwrites it.
IoError IoError::from_errno(int err, std::string_view context) {
    std::string m(context);
    if (!m.empty()) m += ": ";
    // strerror may reuse its buffer on a later call, so its text is copied at once.
    m += std::strerror(err);
    m += " (os error " + std::to_string(err) + ")";
    return IoError{err, std::move(m)};
}

std::string IoError::display() const { return message; }

std::string CoreError::message() const {
    switch (kind) {
        case Kind::Schema: return "schema error: " + text;
        case Kind::Type: return "type error: " + text;
        case Kind::InvalidId: return "invalid identifier: " + text;
        case Kind::Invariant: return "invariant violation: " + text;
    }
    return text;
}

std::string CoreError::debug(bool pretty) const { return core_debug(*this, pretty); }

// False for other alternatives as well as other kinds: get_if gives null unless an object-store
// error is held, and the test stops before the dereference. A storage_error::Precondition
// therefore does not match ObjectStoreError::Kind::Precondition.
bool StorageError::is_store(ObjectStoreError::Kind kind) const {
    auto* s = get_if<storage_error::ObjectStore>();
    return s && s->error.kind == kind;
}

std::string StorageError::message() const {
    using namespace storage_error;
    // Wrapped errors get a prefix before their own text, so a schema error "x" held as Core reads
    // "core error: schema error: x".
    return std::visit(
        Overloaded{
            [](const ObjectStore& e) { return "object store error: " + e.error.message; },
            [](const Path& e) { return "invalid object store path: " + e.error.message; },
            [](const Json& e) { return "json error: " + e.error.display(); },
            [](const Io& e) { return "io error: " + e.error.display(); },
            [](const ManifestCommitCas& e) {
                return "manifest commit lost CAS race; expected version " + num(e.expected) +
                       ", found " + num(e.found);
            },
            [](const PointerResolveStale&) {
                // The handlers must share one return type for std::visit, hence the explicit
                // string around a bare literal.
                return std::string("manifest pointer resolution is temporarily stale; retry");
            },
            [](const Precondition& e) { return "precondition failed: " + e.message; },
            [](const Timeout&) { return std::string("read query exceeded its deadline"); },
            [](const CacheCapacity& e) {
                // index_kind is a plain pointer, and the wrap makes the following + a string
                // concatenation. The error stores only the address, so it must be non-null and its
                // text must still exist when the message is built.
                return std::string(e.index_kind) + " index at " + e.path + " requires an estimated " +
                       num(e.required_bytes) +
                       " decoded bytes, but the shared search-index cache pool has " +
                       num(e.capacity_bytes) +
                       " bytes; raise KORVEL_SEARCH_INDEX_CACHE_MAX_BYTES and, if needed, "
                       "KORVEL_CACHE_MAX_BYTES";
            },
            [](const QueryWorkspaceExceeded& e) {
                return std::string(e.operation) + " requires " + num(e.required_bytes) +
                       " bytes of query workspace, but KORVEL_SEARCH_WORKSPACE_MAX_BYTES provides " +
                       num(e.capacity_bytes) + " bytes";
            },
            [](const SearchResultLimitExceeded& e) {
                return std::string(e.index_kind) +
                       " search without a finite k requires an estimated " +
                       num(e.estimated_bytes) +
                       " result bytes, exceeding KORVEL_SEARCH_MAX_RESULT_BYTES=" +
                       num(e.limit_bytes) +
                       "; provide k, raise the limit, or use a streaming result API";
            },
            [](const SearchDocumentLimitExceeded& e) {
                return std::string(e.operation) + " document contains " + num(e.document_bytes) +
                       " UTF-8 bytes across its configured string fields, exceeding "
                       "KORVEL_BM25_MAX_DOCUMENT_BYTES=" +
                       num(e.limit_bytes) +
                       "; raise both this limit and KORVEL_SEARCH_WORKSPACE_MAX_BYTES with "
                       "matching process headroom";
            },
            [](const ManifestNotFound& e) {
                return "manifest version " + num(e.version) + " not found";
            },
            [](const Fenced& e) {
                return "writer fenced: local epoch " + num(e.mine) + ", current epoch " +
                       num(e.current);
            },
            [](const OrphanManifestBody& e) {
                return "orphan manifest body blocks claim: a body exists at version " +
                       num(e.version) + " but the pointer never advanced to it";
            },
            [](const Corrupted& e) { return "corrupted artefact at " + e.path + ": " + e.detail; },
            [](const Invariant& e) { return "invariant violation: " + e.message; },
            [](const Core& e) { return "core error: " + e.error.message(); },
            [](const CommitOutcomeUnknown& e) { return "commit outcome unknown: " + e.cause; },
            [](const Cancelled&) { return std::string("read was cancelled"); },
            [](const ReadBudgetExceeded& e) {
                return "read exceeded its budget of " + num(e.limit) + " " + e.unit;
            },
        },
        v_);
}

// The flag p is handed to every nested form, since a compact form inside a pretty one would stay
// on one line. An object-store error renders as "ObjectStore(NotFound { message: ... })".
std::string StorageError::debug(bool p) const {
    using namespace storage_error;
    auto q = [](std::string_view s) { return debug_quoted(s); };
    return std::visit(
        Overloaded{
            [&](const ObjectStore& e) {
                return DebugForm("ObjectStore", p).item(object_store_debug(e.error, p)).finish();
            },
            [&](const Path& e) {
                return DebugForm("Path", p).item(q(e.error.message)).finish();
            },
            [&](const Json& e) { return DebugForm("Json", p).item(q(e.error.display())).finish(); },
            [&](const Io& e) {
                // The Os form only groups code and message under one item. code is a signed int,
                // so it is printed with std::to_string: num would turn -1 into
                // 18446744073709551615.
                return DebugForm("Io", p)
                    .item(DebugForm("Os", p)
                              .field("code", std::to_string(e.error.code))
                              .field("message", q(e.error.message))
                              .finish())
                    .finish();
            },
            [&](const ManifestCommitCas& e) {
                return DebugForm("ManifestCommitCas", p)
                    .field("expected", num(e.expected))
                    .field("found", num(e.found))
                    .finish();
            },
            [&](const PointerResolveStale&) { return std::string("PointerResolveStale"); },
            [&](const Precondition& e) {
                return DebugForm("Precondition", p).item(q(e.message)).finish();
            },
            [&](const Timeout&) { return std::string("Timeout"); },
            [&](const CacheCapacity& e) {
                // Fields appear in call order, which here follows the member order of the struct.
                return DebugForm("CacheCapacity", p)
                    .field("index_kind", q(e.index_kind))
                    .field("path", q(e.path))
                    .field("required_bytes", num(e.required_bytes))
                    .field("capacity_bytes", num(e.capacity_bytes))
                    .finish();
            },
            [&](const QueryWorkspaceExceeded& e) {
                return DebugForm("QueryWorkspaceExceeded", p)
                    .field("operation", q(e.operation))
                    .field("required_bytes", num(e.required_bytes))
                    .field("capacity_bytes", num(e.capacity_bytes))
                    .finish();
            },
            [&](const SearchResultLimitExceeded& e) {
                return DebugForm("SearchResultLimitExceeded", p)
                    .field("index_kind", q(e.index_kind))
                    .field("estimated_bytes", num(e.estimated_bytes))
                    .field("limit_bytes", num(e.limit_bytes))
                    .finish();
            },
            [&](const SearchDocumentLimitExceeded& e) {
                return DebugForm("SearchDocumentLimitExceeded", p)
                    .field("operation", q(e.operation))
                    .field("document_bytes", num(e.document_bytes))
                    .field("limit_bytes", num(e.limit_bytes))
                    .finish();
            },
            [&](const ManifestNotFound& e) {
                // Positional, so version 7 gives "ManifestNotFound(7)", while the orphan body
                // below names its field: "OrphanManifestBody { version: 7 }".
                return DebugForm("ManifestNotFound", p).item(num(e.version)).finish();
            },
            [&](const Fenced& e) {
                return DebugForm("Fenced", p)
                    .field("mine", num(e.mine))
                    .field("current", num(e.current))
                    .finish();
            },
            [&](const OrphanManifestBody& e) {
                return DebugForm("OrphanManifestBody", p).field("version", num(e.version)).finish();
            },
            [&](const Corrupted& e) {
                return DebugForm("Corrupted", p)
                    .field("path", q(e.path))
                    .field("detail", q(e.detail))
                    .finish();
            },
            [&](const Invariant& e) {
                return DebugForm("Invariant", p).item(q(e.message)).finish();
            },
            [&](const Core& e) { return DebugForm("Core", p).item(core_debug(e.error, p)).finish(); },
            [&](const CommitOutcomeUnknown& e) {
                return DebugForm("CommitOutcomeUnknown", p).field("cause", q(e.cause)).finish();
            },
            [&](const Cancelled&) { return std::string("Cancelled"); },
            [&](const ReadBudgetExceeded& e) {
                return DebugForm("ReadBudgetExceeded", p)
                    .field("unit", q(e.unit))
                    .field("limit", num(e.limit))
                    .finish();
            },
        },
        v_);
}

// Prints the position even for errors built by without_span, where it would read "at [0..0)";
// ExecError::message() bypasses this method for them.
std::string EvalError::message_text() const {
    return "EvalError: " + message + " at " + span_text(span_start, span_end);
}

std::string LowerError::message_text() const {
    // Indexed by LowerError::Kind, so both lists must keep the same order and length.
    static const char* const names[] = {"BindingNotFound", "DoubleBinding", "UnsupportedFeature",
                                        "InvalidPattern", "InvalidUnion"};
    return std::string(names[static_cast<int>(kind)]) + ": " + message + " at " +
           span_text(span_start, span_end);
}

std::string ExecError::message() const {
    using namespace exec_error;
    // A storage failure gains one more layer here: a stale pointer reads "storage: manifest
    // pointer resolution is temporarily stale; retry".
    return std::visit(
        Overloaded{
            // Refusals of procedure and argument checks point at no source text: their text is
            // the whole message, as the caller wrote it.
            [](const Eval& e) {
                // The kind marks an error without a position, not a span of zeros, so an error of
                // another kind at [0..0) still shows its position. The temporary is built only to
                // read the marker value that without_span sets.
                return e.error.kind == EvalError::without_span({}).kind ? e.error.message : e.error.message_text();
            },
            [](const Storage& e) { return "storage: " + e.error.message(); },
            [](const Runtime& e) { return "runtime: " + e.message; },
            [](const ConstraintViolation& e) { return "constraint violation: " + e.message; },
            [](const Timeout&) { return std::string("query exceeded the configured timeout"); },
            [](const RowCapExceeded& e) {
                return "query exceeded the configured row cap of " + num(e.cap);
            },
            [](const MemoryBudgetExceeded& e) {
                return "query exceeded its memory budget of " + num(e.budget) + " bytes in " + e.op +
                       " (set KORVEL_QUERY_MEMORY_BYTES to change the budget)";
            },
        },
        v_);
}

// Storage errors keep their full structure one level down, which tells the two timeouts apart:
// "Storage(Timeout)" for a read and plain "Timeout" for the query.
std::string ExecError::debug(bool p) const {
    using namespace exec_error;
    auto q = [](std::string_view s) { return debug_quoted(s); };
    return std::visit(
        Overloaded{
            [&](const Eval& e) {
                // The raw span and kind are shown for every evaluation error, so one built by
                // without_span has span 0..0 and kind 1. kind is a uint8_t that std::to_string
                // widens to int, so it prints as a number, not a character.
                return DebugForm("Eval", p)
                    .item(DebugForm("EvalError", p)
                              .field("message", q(e.error.message))
                              .field("span", num(e.error.span_start) + ".." + num(e.error.span_end))
                              .field("kind", std::to_string(e.error.kind))
                              .finish())
                    .finish();
            },
            [&](const Storage& e) { return DebugForm("Storage", p).item(e.error.debug(p)).finish(); },
            [&](const Runtime& e) { return DebugForm("Runtime", p).item(q(e.message)).finish(); },
            [&](const ConstraintViolation& e) {
                return DebugForm("ConstraintViolation", p).item(q(e.message)).finish();
            },
            [&](const Timeout&) { return std::string("Timeout"); },
            [&](const RowCapExceeded& e) {
                return DebugForm("RowCapExceeded", p).item(num(e.cap)).finish();
            },
            [&](const MemoryBudgetExceeded& e) {
                // op is an owned string here, unlike the borrowed names in the storage errors, and
                // is quoted; the budget stays a bare number.
                return DebugForm("MemoryBudgetExceeded", p).field("op", q(e.op)).field("budget", num(e.budget)).finish();
            },
        },
        v_);
}

}  // namespace korvel
