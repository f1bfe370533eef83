// CREATE for one row: every node element whose variable the row does not bind, then the
// relationships between bound nodes. All checks of a node pass before anything of it is staged.
#include <algorithm>

#include "core/value_literal.h"
#include "query/exec/expr/evaluate.h"
#include "query/exec/expr/operators.h"
#include "query/exec/writer/storable.h"
#include "query/write/write_ops.h"

namespace korvel::writer {

namespace {

const char* const kRelCreateId = "_id is not valid on a relationship CREATE";

ExecResult<void> create_node(const plan::CreateNode& el, const Var& variable, Row& row,
                             WriterSession& session, const Params& params) {
    // A bound variable (a MATCHed endpoint, or null from OPTIONAL MATCH) creates nothing.
    if (variable.bound(row)) return {};
    walker::PatternProperties props = KORVEL_TRY(
        walker::evaluate_pattern_properties(el.properties, el.properties_param, row, params));
    NodeId id;
    if (props.id) {
        auto existing = session.snapshot_with_pending().lookup_node_by_id(*props.id);
        if (!existing) return err(storage(std::move(existing).error()));
        if (*existing) {
            return err(constraint("CREATE with _id " + props.id->to_string() +
                                  " conflicts with an existing node"));
        }
        id = *props.id;
    } else {
        id = session.generate_node_id();
    }
    const Schema& schema = session.manifest_state().manifest.schema;
    for (const auto& label : el.labels) {
        auto def = schema.labels.find(label);
        if (def == schema.labels.end()) continue;
        for (const auto& p : def->second.properties) {
            if (!p.unique) continue;
            auto v = props.stored.find(p.name);
            // A null holds no value, so it never clashes.
            if (v == props.stored.end() || v->second.is_null()) continue;
            if (KORVEL_TRY(find_unique_holder(session, label, p.name, v->second, std::nullopt))) {
                return err(constraint(label + "." + p.name + " = " + value_literal(v->second) +
                                      " already exists (unique constraint)"));
            }
        }
    }
    KORVEL_TRY(check_composite_unique(session, el.labels, std::nullopt, props.stored, std::nullopt));
    KORVEL_TRY(check_not_null(session, el.labels, props.stored));
    KORVEL_TRY(check_vector_index_value(session, el.labels, props.stored, std::nullopt));
    Labels labels = label_set(el.labels);
    KORVEL_TRY(stage_node_write(session, labels, id, std::move(props.stored)));
    variable.bind(row, RuntimeValue::node(NodeValue{id, std::move(labels), std::move(props.runtime), false}));
    return {};
}

ExecResult<void> create_relationship(const plan::CreateRelationship& el, const ElementVars& vars,
                                     Row& row, WriterSession& session, const Params& params) {
    const NodeId left = KORVEL_TRY(resolve_endpoint(row, vars.left));
    const NodeId right = KORVEL_TRY(resolve_endpoint(row, vars.right));
    if (el.direction != cypher::Direction::Right && el.direction != cypher::Direction::Left) {
        return err(runtime("CREATE relationship must be directed"));
    }
    const bool forward = el.direction == cypher::Direction::Right;
    walker::PatternProperties props = KORVEL_TRY(relationship_properties(el, row, params, kRelCreateId));
    const NodeId src = forward ? left : right;
    const NodeId dst = forward ? right : left;
    KORVEL_TRY(stage_edge_write(session, el.rel_type, src, dst, std::move(props.stored)));
    if (vars.variable.named())
        vars.variable.bind(row, RuntimeValue::rel(RelValue{el.rel_type, src, dst, std::move(props.runtime)}));
    return {};
}

// Whether a unique constraint (single or composite) covers one of the labels: its check reads
// the claims of the writes staged before, which a chunk stages only at its end.
bool unique_keyed(const Schema& schema, const Labels& labels) {
    for (const auto& label : labels) {
        if (auto def = schema.labels.find(label); def != schema.labels.end()) {
            for (const auto& p : def->second.properties) {
                if (p.unique) return true;
            }
        }
        for (const auto& c : schema.constraints) {
            if (c.label == label) return true;
        }
    }
    return false;
}

// For each property of the pattern, the element field it copies (`r.name` for the unwound
// variable `r`), read in place of evaluating the expression over a row holding a copy of the
// element; none for any other expression.
std::vector<std::optional<std::string>> element_fields(const plan::PropertyEntries& properties,
                                                       const std::string& variable) {
    std::vector<std::optional<std::string>> fields;
    for (const auto& [key, e] : properties) {
        const auto* access = e.get_if<cypher::PropertyAccess>();
        const auto* target = access != nullptr && access->target ? access->target->get_if<cypher::Variable>() : nullptr;
        if (target != nullptr && target->name.name == variable && access->key.name != "_id") {
            fields.emplace_back(access->key.name);
        } else {
            fields.emplace_back();
        }
    }
    return fields;
}

// The stored properties of one element, as evaluate_pattern_properties gives them for a pattern
// without spread or `_id`: entries in order, the first failure returned.
ExecResult<PropertyMap> element_properties(const plan::PropertyEntries& properties,
                                           const std::vector<std::optional<std::string>>& fields,
                                           const Var& variable, const RuntimeValue& element,
                                           const Params& params) {
    PropertyMap stored;
    std::optional<Row> row;
    for (size_t i = 0; i < properties.size(); ++i) {
        const auto& [key, e] = properties[i];
        RuntimeValue evaluated;
        const RuntimeValue* v = nullptr;
        if (fields[i]) {
            v = &expr::property_ref(element, *fields[i]);
        } else {
            if (!row) row.emplace(variable.only(element));
            evaluated = KORVEL_TRY(expr::evaluate(e, *row, params));
            v = &evaluated;
        }
        auto value = to_storable_value(*v, e);
        if (!value) return err(walker::runtime_error(std::move(value).error()));
        stored.insert_or_assign(key, std::move(value).value());
    }
    return stored;
}

// Rows staged together: enough to make staging cheap, few enough that the encoded records of a
// chunk stay small beside the batch.
constexpr size_t kCreateChunkRows = 4096;

}  // namespace

ExecResult<bool> create_unwound_nodes(const Pattern& elements, const PatternVars& vars,
                                      const Var& variable, const RuntimeList& list,
                                      WriterSession& session, const Params& params) {
    if (elements.size() != 1) return false;
    const auto* el = std::get_if<plan::CreateNode>(&elements.front());
    if (el == nullptr || el->variable == variable.name()) return false;
    if (unique_keyed(session.manifest_state().manifest.schema, el->labels)) return false;
    const Labels labels = label_set(el->labels);
    std::vector<WriterSession::NodeUpsert> chunk;
    chunk.reserve(std::min(list.size(), kCreateChunkRows));
    // The rows checked so far are staged before a later row's failure is reported, so a failure
    // of their staging (a size limit) is reported first, as the row path would.
    auto stage = [&]() -> ExecResult<void> {
        auto staged = stage_node_writes(session, labels, std::move(chunk));
        chunk.clear();
        return staged;
    };
    auto after_staging = [&](ExecError e) -> ExecResult<bool> {
        KORVEL_TRY(stage());
        return err(std::move(e));
    };
    // A spread or an `_id` entry may give the node an identifier, which the row path checks
    // against the open batch.
    const bool plain = !el->properties_param &&
                       std::none_of(el->properties.begin(), el->properties.end(),
                                    [](const auto& entry) { return entry.first == "_id"; });
    const std::vector<std::optional<std::string>> fields =
        plain ? element_fields(el->properties, variable.name()) : std::vector<std::optional<std::string>>();
    for (size_t i = 0; i < list.size(); ++i) {
        const RuntimeValue& element = list[i];
        if ((i & 1023u) == 0) {
            if (auto d = check_deadline(); !d) return after_staging(std::move(d).error());
        }
        PropertyMap stored;
        if (plain) {
            auto props = element_properties(el->properties, fields, variable, element, params);
            if (!props) return after_staging(std::move(props).error());
            stored = std::move(props).value();
        } else {
            Row row = variable.only(element);
            auto props = walker::evaluate_pattern_properties(el->properties, el->properties_param, row, params);
            if (!props) return after_staging(std::move(props).error());
            if (props->id) {
                // The row path, after the rows before it are staged.
                KORVEL_TRY(stage());
                KORVEL_TRY(create(elements, vars, std::move(row), session, params));
                continue;
            }
            stored = std::move(props->stored);
        }
        auto checked = [&]() -> ExecResult<void> {
            KORVEL_TRY(check_not_null(session, el->labels, stored));
            KORVEL_TRY(check_vector_index_value(session, el->labels, stored, std::nullopt));
            return check_record_map(stored);
        }();
        if (!checked) return after_staging(std::move(checked).error());
        chunk.push_back(WriterSession::NodeUpsert{session.generate_node_id(), std::move(stored)});
        if (chunk.size() >= kCreateChunkRows) KORVEL_TRY(stage());
    }
    KORVEL_TRY(stage());
    return true;
}

ExecResult<walker::PatternProperties> relationship_properties(const plan::CreateRelationship& el,
                                                              const Row& row, const Params& params,
                                                              const char* id_refusal) {
    walker::PatternProperties props;
    if (el.properties_param) {
        KORVEL_TRY(walker::evaluate_properties_spread(*el.properties_param, row, params, props,
                                                      std::string(id_refusal)));
    }
    for (const auto& [key, e] : el.properties) {
        // Refused before its expression is evaluated.
        if (key == "_id") return err(runtime(id_refusal));
        RuntimeValue v = KORVEL_TRY(expr::evaluate(e, row, params));
        auto stored = to_storable_value(v, e);
        if (!stored) return err(runtime(std::move(stored).error()));
        props.stored.insert_or_assign(key, std::move(stored).value());
        props.runtime.insert_or_assign(key, std::move(v));
    }
    return props;
}

ExecResult<NodeId> resolve_endpoint(const Row& row, const Var& variable) {
    const RuntimeValue* bound = variable.find(row);
    if (bound == nullptr) return err(runtime("CREATE/MERGE source/target `" + variable.name() + "` is not bound"));
    const auto* node = bound->get_if<NodeValue>();
    if (node == nullptr) {
        return err(runtime("CREATE/MERGE source/target `" + variable.name() + "` must be a Node, got " +
                           std::string(bound->type_name())));
    }
    return node->id;
}

ExecResult<Row> create(const Pattern& elements, const PatternVars& vars, Row row,
                       WriterSession& session, const Params& params) {
    for (size_t i = 0; i < elements.size(); ++i) {
        if (const auto* n = std::get_if<plan::CreateNode>(&elements[i])) {
            KORVEL_TRY(create_node(*n, vars[i].variable, row, session, params));
        } else {
            KORVEL_TRY(create_relationship(std::get<plan::CreateRelationship>(elements[i]), vars[i], row, session, params));
        }
    }
    return row;
}

}  // namespace korvel::writer
