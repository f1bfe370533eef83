// The Client class: one open namespace, its writer session and the methods that write to it.
#include <Python.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/memory_return.h"
#include "core/runtime/free_beside.h"
#include "core/runtime/runtime.h"
#include "py/async_bridge.h"
#include "py/classes.h"
#include "py/client_session.h"
#include "py/compaction.h"
#include "py/convert.h"
#include "py/cypher.h"
#include "py/frame.h"
#include "py/interrupt.h"
#include "py/merge_rows.h"
#include "py/methods.h"
#include "query/exec/node_arrow.h"
#include "query/session/session.h"
#include "py/parquet_load.h"
#include "py/pyref.h"
#include "py/vault.h"
#include "query/write/direct_unique.h"
#include "storage/cache/sst_cache.h"
#include "storage/flush/flush_driver.h"
#include "storage/ingest/writer_session.h"
#include "storage/search_lsm_flush/flush_search.h"
#include "storage/namespace_store.h"
#include "storage/store/store_uri.h"

namespace korvel::py {
namespace {

constexpr uint64_t kDefaultCacheBytes = 64ull << 20;

// Everything a Client owns. The writer mutex serialises every body that touches the session;
// it is only ever taken with the GIL released, and nothing holding it touches Python, so the
// two locks cannot deadlock.
struct ClientState {
    NamespaceStore ns;  // the store handle and the namespace's key builder
    uint64_t cache_bytes;  // capacity of the sorted-table object cache of the cache set
    std::mutex writer_mutex;
    std::unique_ptr<WriterSession> session;
    std::shared_ptr<SstCache> cache;  // this client's own cache set
    // Edge readers opened by this client's reads, kept across their snapshots.
    std::shared_ptr<EdgeReaderCache> edge_readers = EdgeReaderCache::from_env();
    // Taken before the writer mutex, never after it.
    std::mutex compaction_mutex{};
    // The client's asynchronous calls, in call order.
    std::shared_ptr<CallLane> lane = std::make_shared<CallLane>();
    // Its Cypher requests, with the settings read once when the client opened. Declared after
    // the writer session it runs on, so it goes first.
    std::unique_ptr<korvel::session::Session> requests{};
    std::unique_ptr<Runtime> runtime = std::make_unique<Runtime>(Runtime::default_workers());
    // Declared after the runtime and last, so both are stopped and waited for first: no work on
    // them outlives what the work may use.
    std::unique_ptr<AsyncCompactions> compactions = std::make_unique<AsyncCompactions>();
};

struct ClientObject {
    PyObject ob_base;
    ClientState* state;  // the call's own reference keeps the object alive while it runs
};

// Checks the receiver of a Client method.
ClientObject* receiver(PyObject* self) {
    PyObject* type = client_type();
    if (type == nullptr) return nullptr;
    // The object's real type, never isinstance(): a `__class__` or `__instancecheck__` that
    // claims Client would make us read a payload the object does not have.
    if (!PyObject_TypeCheck(self, reinterpret_cast<PyTypeObject*>(type))) {
        fail(PyExc_TypeError, "'" + type_name(self) + "' object cannot be converted to 'Client'");
        return nullptr;
    }
    return reinterpret_cast<ClientObject*>(self);
}

// Runs a body on the writer session with the GIL released and the writer mutex held.
template <class F>
auto with_session(ClientState& st, F&& body) {
    GilRelease nogil;
    std::lock_guard<std::mutex> lock(st.writer_mutex);
    const Runtime::Use on_runtime(st.runtime.get());  // builds and uploads use the client's workers
    return body(*st.session);
}

// As with_session, for a call Ctrl-C may cut short: a SIGINT during the wait for the writer
// mutex gives the wait up (none: `body` did not run), and one during `body` cancels its work.
template <class F>
auto with_session_watched(ClientState& st, const InterruptWatch& watch, F&& body)
    -> std::optional<decltype(body(std::declval<WriterSession&>()))> {
    GilRelease nogil;
    std::unique_lock<std::mutex> lock(st.writer_mutex, std::defer_lock);
    if (!watch.lock(lock)) return std::nullopt;
    const Runtime::Use on_runtime(st.runtime.get());
    auto scope = watch.cancel_scope();
    return body(*st.session);
}

// --- construction --------------------------------------------------------------------------

const MethodSpec kNewSpec{"Client.__new__", {"uri", "cache_bytes"}, 1};

PyObject* client_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> Ref {
        std::vector<PyObject*> a;
        if (!bind_args(kNewSpec, args, kwargs, a)) return Ref();
        std::string uri;
        if (!extract_text(a[0], "uri", uri)) return Ref();
        uint64_t cache_bytes = kDefaultCacheBytes;
        // Omitted or None: the default. Negative or too large: the interpreter's OverflowError.
        const bool given = a[1] != nullptr && a[1] != Py_None;
        if (given && !extract_count(a[1], "cache_bytes", cache_bytes)) return Ref();

        // Read with the GIL held, so no os.environ write can race the read.
        const korvel::session::ClientSettings settings = korvel::session::ClientSettings::read();
        std::unique_ptr<ClientState> state;
        std::optional<Pending> failure;
        // Ctrl-C stops the replay of a long log; the namespace stays as it was stored.
        InterruptWatch watch;
        {
            GilRelease nogil;
            auto scope = watch.cancel_scope();
            auto opened = store_uri::open_store(uri);
            if (!opened) {
                // Faults of the URI text are the caller's; a back end that cannot be opened
                // is the environment's.
                const auto& e = opened.error();
                failure = Pending{e.is_value_error() ? PyExc_ValueError : PyExc_RuntimeError,
                                  e.message()};
            } else {
                NamespaceStore ns{opened->store,
                                  NamespacePaths(opened->prefix, opened->namespace_name)};
                auto session = WriterSession::open(ns);
                if (!session) {
                    failure = storage_failure(session.error());
                } else {
                    // The client's own cache set is sized only once the session is open.
                    state.reset(new ClientState{std::move(ns), cache_bytes, {},
                                                std::move(*session),
                                                SstCache::for_client(cache_bytes)});
                    state->requests = std::make_unique<korvel::session::Session>(
                        *state->session, settings, state->cache, state->edge_readers);
                }
            }
        }
        if (watch.interrupted()) {
            // Even an open that finished: the caller never sees this client.
            {
                GilRelease nogil;
                state.reset();
            }
            watch.raise_if_interrupted();
            return Ref();
        }
        if (failure) return raise(*failure);

        auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
        Ref obj = Ref::steal(alloc(type, 0));
        if (!obj) return obj;
        auto* c = reinterpret_cast<ClientObject*>(obj.get());
        c->state = state.release();
        return obj;
    });
}

