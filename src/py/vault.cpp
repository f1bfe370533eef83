/*
 * Binds and converts the arguments of the vault load, runs it on the client's session and returns
 * its counters as a dict. Converted values go into one options struct, whose own defaults stand
 * for omitted arguments. The load's result or error comes back through an optional filled by the
 * session callback, and it is then turned into the dict or into a RuntimeError whose prefix
 * depends on the stage that failed.
 */
#include "py/vault.h"

#include <optional>
#include <string>
#include <vector>

#include "markdown/vault_load.h"
#include "py/client_session.h"
#include "py/frame.h"
#include "py/interrupt.h"
#include "py/pyref.h"

namespace korvel::py {
namespace {

// The order of the names fixes the indexes a[0] to a[5] used in load_vault; the 1 says that path
// alone is required.
const MethodSpec kLoadVault{
    "Client.load_vault", {"path", "label", "edge_type", "commit_every", "prune", "placeholders"}, 1};

// A bool, or NumPy's boolean scalar, which is a bool in all but its type.
bool extract_flag(PyObject* o, const char* arg, bool& out) {
    if (PyBool_Check(o)) {
        out = o == Py_True;
        return true;
    }
    // NumPy's scalar is recognised by module and type name, so the binding does not need to import
    // NumPy. A lookup that fails is cleared and ends in the ordinary TypeError below.
    Ref module = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__module__"));
    if (!module) PyErr_Clear();
    std::string module_name;
    if (module && PyUnicode_Check(module.get()) && !utf8(module.get(), module_name)) PyErr_Clear();
    const std::string name = type_name(o);
    // The scalar type is called bool_ in older NumPy releases and bool in newer ones.
    if (module_name == "numpy" && (name == "bool_" || name == "bool")) {
        // The truth test runs the object's own code and may raise, in which case -1 is passed on
        // with its exception in place.
        int truth = PyObject_IsTrue(o);
        if (truth < 0) return false;
        out = truth == 1;
        return true;
    }
    // Integers end up here too: prune=1 gives "argument 'prune': 'int' object cannot be converted
    // to 'PyBool'".
    fail(PyExc_TypeError, std::string("argument '") + arg + "': '" + name +
                              "' object cannot be converted to 'PyBool'");
    return false;
}

// The dict keeps the order in which report_entries lists the counters.
Ref report_dict(const markdown::VaultLoadReport& report) {
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return dict;
    for (const auto& [name, value] : markdown::report_entries(report)) {
        Ref v = int_u64(value);
        // PyDict_SetItemString adds its own reference, so v stays ours and is dropped at the end
        // of each turn.
        if (!v || PyDict_SetItemString(dict.get(), name, v.get()) < 0) return Ref();
    }
    return dict;
}

}  // namespace

// The defaults in this signature are text for the reader; the ones in force come from
// VaultLoadOptions, so the two have to be changed together.
const char kLoadVaultDoc[] =
    "load_vault($self, path, label=\"Note\", edge_type=\"LINKS_TO\", commit_every=1000, "
    "prune=False, placeholders=False)\n--\n\n"
    "Load a Markdown vault as a graph: one `label` node per note (YAML front matter as\n"
    "properties, plus `title`, `path`, `body`, `key`, `content_hash` and `tags`), `edge_type`\n"
    "edges for wikilinks and Markdown links, EMBEDS edges for embeds, shared Tag nodes with\n"
    "TAGGED and SUBTAG_OF edges, and aliases as link targets. `placeholders=True` gives\n"
    "unresolved targets a stub note with `placeholder: true`; `prune=True` tombstones what\n"
    "the vault no longer holds, otherwise the load only adds. Commits every `commit_every`\n"
    "writes and once at the end, so the load is durable when it returns. Returns a dict of\n"
    "the counters notes_loaded, links_resolved, links_dangling, embeds_resolved,\n"
    "embeds_dangling, name_collisions, aliases_registered, notes_pruned, links_pruned,\n"
    "embeds_pruned, placeholders_created, tags_loaded, tag_links, tags_pruned,\n"
    "tag_links_pruned, subtag_edges, subtag_edges_pruned and commit_batches.";

PyObject* load_vault(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> Ref {
        std::vector<PyObject*> a;
        ClientHandle* client = enter_client(kLoadVault, self, args, kwargs, a);
        if (client == nullptr) return Ref();
        std::string path;
        markdown::VaultLoadOptions options;
        // Omitted arguments keep their defaults; None is refused like any other wrong kind.
        if (!extract_text(a[0], "path", path)) return Ref();
        // The arguments are converted in signature order, so when several are wrong the error
        // names the first of them.
        if (a[1] != nullptr && !extract_text(a[1], "label", options.label)) return Ref();
        if (a[2] != nullptr && !extract_text(a[2], "edge_type", options.edge_type)) return Ref();
        if (a[3] != nullptr && !extract_count(a[3], "commit_every", options.commit_every)) return Ref();
        if (a[4] != nullptr && !extract_flag(a[4], "prune", options.prune)) return Ref();
        if (a[5] != nullptr && !extract_flag(a[5], "placeholders", options.placeholders)) return Ref();

        std::optional<Result<markdown::VaultLoadReport, markdown::VaultLoadError>> result;
        InterruptWatch watch;
        const bool ran = run_on_session(client, watch, [&](WriterSession& session) {
            // A cut load takes back what it staged, as a failed one does.
            result.emplace(markdown::load_vault(session, path, options));
        });
        // Reads the result only if the callback ran, and looks for an interrupt only when the load
        // did not succeed, so a finished load still returns its counters.
        if ((!ran || !*result) && watch.raise_if_interrupted()) return Ref();
        if (!*result) {
            const markdown::VaultLoadError& e = result->error();
            // An error from the last commit is worded as a storage error, while the other stages
            // are worded as a failed vault load.
            const char* prefix = e.stage == markdown::VaultLoadError::Stage::FinalCommit
                                     ? "korvel storage error: "
                                     : "vault load failed: ";
            return raise(Pending{PyExc_RuntimeError, prefix + e.text});
        }
        return report_dict(**result);
    });
}

}  // namespace korvel::py
