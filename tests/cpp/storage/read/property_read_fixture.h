// A writer session over a namespace whose schema declares indexed and unique properties, so
// flushes write equality and unique side-cars beside the node tables.
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include "storage/ingest/schema_edits.h"
#include "storage/ingest/session_fixture.h"
#include "storage/read/snapshot.h"

namespace korvel::testing {

inline void upsert(WriterSession& s, uint64_t n, std::vector<std::string> labels, PropertyMap props) {
    auto r = s.upsert_node(node_n(n), labels, std::move(props));
    ASSERT_TRUE(r.ok()) << r.error().message();
}

// Commits, through the session `first` opened on `ns`, one manifest whose schema `declare`
// extended; later sessions see the declarations.
inline void commit_schema(const std::unique_ptr<WriterSession>& first, const NamespaceStore& ns,
                          const std::function<void(Schema&)>& declare) {
    ASSERT_NE(first, nullptr);
    const LoadedManifest& cur = first->manifest_state();
    Manifest next = cur.manifest;
    next.version += 1;
    declare(next.schema);
    ASSERT_TRUE(manifest::commit(ns, first->identity(), cur, next).ok());
}

class PropertyReadTest : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        commit_schema(open_session(), ns, [](Schema& schema) {
            const auto utf8 = DataType::of(DataType::Kind::Utf8);
            ASSERT_TRUE(schema_edit::declare_property(schema, "A", "name", utf8, true, false).ok());
            ASSERT_TRUE(schema_edit::declare_property(schema, "A", "code", utf8, false, true).ok());
            ASSERT_TRUE(schema_edit::declare_property(schema, "A", "flag", DataType::of(DataType::Kind::Bool), true, false).ok());
            ASSERT_TRUE(schema_edit::declare_property(schema, "B", "name", utf8, true, false).ok());
        });
    }

    StorageResult<LoadedManifest> flush(WriterSession& s) { return flush_session(s, ns); }

    // Removes every property side-car object (paged companions and whole objects).
    void delete_sidecars() {
        for (const auto& key : keys("acme/sst")) {
            if (key.find(".idx_") == std::string::npos && key.find(".eqidx_") == std::string::npos) continue;
            ASSERT_TRUE(inner->remove(key).ok());
        }
    }
    // Removes only the paged companions, so the whole-object side-cars answer.
    void delete_companions() {
        for (const auto& key : keys("acme/sst")) {
            if ((key.find(".idx_") != std::string::npos || key.find(".eqidx_") != std::string::npos) &&
                key.ends_with(".pidx")) {
                ASSERT_TRUE(inner->remove(key).ok());
            }
        }
    }

    static std::vector<NodeId> ids_of(const std::vector<NodeRecord>& nodes) {
        std::vector<NodeId> out;
        for (const auto& n : nodes) out.push_back(n.id);
        return out;
    }
};

}  // namespace korvel::testing