void client_dealloc(PyObject* self) {
    auto* c = reinterpret_cast<ClientObject*>(self);
    PyTypeObject* type = Py_TYPE(self);
    // Staged but uncommitted writes go with the session. The runtime's workers are joined
    // without the GIL, which a task of theirs may be waiting for.
    {
        GilRelease nogil;
        delete c->state;
    }
    c->state = nullptr;
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_fn(self);
    Py_DECREF(type);
}

// --- write methods -------------------------------------------------------------------------

const MethodSpec kUpsertNode{"Client.upsert_node", {"label", "id", "properties"}, 3};
const MethodSpec kUpsertNodeWithLabels{
    "Client.upsert_node_with_labels", {"labels", "id", "properties"}, 3};
const MethodSpec kTombstoneNode{"Client.tombstone_node", {"label", "id"}, 2};
const MethodSpec kUpsertEdge{"Client.upsert_edge", {"edge_type", "src", "dst", "properties"}, 4};
const MethodSpec kTombstoneEdge{"Client.tombstone_edge", {"edge_type", "src", "dst"}, 3};
const MethodSpec kMergeNodes{"Client.merge_nodes", {"label", "rows"}, 2};
const MethodSpec kMergeEdges{"Client.merge_edges", {"edge_type", "rows"}, 2};

