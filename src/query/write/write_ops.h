// The write operators of one statement and the pieces they share. Every function runs on the
// statement's thread while the caller holds the writer session; writes go to the session's open
// batch and nothing here commits or withdraws them: a failed statement's batch is discarded by
// the caller.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "query/exec/walker/exec_context.h"
#include "query/exec/walker/frame.h"
#include "query/exec/writer/node_matching.h"
#include "storage/ingest/writer_session.h"

namespace korvel::writer {

using walker::Rows;
using walker::RowsResult;
using SetItems = std::vector<plan::PlanSetItem>;
using Pattern = std::vector<plan::CreateItem>;
using Labels = std::vector<std::string>;

// ---- Shared by every operator (staging.cpp).

// Timeout once the statement's deadline has passed.
ExecResult<void> check_deadline();
// A list holding just `row`.
Rows one_row(Row row);
// ExecError::Runtime with the message.
ExecError runtime(std::string message);
ExecError constraint(std::string message);
// A storage failure as the statement reports it (a passed deadline is a Timeout).
ExecError storage(StorageError e);

// The statement's view of the graph: committed state plus the open batch. Bound to the unique
// index when reads bind what the statement writes or a tombstone is staged, so unique lookups
// through it see the batch's claims.
Snapshot read_view(const WriterSession& session, bool write_read_overlap);

// Stages a complete node or edge write (schema version 1) and returns its LSN. A map the record
// cannot hold fails as a runtime error before any LSN is taken.
ExecResult<uint64_t> stage_node_write(WriterSession& session, const Labels& labels,
                                      const NodeId& id, PropertyMap stored);
// The record encoding refuses what it could not read back (non-finite vector elements, invalid
// text, nesting beyond the reader): refused as the statement's error, before an LSN is taken.
ExecResult<void> check_record_map(const PropertyMap& stored);
// Node writes of one label set staged together, each as stage_node_write would stage it, in
// order (LSNs ascending). The maps must have passed check_record_map and every check that reads
// the open batch must not depend on the writes before them: nothing reads it between them.
ExecResult<void> stage_node_writes(WriterSession& session, const Labels& labels,
                                   std::vector<WriterSession::NodeUpsert> writes);
ExecResult<uint64_t> stage_edge_write(WriterSession& session, const std::string& edge_type,
                                      const NodeId& src, const NodeId& dst, PropertyMap stored);
ExecResult<void> stage_node_tombstone(WriterSession& session, const NodeId& id);
ExecResult<void> stage_edge_tombstone(WriterSession& session, const std::string& edge_type,
                                      const NodeId& src, const NodeId& dst);

// The stored form of an entity's property map ("property `k` cannot round-trip: ...").
ExecResult<PropertyMap> check_round_trip(const RuntimeMap& properties);
RuntimeMap runtime_properties(const PropertyMap& stored);
// Refreshes the row's binding of `variable` from the open batch, or from the committed record
// when the binding is a projected node; a staged tombstone is "SET target `v` was deleted
// earlier in this transaction".
ExecResult<void> check_not_deleted(Row& row, const std::string& variable,
                                   const WriterSession& session);
// Replaces every binding of the row holding the same node / relationship.
void refresh_node(Row& row, const NodeValue& node);
void refresh_relationship(Row& row, const RelValue& rel);
// "None" or "Some(<debug>)" of the row's binding.
std::string binding_debug(const Row& row, const std::string& variable);
// Every label name of `labels` once, ascending.
Labels label_set(const Labels& labels);
// The owner answers of the session's unique index, as the candidate lookup asks them.
UniqueOwnerFn unique_owners(WriterSession& session);

// ---- Constraint checks (constraints.cpp). Keys: absent means every key.
using Keys = std::optional<std::vector<std::string>>;
ExecResult<std::optional<NodeId>> find_unique_holder(WriterSession& session,
                                                     const std::string& label,
                                                     const std::string& property,
                                                     const Value& value,
                                                     const std::optional<NodeId>& excluded);
ExecResult<void> check_unique_on_set(WriterSession& session, const Labels& labels,
                                     const std::string& property, const Value& value,
                                     const NodeId& node);
ExecResult<void> check_composite_unique(WriterSession& session, const Labels& labels,
                                        const Keys& keys, const PropertyMap& map,
                                        const std::optional<NodeId>& excluded);
ExecResult<void> check_not_null(const WriterSession& session, const Labels& labels,
                                const PropertyMap& map);
std::optional<std::string> not_null_declaring_label(const WriterSession& session,
                                                    const Labels& labels,
                                                    const std::string& property);
ExecResult<void> check_vector_index_value(const WriterSession& session, const Labels& labels,
                                          PropertyMap& map, const Keys& keys);

// ---- Per-row operators.
ExecResult<Row> set(const SetItems& items, WriterSession& session, const Params& params, Row row);
// As set, for a row whose bindings of the items' targets are known to hold each target's
// latest staged or committed state (whole, not a projection) and that no write of this statement
// deleted: the items do not read the open batch again to refresh them.
ExecResult<Row> set_current(const SetItems& items, WriterSession& session, const Params& params, Row row);
ExecResult<Row> set_item(Row row, const plan::PlanSetItem& item, WriterSession& session,
                         const Params& params);
ExecResult<Row> create(const Pattern& elements, Row row, WriterSession& session,
                       const Params& params);
// CREATE of one node pattern for each element of a leading UNWIND list, whose rows the caller
// drops: the nodes are staged in chunks through the session's bulk staging, with the same
// checks, LSN order, identifiers and errors as one create() per element. False (nothing done)
// when the pattern or the schema needs the row path: more than one element, a bound variable,
// or a unique constraint on its labels (whose checks read the writes staged before).
ExecResult<bool> create_unwound_nodes(const Pattern& elements, const std::string& variable,
                                      const RuntimeList& list, WriterSession& session,
                                      const Params& params);
ExecResult<NodeId> resolve_endpoint(const Row& row, const std::string& variable);
// A relationship pattern's properties against the row (spread, then the listed pairs); a key
// `_id` fails with `id_refusal`.
ExecResult<walker::PatternProperties> relationship_properties(const plan::CreateRelationship& el,
                                                              const Row& row, const Params& params,
                                                              const char* id_refusal);
ExecResult<void> delete_row(const std::vector<cypher::Expr>& exprs, const Row& row,
                            WriterSession& session, const Params& params, bool detach);
ExecResult<Row> remove(const std::vector<plan::PlanRemoveItem>& items, Row row,
                       WriterSession& session);

using walker::KnownNodes;
// find_matching_nodes over the statement's view, with the session's unique index.
ExecResult<std::vector<RuntimeValue>> match_nodes(const Labels& labels,
                                                  const walker::PatternProperties& props,
                                                  const KnownNodes* known, WriterSession& session);

// ---- MERGE (merge.cpp) and its batch preparations (merge_batch.cpp).
using RelKey = std::tuple<std::string, NodeId, NodeId>;
struct SingleNodeHint {
    const walker::PatternProperties* props;
    KnownNodes* nodes;
};
struct RelationshipHint {
    const RelKey* key;
    std::map<RelKey, std::optional<RuntimeValue>>* rels;
};
RowsResult merge_with_actions(const Pattern& pattern, const SetItems& on_match,
                              const SetItems& on_create, Row row,
                              const std::optional<SingleNodeHint>& node_hint,
                              const std::optional<RelationshipHint>& rel_hint,
                              WriterSession& session, const Params& params);

struct SingleNodeMergeBatch {
    std::vector<walker::PatternProperties> row_props;
    KnownNodes nodes;
};
struct RelationshipMergeBatch {
    std::vector<RelKey> row_keys;
    std::map<RelKey, std::optional<RuntimeValue>> rels;
};
ExecResult<std::optional<SingleNodeMergeBatch>> prepare_single_node_merge_batch(
    const Pattern& pattern, const Rows& rows, WriterSession& session, const Params& params);
ExecResult<std::optional<RelationshipMergeBatch>> prepare_bound_relationship_merge_batch(
    const Pattern& pattern, const Rows& rows, WriterSession& session);

// ---- Correlated bulk paths (correlated.cpp): true when the statement was handled whole.
size_t correlated_write_chunk_rows();
// As correlated_write_chunk_rows, from the setting's text (absent: unset).
size_t parse_chunk_rows(const std::optional<std::string>& text);
ExecResult<bool> set_correlated(const SetItems& items, const plan::LogicalPlan& input,
                                WriterSession& session, const Params& params);
ExecResult<bool> merge_batch_correlated(const Pattern& pattern, const SetItems& on_match,
                                        const SetItems& on_create, const SetItems& trailing,
                                        const plan::LogicalPlan& input, WriterSession& session,
                                        const Params& params);
// The live nodes of the label whose unique property equals `value` under =, ascending by id:
// the owner of each key form = equates, through the session's unique index, else a scan.
ExecResult<std::vector<NodeRecord>> lookup_by_unique_property(
    const std::string& label, const std::string& property, WriterSession& session,
    const Snapshot& view, const RuntimeValue& value, const cypher::Expr& value_expr,
    bool transactional);

// ---- FOREACH (foreach.cpp): bodies hold write operators only; any other is refused.
RowsResult execute_operator(const plan::LogicalPlan& op, const Row& row, WriterSession& session,
                            const Params& params, bool collect_rows);
ExecResult<void> foreach(const std::string& variable, const cypher::Expr& list,
                         const plan::LogicalPlan& body, const Row& row, WriterSession& session,
                         const Params& params);

}  // namespace korvel::writer
