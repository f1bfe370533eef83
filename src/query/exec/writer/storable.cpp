/*
 * Converts query values to stored values by one recursive walk that either yields a complete copy
 * or stops at the first value it must refuse. Both entry points start the walk at depth 0 and
 * differ only in the refusal text they supply.
 */
#include "query/exec/writer/storable.h"

#include <utility>

#include "core/json/json_reader.h"
#include "query/parser/printer.h"

namespace korvel::writer {

namespace {

// No stored record reads back a value nested deeper than its JSON reader opens, so the walk
// stops there instead of following a deep value down the stack.
constexpr int kMaxNesting = json::kDepthBudget;

// The one conversion behind both entry points; `refuse(kind)` builds the failure text, with an
// empty kind for a value nested too deeply.
template <class Refuse>
Result<Value, std::string> convert(const RuntimeValue& v, int depth, const Refuse& refuse) {
    // The test precedes the switch, so scalars count too: if the limit were 2, a number inside two
    // lists would pass and one inside three would be refused.
    if (depth > kMaxNesting) return err(refuse(std::string()));
    using K = RuntimeValue::Kind;
    // Each dereference below relies on the kind matching the alternative the value holds.
    switch (v.kind()) {
        case K::Null: return Value::null();
        case K::Bool: return Value::boolean(*v.get_if<bool>());
        case K::Integer: return Value::i64(*v.get_if<int64_t>());
        case K::Float: return Value::f64(*v.get_if<double>());
        case K::String: return Value::str(*v.get_if<std::string>());
        case K::Date: return Value::date(v.get_if<DateDays>()->days);
        case K::DateTime: return Value::date_time(v.get_if<DateTimeMicros>()->micros);
        case K::Bytes: return Value(Value::Variant(*v.get_if<ByteString>()));
        case K::Vector: return Value::vec(*v.get_if<std::vector<float>>());
        case K::Vector8: return Value(Value::Variant(*v.get_if<Int8Vector>()));
        case K::List: {
            const auto& items = *v.get_if<RuntimeList>();
            ValueList out;
            out.reserve(items.size());
            // The first failing item ends the whole conversion, and the partly built list is
            // dropped.
            for (const auto& item : items) out.push_back(KORVEL_TRY(convert(item, depth + 1, refuse)));
            return Value::list(std::move(out));
        }
        case K::Map: {
            PropertyMap out;
            for (const auto& [key, item] : *v.get_if<RuntimeMap>()) {
                // Keys come out of the source map in order, so the end is the right hint.
                out.emplace_hint(out.end(), key, KORVEL_TRY(convert(item, depth + 1, refuse)));
            }
            return Value::map(std::move(out));
        }
        // These leave the switch for the refusal below, which names the inner value's kind even
        // when it sits inside a list or map.
        case K::Node:
        case K::Rel:
        case K::Path: break;
    }
    return err(refuse(std::string(v.type_name())));
}

}  // namespace

Result<Value, std::string> to_storable_value(const RuntimeValue& value, const cypher::Expr& expr) {
    // The expression is printed only on refusal. It is the whole expression, so a node `n` inside
    // `[1, n]` is reported at `[1, n]`.
    return convert(value, 0, [&](const std::string& kind) {
        std::string where = "property value at `" + cypher::to_string(expr) + "` is ";
        if (kind.empty()) return where + "nested deeper than a stored record may hold";
        return where + kind + " \u2014 only scalars, lists, and string-keyed maps are storable";
    });
}

Result<Value, std::string> value_to_storable(const RuntimeValue& value) {
    // The explicit return type is needed because one branch returns a literal and the other a
    // std::string.
    return convert(value, 0, [](const std::string& kind) -> std::string {
        if (kind.empty()) return "value is nested deeper than a stored record may hold";
        return kind + " is not storable (only scalars, lists, and string-keyed maps round-trip)";
    });
}

}  // namespace korvel::writer
