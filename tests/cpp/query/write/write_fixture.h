// Write-executor tests: Cypher text parsed, lowered and optimized as the request driver does, run
// by execute_write on a memory:// writer session, then committed on success and discarded on
// failure. The committed graph is read back as a canonical text.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "query/cost/statistics_view.h"
#include "query/exec/walker/walker_fixture.h"
#include "query/optimize/pipeline.h"
#include "query/plan/plan_test_util.h"
#include "query/write/execute_write.h"
#include "storage/ingest/schema_edits.h"

namespace korvel::writer::testing {

using walker::testing::show;

// Gives write tests a way to prepare a schema, run a statement and read back what was committed.
// The schema helpers all go through edit_manifest, which commits a changed copy of the manifest.
// Statements go from plan_of to execute_write in exec, which then commits or discards the batch,
// so no statement's changes stay pending for the next. Since plan_of reads the current manifest,
// schema edits must come before the statement that is meant to be planned with them.
class WriteTest : public walker::testing::WalkerTest {
protected:
    // Changes the schema and vector indexes of the committed manifest.
    void edit_manifest(const std::function<StorageResult<void>(Manifest&)>& edit) {
        auto installed = session->install_prepared_compaction(
            [&](const LoadedManifest& cur, const uuid::Bytes& w) -> StorageResult<LoadedManifest> {
                // The edit works on a copy, because cur is also handed to manifest::commit as the
                // state being replaced. The version goes up by one while the epoch stays that of
                // cur.
                Manifest next = cur.manifest;
                next.version += 1;
                // An error from the edit leaves the callback here, before the commit, and is
                // reported by the assertion below.
                KORVEL_TRY(edit(next));
                return manifest::commit(*ns, WriterIdentity{w, cur.manifest.epoch}, cur, next);
            });
        ASSERT_TRUE(installed.ok()) << installed.error().message();
    }
    // The property type is fixed to Utf8. Take care with the flags: unique comes before indexed
    // here, but declare_property takes indexed first, and swapping two bools compiles silently.
    void declare(const std::string& label, const std::string& property, bool unique,
                 bool indexed = false, bool nullable = true) {
        edit_manifest([&](Manifest& m) -> StorageResult<void> {
            KORVEL_TRY(schema_edit::declare_property(m.schema, label, property,
                                                     DataType::of(DataType::Kind::Utf8), indexed, unique));
            // Nullability is not among the arguments of declare_property, so it is set afterwards
            // on the entry found by name.
            for (auto& p : m.schema.labels[label].properties) {
                if (p.name == property) p.nullable = nullable;
            }
            return {};
        });
    }
    void composite(const std::string& label, std::vector<std::string> properties) {
        edit_manifest([&](Manifest& m) -> StorageResult<void> {
            // The constraint name comes from the label alone: label "P" gives "c_P", and a second
            // call for "P" would reuse that name.
            m.schema.constraints.push_back(Constraint{"c_" + label, label, properties, {}});
            return {};
        });
    }
    // The index name is fixed to "vi", so two calls in one test would add two descriptors with the
    // same name. A descriptor that make rejects fails the test through edit_manifest.
    void vector_index(const std::string& label, const std::string& property, uint32_t dim) {
        edit_manifest([&](Manifest& m) -> StorageResult<void> {
            auto d = VectorIndexDescriptor::make("vi", label, property, dim, Metric::Cosine, 16, 32,
                                                 1.2f, Quantization::None);
            if (!d) return err(StorageError(std::move(d).error()));
            m.vector_indexes.push_back(std::move(d).value());
            return {};
        });
    }

    // The statement's plan as the driver builds it.
    std::optional<plan::LogicalPlan> plan_of(const std::string& text) {
        auto lowered = plan::testing::lower_text(text);
        EXPECT_TRUE(lowered.plan) << text << ": " << lowered.text() << lowered.parse_error;
        if (!lowered.plan) return std::nullopt;
        // Built anew for each statement, so the optimizer sees the manifest as left by earlier
        // commits and schema edits.
        const auto view = statistics::build_view(session->manifest_state().manifest);
        return optimize::optimize_plan(std::move(*lowered.plan), view);
    }

    // Runs the statement; commits its batch on success and discards it on failure.
    walker::RowsResult exec(const std::string& text, const Params& params = {}) {
        auto p = plan_of(text);
        if (!p) return err(walker::runtime_error("no plan"));
        // Unlike the driver's route, ctx.slots is not filled from resolve_slots here.
        walker::ExecContext ctx = walker::ExecContext::for_plan(*p);
        auto rows = execute_write(*p, *session, params, ctx);
        if (rows.ok()) {
            auto c = session->commit_batch();
            // The streamed message is evaluated just when the check fails, so error() is not
            // called on a successful commit.
            EXPECT_TRUE(c.ok()) << c.error().message();
        } else {
            EXPECT_TRUE(session->discard_pending().ok());
        }
        return rows;
    }
    std::string write(const std::string& text, const Params& params = {}) {
        return show(exec(text, params));
    }

    // Every live node and relationship: nodes as "Labels{props}", relationships as
    // "(src props)-[type{props}]->(dst props)", sorted.
    std::string graph() {
        // Nodes and relationships are read from this one snapshot, so end nodes and relationships
        // belong to the same state.
        const Snapshot snap = session->snapshot();
        auto nodes = snap.scan_all_nodes();
        EXPECT_TRUE(nodes.ok());
        if (!nodes.ok()) return "<read error>";
        // Maps a node's id to its printed text, so relationships can name their ends without
        // showing ids, which the expected texts could not predict.
        std::map<NodeId, std::string> name;
        std::vector<std::string> lines;
        for (const auto& n : *nodes) {
            std::string text;
            for (const auto& l : n.labels) text += ":" + l;
            std::string props;
            append_debug(props, n.properties);
            name[n.id] = text + props;
            lines.push_back(text + props);
        }
        // Sorting removes any dependence on scan order. Duplicates are kept, so two equal nodes
        // give two equal lines.
        std::sort(lines.begin(), lines.end());
        std::vector<std::string> rels;
        for (const auto& type : session->edge_type_names()) {
            auto edges = snap.scan_edges_with_properties(type);
            EXPECT_TRUE(edges.ok());
            if (!edges.ok()) return "<read error>";
            for (const auto& e : *edges) {
                std::string props;
                append_debug(props, e.properties);
                // An end node that the scan did not return prints as empty parentheses, since
                // operator[] on the map yields an empty string.
                rels.push_back("(" + name[e.src] + ")-[" + type + props + "]->(" + name[e.dst] + ")");
            }
        }
        std::sort(rels.begin(), rels.end());
        std::string out;
        for (const auto& l : lines) out += l + "\n";
        for (const auto& r : rels) out += r + "\n";
        return out;
    }
    size_t node_count() {
        auto nodes = session->snapshot().scan_all_nodes();
        // A failed read gives SIZE_MAX, which no expected count would match, instead of passing
        // for an empty graph.
        return nodes.ok() ? nodes->size() : SIZE_MAX;
    }
};

}  // namespace korvel::writer::testing