const MethodSpec kOutEdges{"Client.out_edges", {"edge_type", "src"}, 2};
const MethodSpec kInEdges{"Client.in_edges", {"edge_type", "dst"}, 2};
const MethodSpec kScanEdgeType{"Client.scan_edge_type", {"edge_type"}, 1};

const MethodSpec kCommit{"Client.commit", {}, 0};
const MethodSpec kFlush{"Client.flush", {}, 0};
const MethodSpec kLookupNode{"Client.lookup_node", {"label", "id"}, 2};
const MethodSpec kScanLabel{"Client.scan_label", {"label"}, 1};
const MethodSpec kScanLabelArrow{"Client.scan_label_arrow", {"label"}, 1};
const MethodSpec kCacheStats{"Client.cache_stats", {}, 0};
const MethodSpec kNamespacePrefix{"Client.namespace_prefix", {}, 0};
const MethodSpec kStoreRepr{"Client.store_repr", {}, 0};

// Binding, then the receiver check: the steps every method starts with.
ClientObject* enter(const MethodSpec& spec, PyObject* self, PyObject* args, PyObject* kwargs,
                    std::vector<PyObject*>& a) {
    PyObject* r = bind_call(spec, self, args, kwargs, a);
    return r != nullptr ? receiver(r) : nullptr;
}

// Runs one staging body; the LSN it took is not reported to Python.
template <class F>
Ref stage(ClientState& st, F&& body) {
    InterruptWatch watch;
    auto r = with_session_watched(st, watch, std::forward<F>(body));
    if ((!r || !*r) && watch.raise_if_interrupted()) return Ref();
    if (!*r) return raise(storage_failure(r->error()));
    return none();
}

// upsert_node and upsert_node_with_labels share everything but the label argument.
Ref upsert_node_common(PyObject* self, PyObject* args, PyObject* kwargs, bool many) {
    std::vector<PyObject*> a;
    ClientObject* c = enter(many ? kUpsertNodeWithLabels : kUpsertNode, self, args, kwargs, a);
    if (c == nullptr) return Ref();

    // Every kind check comes before every value conversion.
    std::vector<std::string> labels;
    std::string id_text;
    if (many) {
        if (!extract_text_list(a[0], "labels", labels)) return Ref();
    } else {
        labels.emplace_back();
        if (!extract_text(a[0], "label", labels[0])) return Ref();
    }
    if (!extract_text(a[1], "id", id_text) || !check_dict(a[2], "properties")) return Ref();

    NodeId id;
    PropertyMap props;
    if (!parse_uuid_arg(id_text, id) || !property_dict_to_map(a[2], props)) return Ref();
    // The unique checks and the staging share one hold of the writer session, so no other
    // write can take a checked value in between. Direct writes stand outside the schema's
    // versioning: they record version 0.
    // A violation is the caller's ValueError; a failed read is a storage error like any other.
    std::optional<writer::UniqueViolation> refused;
    Ref staged = stage(*c->state, [&](WriterSession& s) -> StorageResult<uint64_t> {
        refused = KORVEL_TRY(writer::enforce_unique_constraints(s, labels, id, props));
        if (refused) return uint64_t{0};
        return s.upsert_node(id, labels, std::move(props), 0);
    });
    if (refused) return raise(Pending{PyExc_ValueError, refused->message});
    return staged;
}

PyObject* upsert_node(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&] { return upsert_node_common(self, args, kwargs, false); });
}

PyObject* upsert_node_with_labels(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&] { return upsert_node_common(self, args, kwargs, true); });
}

PyObject* tombstone_node(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> Ref {
        std::vector<PyObject*> a;
        ClientObject* c = enter(kTombstoneNode, self, args, kwargs, a);
        if (c == nullptr) return Ref();
        std::string label, id_text;  // the label only has to be a str: the id names the node
        if (!extract_text(a[0], "label", label) || !extract_text(a[1], "id", id_text)) {
            return Ref();
        }
        NodeId id;
        if (!parse_uuid_arg(id_text, id)) return Ref();
        return stage(*c->state, [&](WriterSession& s) { return s.tombstone_node(id); });
    });
}

