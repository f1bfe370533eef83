/*
 * Converts stored values into runtime values, orders them and prints them as debug text.
 * from_value() and append_debug() both recurse through lists and maps, so nested values take the
 * same path as top-level ones. The printers append to one caller-owned string, while nodes and
 * relationships build their own text and hand it back to be wrapped. Comparison is partial: kinds
 * without an order give unordered rather than an error, so callers must handle that result.
 */
#include "core/runtime_value.h"

#include "core/text.h"

namespace korvel {
namespace {

// Writes entries in the map's iteration order, with a separator before each one but the first; an
// empty map gives {}.
void append_debug_map(std::string& out, const RuntimeMap& map) {
    out += '{';
    bool first = true;
    for (const auto& [k, v] : map) {
        if (!first) out += ", ";
        first = false;
        append_debug_quoted(out, k);
        out += ": ";
        v.append_debug(out);
    }
    out += '}';
}

void append_debug_labels(std::string& out, const std::vector<std::string>& labels) {
    append_debug_list(out, labels, [&](const std::string& l) { append_debug_quoted(out, l); });
}

// Only the sign of a string compare result has meaning, so it is reduced to an ordering here.
std::partial_ordering order_of(int c) {
    return c < 0 ? std::partial_ordering::less
                 : c > 0 ? std::partial_ordering::greater : std::partial_ordering::equivalent;
}

}  // namespace

bool operator==(const NodeValue& a, const NodeValue& b) {
    // Labels are compared as a sequence, so the same labels in another order make the nodes
    // unequal.
    return a.id == b.id && a.labels == b.labels && a.properties == b.properties;
}
bool operator==(const RelValue&, const RelValue&) = default;

std::string NodeValue::debug() const {
    std::string out = "NodeValue { id: " + id.debug() + ", labels: ";
    append_debug_labels(out, labels);
    out += ", properties: ";
    append_debug_map(out, properties);
    out += " }";
    return out;
}

std::string RelValue::debug() const {
    std::string out = "RelValue { edge_type: ";
    append_debug_quoted(out, edge_type);
    out += ", src: " + src.debug() + ", dst: " + dst.debug() + ", properties: ";
    append_debug_map(out, properties);
    out += " }";
    return out;
}

// Each case reads the alternative that kind() has just named, which is why the get_if results are
// dereferenced without a null test. The result owns its lists and maps: they are rebuilt element
// by element, so the cost grows with the whole nested value and the recursion is as deep as its
// nesting.
RuntimeValue RuntimeValue::from_value(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null: return null();
        case Value::Kind::Bool: return boolean(*v.get_if<bool>());
        case Value::Kind::I64: return integer(*v.get_if<int64_t>());
        case Value::Kind::F64: return float64(*v.get_if<double>());
        case Value::Kind::Str: return string(*v.get_if<std::string>());
        case Value::Kind::Bytes: return bytes(v.get_if<ByteString>()->bytes);
        case Value::Kind::Vec: return vector(*v.get_if<std::vector<float>>());
        case Value::Kind::VecI8: return RuntimeValue(Variant(*v.get_if<Int8Vector>()));
        case Value::Kind::Date: return date(v.get_if<DateDays>()->days);
        case Value::Kind::DateTime: return date_time(v.get_if<DateTimeMicros>()->micros);
        case Value::Kind::List: {
            RuntimeList out;
            for (const Value& e : *v.get_if<ValueList>()) out.push_back(from_value(e));
            return list(std::move(out));
        }
        case Value::Kind::Map: {
            RuntimeMap out;
            for (const auto& [k, e] : *v.get_if<PropertyMap>()) out.emplace(k, from_value(e));
            return map(std::move(out));
        }
    }
    // Reached only if kind() matches none of the cases above.
    return null();
}

