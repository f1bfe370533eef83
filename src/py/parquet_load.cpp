/*
 * Runs the two bulk Parquet loads of the Python client. Each entry point picks a call spec and a
 * flag and hands over to one shared routine, which binds and converts the arguments, runs the
 * loader on the client's session and turns the outcome into a Python int or an exception. The
 * loader's result comes back through a local optional that the session callback fills, so whether
 * the callback ran has to be tested before the result is read.
 */
#include "py/parquet_load.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "py/client_session.h"
#include "py/frame.h"
#include "py/interrupt.h"
#include "py/methods.h"
#include "py/pyref.h"
#include "storage/parquet_loader/parquet_loader.h"

namespace korvel::py {
namespace {

const MethodSpec kLoadNodes{"Client.load_parquet_nodes", {"label", "path", "commit_every"}, 2};
const MethodSpec kLoadEdges{"Client.load_parquet_edges", {"edge_type", "path", "commit_every"}, 2};

// Both methods: (label or edge type, path, commit_every=0), converted in that order, then the
// loader run with the interpreter lock released; it touches no Python object.
Ref load_common(const MethodSpec& spec, PyObject* self, PyObject* args, PyObject* kwargs,
                bool edges) {
    // Filled in the order of the spec's names; an omitted optional argument is left null, which
    // the test of commit_every below relies on.
    std::vector<PyObject*> a;
    ClientHandle* client = enter_client(spec, self, args, kwargs, a);
    if (client == nullptr) return Ref();
    std::string name, path;
    uint64_t commit_every = 0;
    // The first name is taken from the spec so that an error speaks of label for nodes and of
    // edge_type for edges. The chain stops at the first argument that fails.
    if (!extract_text(a[0], spec.names[0], name) || !extract_text(a[1], "path", path) ||
        (a[2] != nullptr && !extract_count(a[2], "commit_every", commit_every))) {
        return Ref();
    }
    // Empty until the callback has stored a result, since a StorageResult has no neutral value to
    // start from.
    std::optional<StorageResult<uint64_t>> loaded;
    InterruptWatch watch;
    const bool ran = run_on_session(client, watch, [&](WriterSession& s) {
        // Ctrl-C takes back what the load staged since its last commit.
        loaded = edges ? parquet_loader::load_edges(s, name, path, commit_every)
                       : parquet_loader::load_nodes(s, name, path, commit_every);
    });
    // The result is read here only if the callback ran. An interrupt is asked about just for a
    // load that did not succeed: one that finished returns its count even if Ctrl-C came late.
    if ((!ran || !*loaded) && watch.raise_if_interrupted()) return Ref();
    if (!*loaded) return raise(storage_failure(loaded->error()));
    // The first star opens the optional, the second the StorageResult inside it.
    return int_u64(**loaded);
}

PyObject* load_parquet_nodes(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&] { return load_common(kLoadNodes, self, args, kwargs, false); });
}

PyObject* load_parquet_edges(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&] { return load_common(kLoadEdges, self, args, kwargs, true); });
}

}  // namespace

PyMethodDef load_parquet_nodes_method() {
    // Python reads the docstring's part before the "--" line as the method's signature, so it has
    // to agree with the names and the required count in kLoadNodes.
    return method_entry(
        "load_parquet_nodes", load_parquet_nodes,
        "load_parquet_nodes($self, label, path, commit_every=0)\n--\n\n"
        "Bulk-load nodes from a Parquet file.\n\n"
        "The required column `node_id` holds each node's UUID as 16 raw bytes; every other\n"
        "column becomes a property. Every `commit_every` rows make one durability boundary;\n"
        "`0` leaves everything pending until `commit()`. Returns the number of rows loaded.");
}

PyMethodDef load_parquet_edges_method() {
    return method_entry(
        "load_parquet_edges", load_parquet_edges,
        "load_parquet_edges($self, edge_type, path, commit_every=0)\n--\n\n"
        "Bulk-load edges from a Parquet file.\n\n"
        "The required columns `src` and `dst` hold the endpoint UUIDs as 16 raw bytes; every\n"
        "other column becomes a property. Endpoint nodes must already exist: load the node\n"
        "files first. `commit_every` works as for `load_parquet_nodes`. Returns the number of\n"
        "edges loaded.");
}

}  // namespace korvel::py