// upsert_edge and tombstone_edge: (edge_type, src, dst), and properties for an upsert.
Ref edge_common(PyObject* self, PyObject* args, PyObject* kwargs, bool upsert) {
    std::vector<PyObject*> a;
    ClientObject* c = enter(upsert ? kUpsertEdge : kTombstoneEdge, self, args, kwargs, a);
    if (c == nullptr) return Ref();
    std::string edge_type, src_text, dst_text;
    if (!extract_text(a[0], "edge_type", edge_type) || !extract_text(a[1], "src", src_text) ||
        !extract_text(a[2], "dst", dst_text) || (upsert && !check_dict(a[3], "properties"))) {
        return Ref();
    }
    NodeId src, dst;
    PropertyMap props;
    if (!parse_uuid_arg(src_text, src) || !parse_uuid_arg(dst_text, dst) ||
        (upsert && !property_dict_to_map(a[3], props))) {
        return Ref();
    }
    return stage(*c->state, [&](WriterSession& s) {
        return upsert ? s.upsert_edge(edge_type, src, dst, std::move(props), 0)
                      : s.tombstone_edge(edge_type, src, dst);
    });
}

PyObject* upsert_edge(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&] { return edge_common(self, args, kwargs, true); });
}

PyObject* tombstone_edge(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&] { return edge_common(self, args, kwargs, false); });
}

// merge_nodes and merge_edges: (label or edge type, rows). Every row is converted before the
// writer session is taken, then all are staged under one hold of it; the result is the number
// of rows. `stage` gives nothing or the text of a ValueError.
template <class Row, class Stage>
Ref merge_common(const MethodSpec& spec, PyObject* self, PyObject* args, PyObject* kwargs,
                 bool (*convert)(PyObject*, std::vector<Row>&), Stage&& stage) {
    std::vector<PyObject*> a;
    ClientObject* c = enter(spec, self, args, kwargs, a);
    if (c == nullptr) return Ref();
    std::string name;
    if (!extract_text(a[0], spec.names[0], name) || !check_list(a[1], "rows")) return Ref();
    // Watching from the conversion on: a SIGINT between it and the staging is not lost.
    InterruptWatch watch;
    std::vector<Row> rows;
    if (!convert(a[1], rows)) return Ref();
    const uint64_t count = rows.size();
    auto r = with_session_watched(*c->state, watch, [&](WriterSession& s) -> decltype(stage(s, name, std::move(rows))) {
        auto start = KORVEL_TRY(s.savepoint());
        auto staged = stage(s, name, std::move(rows));
        // The converted rows are gone; a large call's memory goes back to the system (a walk
        // over the allocator's arenas under their locks), on a worker: the call returns.
        if (count >= kReturnMemoryAboveRows) return_free_memory_beside();
        // A SIGINT seen before the call returns raises KeyboardInterrupt, so the merge it
        // interrupted takes back what it staged, even when every row was staged; what was
        // staged before it stays.
        if (watch.interrupted()) (void)s.rollback_to(start);
        return staged;
    });
    if ((!r || !*r || watch.interrupted()) && watch.raise_if_interrupted()) return Ref();
    if (!*r) return raise(storage_failure(r->error()));
    if (**r) return raise(Pending{PyExc_ValueError, std::move(***r)});
    return int_u64(count);
}

PyObject* merge_nodes(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&] { return merge_common(kMergeNodes, self, args, kwargs, node_rows_from_list, stage_node_rows); });
}

PyObject* merge_edges(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&] {
        return merge_common(kMergeEdges, self, args, kwargs, edge_rows_from_list,
                            [](WriterSession& s, const std::string& type,
                               std::vector<EdgeRow> rows) -> StorageResult<std::optional<std::string>> {
                                KORVEL_TRY(stage_edge_rows(s, type, std::move(rows)));
                                return std::optional<std::string>();
                            });
    });
}

