// Type names, Cypher equality and canonical keys of query values, and their construction from
// stored nodes and relationships.
#include <bit>
#include <charconv>

#include "core/hex.h"
#include "core/runtime_value.h"

namespace korvel {
namespace {

// The longest value, -9223372036854775808, takes 20 characters, so the 24-byte buffer always
// suffices and the error code needs no check.
void append_decimal(std::string& out, int64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void append_decimal(std::string& out, uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// Writes the header of a variable-length part, such as "S3:" ahead of "abc". The count fixes where
// the payload ends, so the payload may itself hold ';' or ':' without running into the next key.
void append_count(std::string& out, char tag, size_t n) {
    out += tag;
    append_decimal(out, static_cast<uint64_t>(n));
    out += ':';
}

// The end hint makes each insertion cheap when the keys arrive in ascending order; in another
// order the map still comes out sorted.
RuntimeMap convert_properties(const PropertyMap& props) {
    RuntimeMap out;
    for (const auto& [k, v] : props) out.emplace_hint(out.end(), k, RuntimeValue::from_value(v));
    return out;
}

}  // namespace

// The set yields the labels ascending and without duplicates, so two reads of the same labels
// build equal vectors.
RuntimeValue RuntimeValue::from_node_record(const NodeId& id, const std::set<std::string>& labels,
                                            const PropertyMap& properties, bool projected) {
    return node(NodeValue{id, std::vector<std::string>(labels.begin(), labels.end()),
                          convert_properties(properties), projected});
}

RuntimeValue RuntimeValue::from_rel_record(const std::string& edge_type, const NodeId& src,
                                           const NodeId& dst, const PropertyMap& properties) {
    return rel(RelValue{edge_type, src, dst, convert_properties(properties)});
}

std::string_view RuntimeValue::type_name() const {
    // Indexed by the variant's alternative, so the names must stay in the order of Variant and
    // Kind; indexes 12 and 13 both read "VECTOR".
    static constexpr std::string_view kNames[] = {
        "NULL", "BOOLEAN", "INTEGER", "FLOAT", "STRING", "LIST", "MAP", "NODE",
        "RELATIONSHIP", "DATE", "DATETIME", "BYTES", "VECTOR", "VECTOR", "PATH"};
    return kNames[v_.index()];
}

// The mixed number cases must come before the test for different kinds, which would otherwise make
// 1 = 1.0 false.
bool runtime_values_equal(const RuntimeValue& a, const RuntimeValue& b) {
    using K = RuntimeValue::Kind;
    const K ka = a.kind();
    const K kb = b.kind();
    // The integer is rounded to a double first, so above 2^53 neighbours can meet:
    // 9007199254740993 equals 9007199254740992.0.
    if (ka == K::Integer && kb == K::Float) {
        return static_cast<double>(*a.get_if<int64_t>()) == *b.get_if<double>();
    }
    if (ka == K::Float && kb == K::Integer) {
        return *a.get_if<double>() == static_cast<double>(*b.get_if<int64_t>());
    }
    if (ka != kb) return false;
    switch (ka) {
        // Differs from structural_eq, where Null matches Null.
        case K::Null: return false;
        case K::Bool:
        case K::Integer:
        case K::Float:
        case K::String:
        case K::Bytes:
        case K::Date:
        case K::DateTime:
        case K::List:
        case K::Map:
            // Elements of lists and maps compare structurally, which is the variant's ==.
            return a == b;
        // The id alone decides, so a projected node equals the full record of the same node.
        case K::Node: return a.get_if<NodeValue>()->id == b.get_if<NodeValue>()->id;
        case K::Rel: {
            const RelValue& x = *a.get_if<RelValue>();
            const RelValue& y = *b.get_if<RelValue>();
            return x.edge_type == y.edge_type && x.src == y.src && x.dst == y.dst;
        }
        // False even when a value is compared with itself.
        case K::Vector:
        case K::Vector8:
        case K::Path: return false;
    }
    return false;
}

// Each kind opens with its own letter and then either ends in ';', has a fixed width or states its
// length up front. That keeps values of different kinds apart, as with "I5;" and "D5;", and lets
// keys be appended one after another. Containers recurse, so the list [1, "a"] becomes
// "L2:I1;S1:a".
void RuntimeValue::canonical_key(std::string& out, const RuntimeValue& v) {
    switch (v.kind()) {
        case Kind::Null: out += "Z;"; return;
        case Kind::Bool: out += *v.get_if<bool>() ? "B1" : "B0"; return;
        case Kind::Integer:
            out += 'I';
            append_decimal(out, *v.get_if<int64_t>());
            out += ';';
            return;
        case Kind::Float: {
            double d = *v.get_if<double>();
            // The test holds for both zeros, and the assignment leaves the positive one; without
            // it their sign bits would give two keys. NaN fails the test and keeps its bits, so
            // NaNs with the same bits share a key although == never matches them.
            if (d == 0.0) d = 0.0;  // -0.0 groups with 0.0
            out += 'F';
            out += hex::fixed(std::bit_cast<uint64_t>(d), 16);
            out += ';';
            return;
        }
        case Kind::String: {
            const std::string& s = *v.get_if<std::string>();
            append_count(out, 'S', s.size());
            out += s;
            return;
        }
        case Kind::List: {
            const RuntimeList& l = *v.get_if<RuntimeList>();
            append_count(out, 'L', l.size());
            for (const RuntimeValue& e : l) canonical_key(out, e);
            return;
        }
        case Kind::Map: {
            const RuntimeMap& m = *v.get_if<RuntimeMap>();
            append_count(out, 'M', m.size());
            // The map iterates in ascending key order, so equal maps write the same bytes however
            // they were filled. Each key carries its length: {"k": 1} becomes "M1:1=kI1;".
            for (const auto& [k, e] : m) {
                append_decimal(out, static_cast<uint64_t>(k.size()));
                out += '=';
                out += k;
                canonical_key(out, e);
            }
            return;
        }
        case Kind::Node:
            out += 'N';
            out += v.get_if<NodeValue>()->id.to_string();
            out += ';';
            return;
        case Kind::Rel: {
            const RelValue& r = *v.get_if<RelValue>();
            // The type's length comes first because its text may contain any character, including
            // '>' and ';'. Properties stay out of the key.
            append_count(out, 'R', r.edge_type.size());
            out += r.edge_type;
            out += r.src.to_string();
            out += '>';
            out += r.dst.to_string();
            out += ';';
            return;
        }
        case Kind::Date:
            out += 'D';
            append_decimal(out, static_cast<int64_t>(v.get_if<DateDays>()->days));
            out += ';';
            return;
        case Kind::DateTime:
            out += 'T';
            append_decimal(out, v.get_if<DateTimeMicros>()->micros);
            out += ';';
            return;
        case Kind::Bytes: {
            const std::string& b = v.get_if<ByteString>()->bytes;
            // Counts the raw bytes, not the hex text that follows.
            append_count(out, 'Y', b.size());
            for (char c : b) hex::append_byte(out, static_cast<uint8_t>(c));
            return;
        }
        case Kind::Vector: {
            const auto& f = *v.get_if<std::vector<float>>();
            append_count(out, 'V', f.size());
            for (float x : f) out += hex::fixed(std::bit_cast<uint32_t>(x), 8);
            return;
        }
        case Kind::Vector8: {
            const Int8Vector& q = *v.get_if<Int8Vector>();
            out += 'W';
            // The scale is part of the key, so the same codes under another scale form another
            // group.
            out += hex::fixed(std::bit_cast<uint32_t>(q.scale), 8);
            out += ':';
            append_decimal(out, static_cast<uint64_t>(q.codes.size()));
            out += ':';
            for (int8_t c : q.codes) hex::append_byte(out, static_cast<uint8_t>(c));
            return;
        }
        case Kind::Path: {
            const RuntimeList& items = v.get_if<PathValue>()->items;
            append_count(out, 'P', items.size());
            for (const RuntimeValue& e : items) canonical_key(out, e);
            return;
        }
    }
}

}  // namespace korvel
