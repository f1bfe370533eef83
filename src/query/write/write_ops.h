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
#include <unordered_map>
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

// A name a write operator binds or reads, with its slot in the table the statement's rows share.
// The planner gives every binding name of the statement its slot before the statement runs, so
// an operator looks its names up once per run and then binds and reads each row by slot; a row of
// another table (one a test or a procedure built) is bound and read by name.
class Var {
public:
    Var() = default;
    // `name` (held by reference: a plan's name, which outlives the run) in the table rows bound
    // now take (the walk's), added there if new.
    explicit Var(const std::string& name);
    Var(std::shared_ptr<SlotTable> table, const std::string& name);

    // An unnamed Var stands for an anonymous relationship: it binds nothing.
    bool named() const { return name_ != nullptr; }
    const std::string& name() const { return *name_; }
    uint32_t slot() const { return slot_; }
    const RuntimeValue* find(const Row& row) const {
        if (row.table() == table_.get()) return row.find_slot(slot_);
        auto it = row.find(*name_);
        return it == row.end() ? nullptr : &it->second;
    }
    RuntimeValue* find(Row& row) const {
        // The row is not const: the value the const lookup finds may change.
        return const_cast<RuntimeValue*>(find(static_cast<const Row&>(row)));
    }
    bool bound(const Row& row) const { return find(row) != nullptr; }
    void bind(Row& row, RuntimeValue value) const { row.insert_or_assign(table_, slot_, std::move(value)); }
    // A row binding just this name to `value`.
    Row only(RuntimeValue value) const {
        Row row(table_);
        row.reserve(1);
        bind(row, std::move(value));
        return row;
    }

private:
    std::shared_ptr<SlotTable> table_;
    const std::string* name_ = nullptr;
    uint32_t slot_ = SlotTable::kNone;
};

// The names of one CREATE / MERGE pattern element: a node's variable, or a relationship's
// (unnamed when anonymous) and its endpoints.
struct ElementVars {
    Var variable, left, right;
};
using PatternVars = std::vector<ElementVars>;
// The target of each SET or REMOVE item, in item order.
using ItemVars = std::vector<Var>;
PatternVars pattern_vars(const std::vector<plan::CreateItem>& elements);
ItemVars set_vars(const std::vector<plan::PlanSetItem>& items);
ItemVars remove_vars(const std::vector<plan::PlanRemoveItem>& items);
struct MergeVars {
    PatternVars pattern;
    ItemVars on_match, on_create;
};
MergeVars merge_vars(const plan::Merge& merge);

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
ExecResult<void> check_not_deleted(Row& row, const Var& variable, const WriterSession& session);
// Replaces every binding of the row holding the same node / relationship.
void refresh_node(Row& row, const NodeValue& node);
void refresh_relationship(Row& row, const RelValue& rel);
// "None" or "Some(<debug>)" of the row's binding.
std::string binding_debug(const Row& row, const Var& variable);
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

// ---- Per-row operators. Those given the Vars of their items read and bind by slot.
ExecResult<Row> set(const SetItems& items, WriterSession& session, const Params& params, Row row);
ExecResult<Row> set(const SetItems& items, const ItemVars& vars, WriterSession& session,
                    const Params& params, Row row);
// As set, for a row whose bindings of the items' targets are known to hold each target's
// latest staged or committed state (whole, not a projection) and that no write of this statement
// deleted: the items do not read the open batch again to refresh them.
ExecResult<Row> set_current(const SetItems& items, const ItemVars& vars, WriterSession& session,
                            const Params& params, Row row);
ExecResult<Row> create(const Pattern& elements, const PatternVars& vars, Row row,
                       WriterSession& session, const Params& params);
// CREATE of one node pattern for each element of a leading UNWIND list, whose rows the caller
// drops: the nodes are staged in chunks through the session's bulk staging, with the same
// checks, LSN order, identifiers and errors as one create() per element. False (nothing done)
// when the pattern or the schema needs the row path: more than one element, a bound variable,
// or a unique constraint on its labels (whose checks read the writes staged before).
ExecResult<bool> create_unwound_nodes(const Pattern& elements, const PatternVars& vars,
                                      const Var& variable,
                                      const RuntimeList& list, WriterSession& session,
                                      const Params& params);
ExecResult<NodeId> resolve_endpoint(const Row& row, const Var& variable);
// A relationship pattern's properties against the row (spread, then the listed pairs); a key
// `_id` fails with `id_refusal`.
ExecResult<walker::PatternProperties> relationship_properties(const plan::CreateRelationship& el,
                                                              const Row& row, const Params& params,
                                                              const char* id_refusal);
ExecResult<void> delete_row(const std::vector<cypher::Expr>& exprs, const Row& row,
                            WriterSession& session, const Params& params, bool detach);
ExecResult<Row> remove(const std::vector<plan::PlanRemoveItem>& items, Row row,
                       WriterSession& session);
ExecResult<Row> remove(const std::vector<plan::PlanRemoveItem>& items, const ItemVars& vars, Row row,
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
                              const SetItems& on_create, const MergeVars& vars, Row row,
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
ExecResult<std::optional<RelationshipMergeBatch>> prepare_bound_relationship_merge_batch(
    const Pattern& pattern, const PatternVars& vars, const Rows& rows, WriterSession& session);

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
// The Vars of the operators of FOREACH bodies, looked up the first time an operator runs: a body
// runs once per element, its names are looked up once per statement operator.
struct OperatorVars {
    MergeVars merge;  // CREATE's pattern too
    ItemVars items;   // SET's and REMOVE's targets
    Var variable;     // FOREACH's
};
class BodyVars {
public:
    const OperatorVars& of(const plan::LogicalPlan& op);

private:
    std::unordered_map<const plan::LogicalPlan*, OperatorVars> vars_;
};
RowsResult execute_operator(const plan::LogicalPlan& op, const Row& row, WriterSession& session,
                            const Params& params, bool collect_rows, BodyVars& vars);
RowsResult execute_operator(const plan::LogicalPlan& op, const Row& row, WriterSession& session,
                            const Params& params, bool collect_rows);
ExecResult<void> foreach(const plan::Foreach& op, const Var& variable, const Row& row,
                         WriterSession& session, const Params& params, BodyVars& vars);

}  // namespace korvel::writer