PyObject* commit(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> Ref {
        std::vector<PyObject*> a;
        ClientObject* c = enter(kCommit, self, args, kwargs, a);
        if (c == nullptr) return Ref();
        InterruptWatch watch;
        // Stopped before the commit point, the batch stays staged, whole.
        auto r = with_session_watched(*c->state, watch, [](WriterSession& s) { return s.commit_batch(); });
        if ((!r || !*r) && watch.raise_if_interrupted()) return Ref();
        if (!*r) return raise(storage_failure(r->error()));
        if (!(*r)->has_value()) return none();
        return int_u64((**r)->last_lsn);
    });
}

// Commits what is staged, then turns the memtable into level-0 tables; the interpreter lock is
// released while the build gate and the store are waited on.
PyObject* flush(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> Ref {
        std::vector<PyObject*> a;
        ClientObject* c = enter(kFlush, self, args, kwargs, a);
        if (c == nullptr) return Ref();
        InterruptWatch watch;
        // Stopped before the flush commits, the memtable stays as it was.
        auto r = with_session_watched(*c->state, watch, [&](WriterSession& s) {
            return s.flush([&s](const LoadedManifest& cur, const uuid::Bytes&, const Memtable& frozen)
                               -> StorageResult<LoadedManifest> {
                // Every full-text and vector index gets its delta in the same commit.
                static const search_lsm_flush::SearchLsmFlushHooks search;
                auto out = KORVEL_TRY(flush::flush_memtable(s.store(), s.identity(), cur, frozen, search));
                return std::move(out.committed);
            });
        });
        if ((!r || !*r) && watch.raise_if_interrupted()) return Ref();
        if (!*r) return raise(storage_failure(r->error()));
        return none();
    });
}

// --- read methods --------------------------------------------------------------------------

// Runs `read` on a snapshot of the committed state that reads through and fills this client's
// own caches. The writer mutex is held for the whole read; the GIL is not. Ctrl-C cuts the wait
// for the mutex and the read short (Cancelled: raise_if_interrupted() tells it apart).
template <class F>
auto with_snapshot(ClientState& st, const InterruptWatch& watch, F&& read)
    -> decltype(read(std::declval<const Snapshot&>())) {
    auto r = with_session_watched(st, watch, [&](WriterSession& s) {
        Snapshot snap = s.snapshot();
        snap.set_sst_cache(st.cache);
        snap.share_edge_readers(st.edge_readers);
        ReadContext context;
        context.runtime = st.runtime.get();
        context.cancel = watch.token();
        snap.set_read_context(std::move(context));
        return read(snap);
    });
    if (!r) return err(StorageError(storage_error::Cancelled{}));
    return std::move(*r);
}

PyObject* lookup_node(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> Ref {
        std::vector<PyObject*> a;
        ClientObject* c = enter(kLookupNode, self, args, kwargs, a);
        if (c == nullptr) return Ref();
        std::string label, id_text;
        if (!extract_text(a[0], "label", label) || !extract_text(a[1], "id", id_text)) return Ref();
        NodeId id;
        if (!parse_uuid_arg(id_text, id)) return Ref();
        InterruptWatch watch;
        auto r = with_snapshot(*c->state, watch, [&](const Snapshot& snap) { return snap.lookup_node(label, id); });
        if (!r && watch.raise_if_interrupted()) return Ref();
        if (!r) return raise(storage_failure(r.error()));
        if (!r->has_value()) return none();
        return node_to_dict(**r);
    });
}

// The label argument of the scans, and the read given it.
template <class Read>
auto with_scan_label(const MethodSpec& spec, PyObject* self, PyObject* args, PyObject* kwargs,
                     const InterruptWatch& watch, Read read)
    -> std::optional<decltype(read(std::declval<const Snapshot&>(), std::string()))> {
    std::vector<PyObject*> a;
    ClientObject* c = enter(spec, self, args, kwargs, a);
    if (c == nullptr) return std::nullopt;
    std::string label;
    if (!extract_text(a[0], "label", label)) return std::nullopt;
    return with_snapshot(*c->state, watch, [&](const Snapshot& snap) { return read(snap, label); });
}