std::partial_ordering RuntimeValue::partial_cmp(const RuntimeValue& a, const RuntimeValue& b) {
    const Variant& x = a.v_;
    const Variant& y = b.v_;
    // Integers meet floats as the nearest double, so integers beyond 2^53 may tie with a float.
    auto as_number = [](const Variant& v, double& out) {
        if (auto i = std::get_if<int64_t>(&v)) {
            out = static_cast<double>(*i);
            return true;
        }
        if (auto f = std::get_if<double>(&v)) {
            out = *f;
            return true;
        }
        return false;
    };
    if (x.index() != y.index()) {
        double l, r;
        // A NaN on either side makes this unordered as well.
        if (as_number(x, l) && as_number(y, r)) return l <=> r;
        return std::partial_ordering::unordered;
    }
    // Both sides hold the same alternative from here on, so the kind of a serves for b too. Two
    // integers are compared as int64_t and never pass through double, so 9007199254740993 stays
    // greater than 9007199254740992.
    switch (a.kind()) {
        case Kind::Bool: return std::get<bool>(x) <=> std::get<bool>(y);
        case Kind::Integer: return std::get<int64_t>(x) <=> std::get<int64_t>(y);
        case Kind::Float: return std::get<double>(x) <=> std::get<double>(y);
        case Kind::String:
            // Compares by bytes, not by locale: "Zebra" sorts before "apple" because 'Z' is 0x5A
            // and 'a' is 0x61.
            return order_of(std::get<std::string>(x).compare(std::get<std::string>(y)));
        case Kind::Date: return std::get<DateDays>(x).days <=> std::get<DateDays>(y).days;
        case Kind::DateTime:
            return std::get<DateTimeMicros>(x).micros <=> std::get<DateTimeMicros>(y).micros;
        // Null, lists, maps, nodes, relationships, paths, bytes and vectors have no order, not
        // even against an equal value: Null against Null is unordered.
        default: return std::partial_ordering::unordered;
    }
}

// Wraps the payload in its kind's name, so values that would look alike stay apart: the integer 5
// gives Integer(5) and a date of 5 days gives Date(5). Text already in out is kept, which lets the
// list and map printers call this for each element.
void RuntimeValue::append_debug(std::string& out) const {
    switch (kind()) {
        case Kind::Null: out += "Null"; return;
        case Kind::Bool: out += std::get<bool>(v_) ? "Bool(true)" : "Bool(false)"; return;
        case Kind::Integer: out += "Integer(" + std::to_string(std::get<int64_t>(v_)) + ")"; return;
        case Kind::Float: out += "Float(" + debug_float(std::get<double>(v_)) + ")"; return;
        case Kind::String:
            out += "String(";
            append_debug_quoted(out, std::get<std::string>(v_));
            out += ')';
            return;
        case Kind::List:
            out += "List(";
            append_debug_list(out, std::get<RuntimeList>(v_),
                              [&](const RuntimeValue& v) { v.append_debug(out); });
            out += ')';
            return;
        case Kind::Map:
            out += "Map(";
            append_debug_map(out, std::get<RuntimeMap>(v_));
            out += ')';
            return;
        case Kind::Node: out += "Node(" + std::get<NodeValue>(v_).debug() + ")"; return;
        case Kind::Rel: out += "Rel(" + std::get<RelValue>(v_).debug() + ")"; return;
        case Kind::Date: out += "Date(" + std::to_string(std::get<DateDays>(v_).days) + ")"; return;
        case Kind::DateTime:
            out += "DateTime(" + std::to_string(std::get<DateTimeMicros>(v_).micros) + ")";
            return;
        case Kind::Bytes:
            out += "Bytes(";
            append_debug_payload(out, std::get<ByteString>(v_));
            out += ')';
            return;
        case Kind::Vector:
            out += "Vector(";
            append_debug_payload(out, std::get<std::vector<float>>(v_));
            out += ')';
            return;
        case Kind::Vector8:
            out += "Vector8 ";
            append_debug_payload(out, std::get<Int8Vector>(v_));
            return;
        case Kind::Path:
            out += "Path(";
            append_debug_list(out, std::get<PathValue>(v_).items,
                              [&](const RuntimeValue& v) { v.append_debug(out); });
            out += ')';
            return;
    }
}

std::string RuntimeValue::debug() const {
    std::string out;
    append_debug(out);
    return out;
}

// Keeps a missing value apart from a present null: the first gives None, the second Some(Null).
std::string debug_optional(const std::optional<RuntimeValue>& v) {
    if (!v) return "None";
    return "Some(" + v->debug() + ")";
}

}  // namespace korvel
