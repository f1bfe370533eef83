// The bulk paths of statements without RETURN that unwind a list parameter of records and find
// one node per record by a unique string field: keys evaluated up front, chunks resolved by one
// batch lookup each, and a local overlay of the keys this statement staged, so a key repeated in
// a later row finds the staged node. The chunk lookups read committed state only, so these paths
// run only when the open batch is empty at the statement's start: a node staged before (a direct
// write) would be missed where the row path finds it.
#include <algorithm>
#include <set>
#include <unordered_map>

#include "core/env.h"
#include "core/utf8.h"
#include "query/exec/expr/evaluate.h"
#include "query/exec/writer/storable.h"
#include "query/write/write_ops.h"

namespace korvel::writer {

namespace {

constexpr size_t kDefaultChunkRows = 128;
constexpr size_t kMaxChunkRows = 1024;

// The list a parameter-reference UNWIND runs over; null when it is not one.
const RuntimeList* param_list(const plan::Unwind& unwind, const Params& params) {
    const auto* p = unwind.list.get_if<cypher::Parameter>();
    if (p == nullptr) return nullptr;
    auto it = params.find(p->name);
    if (it == params.end()) return nullptr;
    return it->second.get_if<RuntimeList>();
}

// A property access whose object is exactly the variable.
bool is_unwind_field(const cypher::Expr& e, const std::string& variable) {
    const auto* access = e.get_if<cypher::PropertyAccess>();
    if (access == nullptr || !access->target) return false;
    const auto* v = access->target->get_if<cypher::Variable>();
    return v != nullptr && v->name.name == variable;
}

// Every item is v.p = e on `variable` with p other than `key`.
bool property_items_only(const SetItems& items, const std::string& variable, const std::string& key) {
    for (const auto& item : items) {
        const auto* p = std::get_if<plan::SetProperty>(&item);
        if (p == nullptr || p->variable != variable || p->key == key) return false;
    }
    return true;
}

bool label_declares_unique(const Schema& schema, const std::string& label, const std::string& property) {
    auto def = schema.labels.find(label);
    if (def != schema.labels.end()) {
        for (const auto& p : def->second.properties) {
            if (p.name == property && p.unique) return true;
        }
    }
    for (const auto& c : schema.constraints) {
        if (c.label == label && c.properties.size() == 1 && c.properties[0] == property) return true;
    }
    return false;
}

// The node the overlay's entry stands for now: staged record, or none for a staged tombstone.
ExecResult<std::optional<NodeRecord>> overlay_node(const WriterSession& session, const NodeId& id,
                                                   const char* lost) {
    auto staged = session.staged_node(id);
    if (!staged) return err(ExecError(std::move(staged).error()));
    using K = StagedState<NodeRecord>::Kind;
    if (staged->kind == K::NotStaged) return err(runtime(lost));
    if (staged->kind == K::Tombstone) return std::optional<NodeRecord>();
    return std::optional<NodeRecord>(std::move(staged->record));
}

// Records the key's node in the overlay when the statement staged it (a record or a tombstone).
// Only presence matters here: the record is decoded when a later row of the key reads it.
void remember_staged(const WriterSession& session, const std::string& key, const NodeId& id,
                     std::unordered_map<std::string, NodeId>& overlay) {
    if (session.staged().overlay()->get(MemKey::node(id)) != nullptr) overlay.insert_or_assign(key, id);
}

// One batch lookup of the keys in committed state; what this statement staged is answered by
// the caller's overlay.
ExecResult<std::vector<std::optional<NodeRecord>>> lookup_keys(WriterSession& session,
                                                               const std::string& label,
                                                               const std::string& property,
                                                               const std::vector<std::string>& keys,
                                                               const char* count_message) {
    std::vector<std::optional<NodeRecord>> out;
    if (keys.empty()) return out;
    auto found = session.snapshot().batch_lookup_nodes_by_property(label, property, keys);
    if (!found) return err(storage(std::move(found).error()));
    if (found->size() != keys.size()) {
        return err(runtime(std::string(count_message) + " returned " + std::to_string(found->size()) +
                           " results for " + std::to_string(keys.size()) + " values"));
    }
    return std::move(found).value();
}

}  // namespace

size_t parse_chunk_rows(const std::optional<std::string>& text) {
    if (!text || !utf8::is_valid(*text)) return kDefaultChunkRows;
    const uint64_t n = env::u64_or(std::string_view(*text), 0);
    if (n == 0) return kDefaultChunkRows;
    return static_cast<size_t>(std::min<uint64_t>(n, kMaxChunkRows));
}

size_t correlated_write_chunk_rows() {
    return parse_chunk_rows(env::get("KORVEL_CORRELATED_WRITE_CHUNK_ROWS"));
}

ExecResult<bool> set_correlated(const SetItems& items, const plan::LogicalPlan& input,
                                WriterSession& session, const Params& params) {
    const auto* lookup = input.get_if<plan::NodeByPropertyValue>();
    if (lookup == nullptr || lookup->non_unique || lookup->any_of_list || !lookup->input) return false;
    const auto* unwind = lookup->input->get_if<plan::Unwind>();
    if (unwind == nullptr || !unwind->input || !unwind->input->is<plan::Empty>()) return false;
    if (!is_unwind_field(lookup->value, unwind->variable)) return false;
    const RuntimeList* list = param_list(*unwind, params);
    if (list == nullptr) return false;
    if (!session.staged().empty()) return false;
    if (items.empty() || !property_items_only(items, lookup->variable, lookup->property)) return false;
    // The batch resolves keys through the unique index, which only a unique property has.
    if (lookup->label.empty() ||
        !label_declares_unique(session.manifest_state().manifest.schema, lookup->label, lookup->property)) {
        return false;
    }
    const Var element_var(unwind->variable);
    const Var node_var(lookup->variable);
    const ItemVars item_vars = set_vars(items);
    std::vector<std::optional<std::string>> keys;
    keys.reserve(list->size());
    for (size_t i = 0; i < list->size(); ++i) {
        if ((i & 1023u) == 0) KORVEL_TRY(check_deadline());
        RuntimeValue key = KORVEL_TRY(expr::evaluate(lookup->value, element_var.only((*list)[i]), params));
        if (key.is_null()) {
            keys.emplace_back();
        } else if (const auto* s = key.get_if<std::string>()) {
            keys.emplace_back(*s);
        } else {
            return false;
        }
    }
    const size_t chunk = correlated_write_chunk_rows();
    std::unordered_map<std::string, NodeId> overlay;
    overlay.reserve(list->size());
    for (size_t begin = 0; begin < list->size(); begin += chunk) {
        const size_t end = std::min(list->size(), begin + chunk);
        KORVEL_TRY(check_deadline());
        std::vector<std::string> wanted;
        for (size_t i = begin; i < end; ++i) {
            if (keys[i]) wanted.push_back(*keys[i]);
        }
        auto results = KORVEL_TRY(lookup_keys(session, lookup->label, lookup->property, wanted,
                                              "batch property lookup"));
        // Every row of the chunk resolves before any SET of it runs.
        std::vector<std::optional<NodeRecord>> resolved;
        size_t next = 0;
        for (size_t i = begin; i < end; ++i) {
            if (!keys[i]) {
                resolved.emplace_back();
                continue;
            }
            if (next >= results.size()) return err(runtime("batch property lookup result alignment was lost"));
            std::optional<NodeRecord> node = std::move(results[next++]);
            if (auto o = overlay.find(*keys[i]); o != overlay.end()) {
                node = KORVEL_TRY(overlay_node(session, o->second, "correlated SET local overlay lost its staged node"));
            }
            resolved.push_back(std::move(node));
        }
        if (next != results.size()) return err(runtime("batch property lookup returned extra results"));
        for (size_t i = begin; i < end; ++i) {
            KORVEL_TRY(check_deadline());
            auto& node = resolved[i - begin];
            if (!node) continue;
            Row row = element_var.only((*list)[i]);
            node_var.bind(row, RuntimeValue::from_node_record(node->id, node->labels, node->properties));
            KORVEL_TRY(set(items, item_vars, session, params, std::move(row)));
            remember_staged(session, *keys[i], node->id, overlay);
        }
    }
    return true;
}

ExecResult<bool> merge_batch_correlated(const Pattern& pattern, const SetItems& on_match,
                                        const SetItems& on_create, const SetItems& trailing,
                                        const plan::LogicalPlan& input, WriterSession& session,
                                        const Params& params) {
    const auto* unwind = input.get_if<plan::Unwind>();
    if (unwind == nullptr || !unwind->input || !unwind->input->is<plan::Empty>()) return false;
    if (!session.staged().empty()) return false;
    const RuntimeList* list = param_list(*unwind, params);
    if (list == nullptr) return false;
    // The key: one node element, no spread, exactly one property (not `_id`), a label whose
    // schema makes that property unique alone.
    if (pattern.size() != 1) return false;
    const auto* node = std::get_if<plan::CreateNode>(&pattern.front());
    if (node == nullptr || node->properties_param || node->properties.size() != 1 || node->labels.empty()) {
        return false;
    }
    const auto& [key_property, key_expr] = node->properties.front();
    if (key_property == "_id") return false;
    const Schema& schema = session.manifest_state().manifest.schema;
    const std::string* key_label = nullptr;
    for (const auto& l : node->labels) {
        if (label_declares_unique(schema, l, key_property)) {
            key_label = &l;
            break;
        }
    }
    if (key_label == nullptr) return false;
    if (!is_unwind_field(key_expr, unwind->variable)) return false;
    for (const SetItems* actions : {&on_match, &on_create, &trailing}) {
        if (!property_items_only(*actions, node->variable, key_property)) return false;
    }
    const Var element_var(unwind->variable);
    const PatternVars pattern_var = pattern_vars(pattern);
    const Var& node_var = pattern_var.front().variable;
    const ItemVars match_vars = set_vars(on_match);
    const ItemVars create_vars = set_vars(on_create);
    const ItemVars trailing_vars = set_vars(trailing);
    std::vector<std::string> keys;
    keys.reserve(list->size());
    for (size_t i = 0; i < list->size(); ++i) {
        if ((i & 1023u) == 0) KORVEL_TRY(check_deadline());
        RuntimeValue key = KORVEL_TRY(expr::evaluate(key_expr, element_var.only((*list)[i]), params));
        const auto* s = key.get_if<std::string>();
        if (s == nullptr) return false;
        keys.push_back(*s);
    }
    const size_t chunk = correlated_write_chunk_rows();
    std::unordered_map<std::string, NodeId> overlay;
    overlay.reserve(list->size());
    for (size_t begin = 0; begin < list->size(); begin += chunk) {
        const size_t end = std::min(list->size(), begin + chunk);
        KORVEL_TRY(check_deadline());
        std::vector<bool> needs(end - begin);
        std::vector<std::string> wanted;
        for (size_t i = begin; i < end; ++i) {
            needs[i - begin] = overlay.count(keys[i]) == 0;
            if (needs[i - begin]) wanted.push_back(keys[i]);
        }
        auto results = KORVEL_TRY(lookup_keys(session, *key_label, key_property, wanted,
                                              "batch MERGE property lookup"));
        size_t next = 0;
        for (size_t i = begin; i < end; ++i) {
            KORVEL_TRY(check_deadline());
            std::optional<NodeRecord> candidate;
            if (needs[i - begin]) {
                if (next >= results.size()) {
                    return err(runtime("batch MERGE property lookup result alignment was lost"));
                }
                candidate = std::move(results[next++]);
            }
            if (auto o = overlay.find(keys[i]); o != overlay.end()) {
                candidate = KORVEL_TRY(overlay_node(session, o->second,
                                                    "correlated MERGE local overlay lost its staged node"));
            }
            Row row = element_var.only((*list)[i]);
            RuntimeMap wanted_props{{key_property, RuntimeValue::string(keys[i])}};
            bool matched = false;
            if (candidate) {
                RuntimeValue v = RuntimeValue::from_node_record(candidate->id, candidate->labels,
                                                                candidate->properties);
                const NodeValue& n = *v.get_if<NodeValue>();
                matched = std::all_of(node->labels.begin(), node->labels.end(), [&](const std::string& l) {
                              return std::binary_search(n.labels.begin(), n.labels.end(), l);
                          }) &&
                          walker::properties_match(wanted_props, n.properties);
                if (matched) node_var.bind(row, std::move(v));
            }
            // The node's binding is current from here on: it came whole from the lookup or the
            // overlay (the staged record) or from the CREATE, the statement stages no tombstone,
            // and each SET item refreshes it. So the items probe the open batch no more.
            if (matched) {
                row = KORVEL_TRY(set_current(on_match, match_vars, session, params, std::move(row)));
            } else {
                row = KORVEL_TRY(create(pattern, pattern_var, std::move(row), session, params));
                row = KORVEL_TRY(set_current(on_create, create_vars, session, params, std::move(row)));
            }
            row = KORVEL_TRY(set_current(trailing, trailing_vars, session, params, std::move(row)));
            const RuntimeValue* bound = node_var.find(row);
            if (bound == nullptr || !bound->get_if<NodeValue>()) {
                return err(runtime("correlated MERGE did not bind node `" + node->variable + "`"));
            }
            remember_staged(session, keys[i], bound->get_if<NodeValue>()->id, overlay);
        }
        if (next != results.size()) return err(runtime("batch MERGE property lookup returned extra results"));
    }
    return true;
}

ExecResult<std::vector<NodeRecord>> lookup_by_unique_property(
    const std::string& label, const std::string& property, WriterSession& session,
    const Snapshot& view, const RuntimeValue& value, const cypher::Expr& value_expr,
    bool transactional) {
    using Out = std::vector<NodeRecord>;
    if (value.is_null()) return Out();
    auto plain = [&]() -> ExecResult<Out> {
        auto found = view.lookup_nodes_by_property(label, property, value);
        if (!found) return err(storage(std::move(found).error()));
        return std::move(found).value();
    };
    if (value.get_if<std::string>() != nullptr && !transactional) return plain();
    const Schema& schema = session.manifest_state().manifest.schema;
    auto def = schema.labels.find(label);
    const bool declared_unique =
        !label.empty() && def != schema.labels.end() &&
        std::any_of(def->second.properties.begin(), def->second.properties.end(),
                    [&](const PropertyDef& p) { return p.name == property && p.unique; });
    if (!declared_unique) return plain();
    auto stored = to_storable_value(value, value_expr);
    if (!stored) return plain();
    auto variants = unique_key_variants({{property, std::move(stored).value()}});
    if (!variants) return plain();
    std::set<NodeId> candidates;
    for (const auto& v : *variants) {
        auto owner = session.reserve_unique_keys(label, v, std::nullopt);
        if (!owner) return err(storage(std::move(owner).error()));
        if (owner->kind == UniqueCheck::Kind::NoKey) return plain();
        if (owner->kind == UniqueCheck::Kind::Taken) candidates.insert(owner->holder);
    }
    // Every owner that still holds an equal value, ascending by id: the key forms are distinct
    // keys of the index, so 1 and 1.0 may each have one.
    Out matches;
    for (const NodeId& id : candidates) {
        auto found = view.lookup_node(label, id);
        if (!found) return err(storage(std::move(found).error()));
        if (!*found) continue;
        auto held = (*found)->properties.find(property);
        if (held == (*found)->properties.end() ||
            !runtime_values_equal(RuntimeValue::from_value(held->second), value)) {
            continue;
        }
        matches.push_back(std::move(**found));
    }
    return matches;
}

}  // namespace korvel::writer