PyObject* scan_label(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> Ref {
        InterruptWatch watch;
        auto r = with_scan_label(kScanLabel, self, args, kwargs, watch,
                                 [](const Snapshot& snap, const std::string& label) { return snap.scan_label(label); });
        if (!r) return Ref();
        if (!*r && watch.raise_if_interrupted()) return Ref();
        if (!*r) return raise(storage_failure(r->error()));
        return nodes_to_list(**r);
    });
}

PyObject* scan_label_arrow(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> Ref {
        InterruptWatch watch;
        auto r = with_scan_label(kScanLabelArrow, self, args, kwargs, watch,
                                 [](const Snapshot& snap, const std::string& label)
                                     -> StorageResult<std::shared_ptr<arrow_rows::NodeColumnRuns>> {
                                     arrow_rows::NodeRunBuilder runs;
                                     auto scan = KORVEL_TRY(snap.scan_label_columns(label, &runs.sink()));
                                     return runs.finish(scan, snap.read_context());
                                 });
        if (!r) return Ref();
        if (!*r && watch.raise_if_interrupted()) return Ref();
        if (!*r) return raise(storage_failure(r->error()));
        // The columns are built without Python objects and handed over through the Arrow C
        // stream interface, as query results are.
        std::shared_ptr<arrow_rows::NodeColumnRuns> decoded = **r;
        return table_to_pyarrow([&] { return arrow_rows::node_runs_to_table(*decoded); });
    });
}

// out_edges and in_edges: (edge_type, node), the node as src or dst.
Ref edges_of(PyObject* self, PyObject* args, PyObject* kwargs, bool incoming) {
    std::vector<PyObject*> a;
    const MethodSpec& spec = incoming ? kInEdges : kOutEdges;
    ClientObject* c = enter(spec, self, args, kwargs, a);
    if (c == nullptr) return Ref();
    std::string edge_type, node_text;
    if (!extract_text(a[0], "edge_type", edge_type) || !extract_text(a[1], spec.names[1], node_text)) {
        return Ref();
    }
    NodeId node;
    if (!parse_uuid_arg(node_text, node)) return Ref();
    InterruptWatch watch;
    auto r = with_snapshot(*c->state, watch, [&](const Snapshot& snap) {
        return incoming ? snap.in_edges(edge_type, node) : snap.out_edges(edge_type, node);
    });
    if (!r && watch.raise_if_interrupted()) return Ref();
    if (!r) return raise(storage_failure(r.error()));
    return edges_to_list(*r);
}

PyObject* out_edges(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&] { return edges_of(self, args, kwargs, false); });
}

PyObject* in_edges(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&] { return edges_of(self, args, kwargs, true); });
}

PyObject* scan_edge_type(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> Ref {
        std::vector<PyObject*> a;
        ClientObject* c = enter(kScanEdgeType, self, args, kwargs, a);
        if (c == nullptr) return Ref();
        std::string edge_type;
        if (!extract_text(a[0], "edge_type", edge_type)) return Ref();
        InterruptWatch watch;
        auto r = with_snapshot(*c->state, watch, [&](const Snapshot& snap) {
            return snap.scan_edges_with_properties_outer(edge_type);
        });
        if (!r && watch.raise_if_interrupted()) return Ref();
        if (!r) return raise(storage_failure(r.error()));
        return edges_to_list(*r);
    });
}

// --- informational methods -----------------------------------------------------------------

