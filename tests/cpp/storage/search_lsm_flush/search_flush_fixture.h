// A writer session over a namespace whose label Doc carries a text index "docs" (title, body;
// filter property tag) and a vector index "emb" (vec, dimension 3), flushed with the
// search-index flush; and the means to read back what each index holds.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "../ingest/session_fixture.h"
#include "../search_lsm/search_lsm_fixtures.h"
#include "../spool/scoped_env.h"
#include "storage/search_lsm/barrier_encoder.h"
#include "storage/search_lsm/validate_manifest.h"
#include "storage/search_lsm_flush/delta_builds.h"
#include "storage/search_lsm_flush/flush_search.h"
#include "storage/search_lsm_flush/resolve_catalog.h"
#include "storage/sst/search_delta/version_table.h"
#include "storage/sst/text/v4/segment_reader.h"
#include "storage/sst/vector/v6/v6_open.h"
#include "storage/store/byte_source.h"

namespace korvel::testing {

// Drives a writer session through schema, writes and flushes, then reads the search segments back
// from the store. A test calls create_indexes, upserts, commits and flushes; flush passes the
// session's frozen memtable to flush_memtable, which returns the committed manifest. From that
// manifest, state_of and descriptor find an index's state and tables, and versions and newest
// decode the records. Flushes write through `ns` while the read-back goes through `plain`.
class SearchFlushTest : public SessionTest {
protected:
    // Passed to each flush as it stands at that moment, so a test that wants other hooks must set
    // them before it calls flush.
    search_lsm_flush::SearchLsmFlushHooks hooks;

    StorageResult<LoadedManifest> flush(WriterSession& s) {
        // The session supplies the current manifest and the frozen memtable. The id argument is
        // ignored, and only the committed manifest is handed back for the session to take over.
        return s.flush([&](const LoadedManifest& cur, const uuid::Bytes&, const Memtable& frozen)
                           -> StorageResult<LoadedManifest> {
            auto out = KORVEL_TRY(flush::flush_memtable(ns, s.identity(), cur, frozen, hooks));
            return std::move(out.committed);
        });
    }
    void flush_ok(WriterSession& s) {
        auto r = flush(s);
        ASSERT_TRUE(r.ok()) << r.error().message();
    }

    // Declares Doc (tag: indexed Utf8, a native filter) and the indexes asked for.
    static void create_indexes(WriterSession& s, bool text, bool vector) {
        Manifest next = s.manifest_state().manifest;
        next.version += 1;
        next.writer_id = s.identity().writer_id;
        next.created_at = Timestamp::now();
        LabelDef doc;
        doc.name = "Doc";
        // Only tag is declared. The properties title, body and vec are named by the indexes but
        // have no declaration on the label.
        doc.properties = {search_lsm_test::prop("tag", DataTypeKind::Utf8, true, false)};
        next.schema.labels.insert_or_assign("Doc", doc);
        if (text) next.text_indexes.push_back(TextIndexDescriptor{"docs", "Doc", {"body", "title"}});
        if (vector) next.vector_indexes.push_back(search_lsm_test::cosine_vector_index("emb", "Doc", "vec", 3));
        auto r = s.commit_schema_change(next, WriterSession::SchemaChange::Create);
        ASSERT_TRUE(r.ok()) << r.error().message();
    }

    static void upsert(WriterSession& s, uint64_t n, std::vector<std::string> labels, PropertyMap props) {
        auto r = s.upsert_node(node_n(n), labels, std::move(props));
        ASSERT_TRUE(r.ok()) << r.error().message();
    }

    // Returns the first state of that kind, which is enough with one index per kind. The pointer
    // leads into the manifest passed in, so that manifest must outlive it; null means the index
    // has no state yet.
    static const SearchLsmState* state_of(const Manifest& m, SearchIndexKind kind) {
        for (const auto& s : m.search_lsm)
            if (s.kind == kind) return &s;
        return nullptr;
    }
    // Null means the manifest no longer lists the table, which is how the tests see that a barrier
    // was retired.
    static const SstDescriptor* descriptor(const Manifest& m, const uuid::Bytes& id) {
        for (const auto& d : m.ssts)
            if (d.id == id) return &d;
        return nullptr;
    }

    std::shared_ptr<const ByteSource> object(const SstDescriptor& d) {
        auto got = plain.store->get(search_lsm_flush::join_relative(plain.paths, d.path));
        EXPECT_TRUE(got.ok()) << d.path;
        // After a failed read the source is empty, so the test has its failure recorded and the
        // caller still gets a usable pointer.
        return std::make_shared<BytesSource>(SharedBytes(got.ok() ? std::string(got->bytes) : std::string()));
    }

    // The version records of one segment, through its format's reader.
    std::vector<search_delta::SearchVersionRecord> versions(const Manifest& m, const SearchLsmState& st,
                                                            const SearchSegmentRef& seg) {
        std::vector<search_delta::SearchVersionRecord> out;
        const SstDescriptor* d = descriptor(m, seg.sst_id);
        EXPECT_NE(d, nullptr);
        // The function returns a value, so a fatal assertion cannot be used; each failed step is
        // recorded and ends the read with no records.
        if (!d) return out;
        auto source = object(*d);
        std::optional<search_delta::SearchVersionTable> table;
        if (st.kind == SearchIndexKind::Text) {
            auto reader = text_v4::TextV4SegmentReader::open(source, st, seg);
            EXPECT_TRUE(reader.ok()) << reader.error().message();
            if (!reader) return out;
            // The text reader only tells where the version table lies, through its footer, so the
            // table is opened separately. The vector branch receives a table that is already open.
            auto t = search_delta::SearchVersionTable::open(source, (*reader)->footer().binding.version_table);
            EXPECT_TRUE(t.ok());
            if (!t) return out;
            table.emplace(std::move(*t));
        } else {
            auto opened = vector::v6::open_for_reads(source, st, seg, m.vector_indexes.at(0));
            EXPECT_TRUE(opened.ok()) << opened.error().message();
            if (!opened) return out;
            table.emplace(opened->segment->versions);
        }
        for (uint64_t p = 0; p < table->ref().page_count; ++p) {
            auto page = table->read_page(p);
            EXPECT_TRUE(page.ok());
            if (page) out.insert(out.end(), page->begin(), page->end());
        }
        return out;
    }

    // The newest version of each node over all of an index's segments.
    std::map<NodeId, search_delta::SearchVersionRecord> newest(const Manifest& m, SearchIndexKind kind) {
        std::map<NodeId, search_delta::SearchVersionRecord> out;
        const SearchLsmState* st = state_of(m, kind);
        if (!st) return out;
        for (const auto& seg : st->segments) {
            for (const auto& r : versions(m, *st, seg)) {
                auto [at, fresh] = out.emplace(r.node_id, r);
                // A later segment wins on a higher or equal LSN: a node at LSN 5 in one segment
                // and 9 in the next ends with the record at 9. Suppress records are kept too, so
                // callers that want live nodes must filter.
                if (!fresh && at->second.lsn <= r.lsn) at->second = r;
            }
        }
        return out;
    }

    // An empty string means valid; otherwise the error text appears in the failed comparison.
    static std::string validation(const Manifest& m) {
        auto v = search_lsm::validate_manifest(m);
        return v ? std::string() : v.error().display();
    }
};

}  // namespace korvel::testing
