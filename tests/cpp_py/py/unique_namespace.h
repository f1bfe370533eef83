// A file namespace with Person.email declared unique, prepared in C++ because Python cannot
// declare constraints yet, and a runner for Python code against it.
#pragma once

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
inline void prepare_namespace(TempNamespace& out, bool with_node_table) {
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
inline void check(bool with_node_table, const std::string& code) {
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

}  // namespace korvel::py