PyObject* cache_stats(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> Ref {
        std::vector<PyObject*> a;
        ClientObject* c = enter(kCacheStats, self, args, kwargs, a);
        if (c == nullptr) return Ref();
        SstCacheStats s = c->state->cache->stats();
        Ref items[4] = {int_u64(s.hits), int_u64(s.misses), int_u64(s.inserts), int_u64(s.usage_bytes)};
        Ref tuple = Ref::steal(PyTuple_New(4));
        if (!tuple) return tuple;
        for (int i = 0; i < 4; ++i) {
            if (!items[i]) return Ref();
            PyTuple_SetItem(tuple.get(), i, items[i].release());
        }
        return tuple;
    });
}

PyObject* namespace_prefix(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> Ref {
        std::vector<PyObject*> a;
        ClientObject* c = enter(kNamespacePrefix, self, args, kwargs, a);
        if (c == nullptr) return Ref();
        return str(c->state->ns.paths.join({}));
    });
}

PyObject* store_repr(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> Ref {
        std::vector<PyObject*> a;
        ClientObject* c = enter(kStoreRepr, self, args, kwargs, a);
        if (c == nullptr) return Ref();
        return str(c->state->ns.store->display());
    });
}

// --- the class -----------------------------------------------------------------------------

PyMethodDef client_methods[] = {
    method_entry("upsert_node", upsert_node,
                 "upsert_node($self, label, id, properties)\n--\n\n"
                 "Stage a node with one label and these properties; it replaces any node with the same id.\n"
                 "Nothing is visible or durable until `commit()`. Returns the write's sequence number."),
    method_entry("upsert_node_with_labels", upsert_node_with_labels,
                 "upsert_node_with_labels($self, labels, id, properties)\n--\n\n"
                 "Stage a node with every label in `labels`; it replaces any node with the same id.\n\n"
                 "`labels` is the full label set. The node is keyed by `id` alone, so a later "
                 "upsert\nwith a different set replaces it (last write wins)."),
    method_entry("tombstone_node", tombstone_node,
                 "tombstone_node($self, label, id)\n--\n\n"
                 "Stage the deletion of the node `id`; it takes effect at `commit()`."),
    method_entry("upsert_edge", upsert_edge,
                 "upsert_edge($self, edge_type, src, dst, properties)\n--\n\n"
                 "Stage an edge from `src` to `dst`. There is one edge per (edge_type, src, dst): this\n"
                 "replaces an earlier one. Nothing is visible or durable until `commit()`."),
    load_parquet_nodes_method(),
    load_parquet_edges_method(),
    method_entry("tombstone_edge", tombstone_edge,
                 "tombstone_edge($self, edge_type, src, dst)\n--\n\n"
                 "Stage the deletion of the edge (edge_type, src, dst); it takes effect at `commit()`."),
    method_entry("commit", commit,
                 "commit($self)\n--\n\n"
                 "Make every staged write durable and visible, all at once.\n"
                 "Returns the last write's sequence number, or `None` when nothing was staged."),
    method_entry("flush", flush,
                 "flush($self)\n--\n\n"
                 "Commit what is staged, then write the committed in-memory data to the store as sorted\n"
                 "tables: reopening gets faster and indexes start answering for that data."),
    method_entry("compact", compact, kCompactDoc),
    method_entry("acompact", acompact, kAcompactDoc),
    method_entry("lookup_node", lookup_node,
                 "lookup_node($self, label, id)\n--\n\n"
                 "The committed node `id` if it has `label`, as a dict; `None` otherwise."),
    method_entry("out_edges", out_edges,
                 "out_edges($self, edge_type, src)\n--\n\n"
                 "The committed edges of `edge_type` that leave `src`, as dicts."),
    method_entry("in_edges", in_edges,
                 "in_edges($self, edge_type, dst)\n--\n\n"
                 "The committed edges of `edge_type` that arrive at `dst`, as dicts."),
    method_entry("scan_label", scan_label,
                 "scan_label($self, label)\n--\n\n"
                 "Every committed node with `label`, as dicts."),
    method_entry("scan_edge_type", scan_edge_type,
                 "scan_edge_type($self, edge_type)\n--\n\n"
                 "Every committed edge of `edge_type`, as dicts."),
    method_entry("merge_nodes", merge_nodes,
                 "merge_nodes($self, label, rows)\n--\n\n"
                 "Stage one node upsert with `label` per row (a dict with an \"id\" and the "
                 "properties).\nReturns the number of rows."),
    method_entry("merge_edges", merge_edges,
                 "merge_edges($self, edge_type, rows)\n--\n\n"
                 "Stage one edge upsert per row (a dict with \"src\", \"dst\" and the "
                 "properties).\nReturns the number of rows."),
    method_entry("scan_label_arrow", scan_label_arrow,
                 "scan_label_arrow($self, label)\n--\n\n"
                 "Scan every node under `label` and return the result as a\n"
                 "`pyarrow.Table`. Columns: `id`, `label`, `lsn`,\n"
                 "`schema_version`, then the union of property keys across the\n"
                 "scanned views (missing keys are filled with `None`)."),
    method_entry("load_vault", load_vault, kLoadVaultDoc),
    cypher_method(),
    acypher_method(),
    method_entry("cache_stats", cache_stats,
                 "cache_stats($self)\n--\n\n"
                 "`(hits, misses, inserts, bytes in use)` of this client's table cache."),
    method_entry("namespace_prefix", namespace_prefix,
                 "namespace_prefix($self)\n--\n\n"
                 "The key prefix under which this namespace's objects live in its store."),
    method_entry("store_repr", store_repr,
                 "store_repr($self)\n--\n\n"
                 "The store's location, without credentials, for debugging."),
    {nullptr, nullptr, 0, nullptr},
};

