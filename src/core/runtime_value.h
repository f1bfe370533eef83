// RuntimeValue: the value type the query engine computes with, its partial order (ORDER BY,
// comparisons, joins) and the debug text that user-visible messages embed.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/node_id.h"
#include "core/value.h"

namespace korvel {

class RuntimeValue;

// Keys ascending by their bytes.
using RuntimeMap = std::map<std::string, RuntimeValue, std::less<>>;
using RuntimeList = std::vector<RuntimeValue>;

struct NodeValue {
    NodeId id;
    std::vector<std::string> labels;
    RuntimeMap properties;
    // Set by reads that kept only what the query needs (a scan's projection, a target whose
    // labels alone were tested, a procedure's bare node): the labels and properties may be a
    // part of the stored ones, so a write must start from the stored record instead.
    bool projected = false;

    // NodeValue { id: NodeId(...), labels: ["A"], properties: {"k": Integer(1)} }
    std::string debug() const;
    // Compares id, labels and properties (not `projected`); in the .cpp, where RuntimeValue is
    // complete.
    friend bool operator==(const NodeValue&, const NodeValue&);
};

struct RelValue {
    std::string edge_type;
    NodeId src;
    NodeId dst;
    RuntimeMap properties;

    // RelValue { edge_type: "T", src: NodeId(...), dst: NodeId(...), properties: {} }
    std::string debug() const;
    friend bool operator==(const RelValue&, const RelValue&);  // defaulted in the .cpp
};

// A path: its nodes and relationships in walk order.
struct PathValue {
    RuntimeList items;
    friend bool operator==(const PathValue&, const PathValue&) = default;
};

class RuntimeValue {
public:
    enum class Kind : uint8_t {
        Null, Bool, Integer, Float, String, List, Map, Node, Rel, Date, DateTime, Bytes, Vector,
        Vector8, Path
    };
    using Variant = std::variant<std::monostate, bool, int64_t, double, std::string, RuntimeList,
                                 RuntimeMap, NodeValue, RelValue, DateDays, DateTimeMicros,
                                 ByteString, std::vector<float>, Int8Vector, PathValue>;

    RuntimeValue() = default;  // Null
    explicit RuntimeValue(Variant v) : v_(std::move(v)) {}

    static RuntimeValue null() { return RuntimeValue(); }
    static RuntimeValue boolean(bool v) { return RuntimeValue(Variant(std::in_place_index<1>, v)); }
    static RuntimeValue integer(int64_t v) {
        return RuntimeValue(Variant(std::in_place_index<2>, v));
    }
    static RuntimeValue float64(double v) {
        return RuntimeValue(Variant(std::in_place_index<3>, v));
    }
    static RuntimeValue string(std::string v) {
        return RuntimeValue(Variant(std::in_place_index<4>, std::move(v)));
    }
    static RuntimeValue list(RuntimeList v) { return RuntimeValue(Variant(std::move(v))); }
    static RuntimeValue map(RuntimeMap v) { return RuntimeValue(Variant(std::move(v))); }
    static RuntimeValue node(NodeValue v) { return RuntimeValue(Variant(std::move(v))); }
    static RuntimeValue rel(RelValue v) { return RuntimeValue(Variant(std::move(v))); }
    static RuntimeValue date(int32_t days) { return RuntimeValue(Variant(DateDays{days})); }
    static RuntimeValue date_time(int64_t micros) {
        return RuntimeValue(Variant(DateTimeMicros{micros}));
    }
    static RuntimeValue bytes(std::string v) {
        return RuntimeValue(Variant(ByteString{std::move(v)}));
    }
    static RuntimeValue vector(std::vector<float> v) { return RuntimeValue(Variant(std::move(v))); }
    static RuntimeValue vector8(std::vector<int8_t> codes, float scale) {
        return RuntimeValue(Variant(Int8Vector{std::move(codes), scale}));
    }
    static RuntimeValue path(RuntimeList items) {
        return RuntimeValue(Variant(PathValue{std::move(items)}));
    }
    // The runtime form of a stored property value (I64 -> Integer, Vec -> Vector, ...).
    static RuntimeValue from_value(const Value& v);
    // A Node / Rel value of a stored node or relationship, every property converted as above.
    // `projected`: the record holds only some of the node's properties (NodeValue::projected).
    static RuntimeValue from_node_record(const NodeId& id, const std::set<std::string>& labels,
                                         const PropertyMap& properties, bool projected = false);
    static RuntimeValue from_rel_record(const std::string& edge_type, const NodeId& src,
                                        const NodeId& dst, const PropertyMap& properties);

    // "NULL", "BOOLEAN", "INTEGER", ... as type errors name values; both vectors are "VECTOR".
    std::string_view type_name() const;

    // A query vector as 32-bit floats: a List of Integers and Floats (each rounded to nearest),
    // a Vector (copied) or an int8 vector (code times scale); none for anything else.
    std::optional<std::vector<float>> to_f32_list() const;

    // Identity: same variant and equal payloads, recursively (floats by IEEE ==, so 0.0 is
    // -0.0 and NaN is nothing; Integer 1 is not Float 1.0; Null is Null).
    static bool structural_eq(const RuntimeValue& a, const RuntimeValue& b) { return a == b; }

    // Appends the bytes that grouping, DISTINCT and UNION compare: two values share them
    // exactly when those treat them as one (1 and 1.0 differ; 0.0 and -0.0 do not; nodes by id,
    // relationships by type and endpoints). Keys of several values concatenate unambiguously.
    static void canonical_key(std::string& out, const RuntimeValue& v);

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    bool is_null() const { return v_.index() == 0; }
    const Variant& variant() const { return v_; }
    Variant& variant() { return v_; }
    template <class T>
    const T* get_if() const {
        return std::get_if<T>(&v_);
    }

    // less / equivalent / greater, or unordered when the pair is incomparable: Null with
    // anything, NaN, different kinds (except Integer with Float, compared as doubles), and every
    // List, Map, Node, Rel, Bytes, Vector, Vector8 and Path.
    static std::partial_ordering partial_cmp(const RuntimeValue& a, const RuntimeValue& b);

    // Structural text: Integer(-5), String("a"), Vector8 { codes: [1], scale: 0.5 }.
    std::string debug() const;
    void append_debug(std::string& out) const;

    // Structural equality (floats by ==).
    friend bool operator==(const RuntimeValue&, const RuntimeValue&) = default;

private:
    Variant v_;
};

// Cypher equality (=, IN, simple CASE): never true with a Null operand; 1 equals 1.0; inside
// lists and maps elements compare structurally; nodes by id, relationships by type and
// endpoints; vectors and paths equal nothing.
bool runtime_values_equal(const RuntimeValue& a, const RuntimeValue& b);

// "None" or "Some(" debug ")".
std::string debug_optional(const std::optional<RuntimeValue>& v);

}  // namespace korvel
