/*
 * Evaluates a pattern's property expressions into two parallel maps, query values for comparing
 * and stored values for writing, with `_id` kept apart as a node id. The spread and the listed
 * pairs both go through insert_property, which keeps the two maps on the same keys.
 * properties_match later compares the query-value map with an entity.
 */
#include "query/exec/writer/pattern_properties.h"

#include "query/exec/expr/evaluate.h"
#include "query/exec/walker/frame.h"
#include "query/exec/walker/pattern_equality.h"
#include "query/exec/writer/storable.h"

namespace korvel::walker {

namespace {

ExecResult<void> insert_property(PatternProperties& out, const std::string& key, RuntimeValue v,
                                 const cypher::Expr& expr) {
    // Conversion reads `v` before it is moved, and both inserts follow its success, so a refused
    // value changes neither map.
    auto stored = writer::to_storable_value(v, expr);
    if (!stored) return err(runtime_error(std::move(stored).error()));
    out.stored.insert_or_assign(key, std::move(stored).value());
    out.runtime.insert_or_assign(key, std::move(v));
    return {};
}

}  // namespace

ExecResult<void> evaluate_properties_spread(const cypher::Expr& spread, const Row& row,
                                            const Params& params, PatternProperties& out,
                                            const std::optional<std::string>& id_refusal) {
    RuntimeValue value = KORVEL_TRY(expr::evaluate(spread, row, params));
    auto* map = std::get_if<RuntimeMap>(&value.variant());
    if (map == nullptr) {
        return err(runtime_error("properties spread expects a MAP, got " +
                                 std::string(value.type_name())));
    }
    // Entries merged before a failing one stay in `out`.
    for (auto& [key, v] : *map) {
        if (key == "_id") {
            if (id_refusal) return err(runtime_error(*id_refusal));
            out.id = KORVEL_TRY(node_id_from_value(v, spread.span));
            continue;
        }
        KORVEL_TRY(insert_property(out, key, std::move(v), spread));
    }
    return {};
}

ExecResult<PatternProperties> evaluate_pattern_properties(
    const plan::PropertyEntries& properties, const std::optional<cypher::Expr>& spread,
    const Row& row, const Params& params) {
    PatternProperties out;
    // Passing no refusal lets the spread supply `_id`. A spread of {a: 1, b: 2} followed by a
    // listed a: 3 leaves a = 3 and b = 2 in both maps.
    if (spread) KORVEL_TRY(evaluate_properties_spread(*spread, row, params, out, std::nullopt));
    for (const auto& [key, e] : properties) {
        RuntimeValue v = KORVEL_TRY(expr::evaluate(e, row, params));
        if (key == "_id") {
            out.id = KORVEL_TRY(node_id_from_value(v, e.span));
            continue;
        }
        KORVEL_TRY(insert_property(out, key, std::move(v), e));
    }
    return out;
}

bool properties_match(const RuntimeMap& pattern, const RuntimeMap& entity) {
    for (const auto& [key, want] : pattern) {
        // Extra properties on the entity are ignored. A missing property fails even when the
        // pattern value is null.
        auto have = entity.find(key);
        if (have == entity.end() || !pattern_values_equal(want, have->second)) return false;
    }
    return true;
}

}  // namespace korvel::walker