const char kClientDoc[] =
    "Client(uri, cache_bytes=None)\n--\n\n"
    "A handle on one namespace: its object store, its single writer session and its caches.\n"
    "Calls are synchronous; while one waits for storage or for the writer lock it lets other\n"
    "Python threads run.";

PyType_Slot client_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(client_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(client_dealloc)},
    {Py_tp_doc, const_cast<char*>(kClientDoc)},
    {0, nullptr},
};

PyType_Spec client_spec = {
    "korvel.Client",
    static_cast<int>(sizeof(ClientObject)),
    0,
    Py_TPFLAGS_DEFAULT,
    client_slots,
};

PyObject* g_client_type = nullptr;

}  // namespace

// ClientHandle is never defined: a handle is the ClientObject itself under an opaque name.
ClientHandle* enter_client(const MethodSpec& spec, PyObject* self, PyObject* args,
                           PyObject* kwargs, std::vector<PyObject*>& a) {
    return reinterpret_cast<ClientHandle*>(enter(spec, self, args, kwargs, a));
}

void run_on_session(ClientHandle* client, const std::function<void(WriterSession&)>& body) {
    with_session(*reinterpret_cast<ClientObject*>(client)->state,
                 [&](WriterSession& s) { body(s); });
}

bool run_on_session(ClientHandle* client, const InterruptWatch& watch,
                    const std::function<void(WriterSession&)>& body) {
    return with_session_watched(*reinterpret_cast<ClientObject*>(client)->state, watch, [&](WriterSession& s) {
        body(s);
        return true;
    }).has_value();
}

ClientParts client_parts(ClientHandle* client) {
    ClientState& st = *reinterpret_cast<ClientObject*>(client)->state;
    return ClientParts{st.session.get(), &st.writer_mutex, &st.compaction_mutex, st.runtime.get(),
                       st.cache, st.edge_readers, st.requests.get(), st.lane,
                       st.compactions.get()};
}

PyObject* client_type() {
    if (g_client_type == nullptr) {
        Ref type = Ref::steal(PyType_FromSpec(&client_spec));
        // Methods are added before anyone can see the class.
        if (type && install_methods(type.get(), client_methods)) g_client_type = type.release();
        if (g_client_type == nullptr && !PyErr_Occurred()) {
            PyErr_SetString(panic_type(), "failed to create type object for Client");
        }
    }
    return g_client_type;
}

}  // namespace korvel::py
