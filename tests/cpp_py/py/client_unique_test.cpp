// The direct node writes of a Client under unique constraints, as Python code sees them: a
// violation is a ValueError, a failure to read what the check needs is the storage RuntimeError.
// The namespace is prepared in C++ (Python cannot declare constraints yet) and then opened by a
// Client.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "py/classes.h"
#include "py/pyref.h"
#include "py_test_util.h"
#include "storage/ingest/schema_edits.h"
#include "storage/ingest/writer_session.h"
#include "storage/store/store_uri.h"

namespace korvel::py {
namespace {

// A namespace in a temporary directory, removed with it.
struct TempNamespace {
    std::string dir, uri;
    ~TempNamespace() {
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
};

// A file namespace with Person.email unique and, when asked, a node table listed in the
// manifest (which this build cannot read). The URI stays empty on failure.
void prepare_namespace(TempNamespace& out, bool with_node_table) {
    std::string dir = (std::filesystem::temp_directory_path() / "korvel-client-unique-XXXXXX");
    if (mkdtemp(dir.data()) == nullptr) return;
    out.dir = dir;
    std::string uri = "file://" + dir + "?ns=acme";
    auto opened = store_uri::open_store(uri);
    if (!opened) return;
    NamespaceStore ns{opened->store, NamespacePaths(opened->prefix, opened->namespace_name)};
    auto session = WriterSession::open(ns);
    if (!session) return;
    auto installed = (*session)->install_prepared_compaction(
        [&](const LoadedManifest& cur, const uuid::Bytes& w) -> StorageResult<LoadedManifest> {
            Manifest next = cur.manifest;
            next.version += 1;
            KORVEL_TRY(schema_edit::declare_property(next.schema, "Person", "email",
                                                     DataType::of(DataType::Kind::Utf8), false,
                                                     true));
            if (with_node_table) {
                SstDescriptor table;
                table.kind = SstKind::Nodes;
                table.scope = "Person";
                table.path = "sst/level0/t1.parquet";
                table.row_count = 1;
                table.kind_specific.value = NodesStats{0};
                table.max_key.bytes.fill(0xff);
                next.ssts.push_back(table);
            }
            return manifest::commit(ns, WriterIdentity{w, cur.manifest.epoch}, cur, next);
        });
    if (installed) out.uri = uri;
}

// Runs `code` with the Client class bound to `Client` and the namespace URI to `uri`.
void check(bool with_node_table, const std::string& code) {
    TempNamespace ns;
    prepare_namespace(ns, with_node_table);
    const std::string& uri = ns.uri;
    ASSERT_FALSE(uri.empty()) << "the namespace could not be prepared";
    Ref globals = Ref::steal(PyDict_New());
    ASSERT_TRUE(globals);
    ASSERT_EQ(PyDict_SetItemString(globals.get(), "Client", client_type()), 0) << error_text();
    ASSERT_EQ(PyDict_SetItemString(globals.get(), "uri", str(uri).get()), 0);
    Ref builtins = import("builtins");
    Ref ran = call_method(builtins.get(), "exec", {str(code).get(), globals.get()});
    EXPECT_TRUE(ran) << error_text() << "\nin:\n" << code;
}

TEST(ClientUnique, AViolationIsAValueError) {
    check(false, R"py(
c = Client(uri)
c.upsert_node("Person", "00000000-0000-0000-0000-000000000001", {"email": "ann@x"})
try:
    c.upsert_node("Person", "00000000-0000-0000-0000-000000000002", {"email": "ann@x"})
    raise AssertionError("no error")
except ValueError as e:
    assert str(e) == 'Person.email = Str("ann@x") already exists (unique constraint)', str(e)
)py");
}

TEST(ClientUnique, AFailedReadIsAStorageRuntimeError) {
    check(true, R"py(
c = Client(uri)
try:
    c.upsert_node("Person", "00000000-0000-0000-0000-000000000002", {"email": "ann@x"})
    raise AssertionError("no error")
except RuntimeError as e:
    assert str(e).startswith("korvel storage error: "), str(e)
    assert "cannot read node table" in str(e), str(e)
# Nothing was staged: a label without constraints still writes.
c.upsert_node("Robot", "00000000-0000-0000-0000-000000000003", {"email": "ann@x"})
)py");
}

}  // namespace
}  // namespace korvel::py
