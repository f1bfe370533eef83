/*
 * Writes values and property maps as compact JSON text and reads them back. Kinds without a plain
 * JSON form are wrapped in an object with a single $ key; a bare array stands for a float vector,
 * which is why lists need a tag too. Writing recurses through Value::serialize and
 * serialize_property_map, which append to one string. Reading recurses through Value::deserialize
 * and read_tagged, which advance one shared json::Reader, and the first error ends it through
 * KORVEL_TRY.
 */
#include "core/record_json.h"

#include <iterator>

#include "core/json/json_writer.h"
#include "core/property_document.h"

namespace korvel {
namespace {

// The tags of the tagged object form, in the order error messages list them.
constexpr std::string_view kDate = "$date";
constexpr std::string_view kDateTime = "$datetime";
constexpr std::string_view kList = "$list";
constexpr std::string_view kMap = "$map";
constexpr std::string_view kBytes = "$bytes";
constexpr std::string_view kI8Vec = "$i8vec";

// Leaves the object open after the colon: the caller appends the payload and the closing brace.
// The tag is written unescaped, so it must hold nothing that JSON would escape.
void open_tag(std::string& out, std::string_view tag) {
    out += "{\"";
    out += tag;
    out += "\":";
}

json::JsonResult<std::vector<float>> read_float_vector(json::Reader& r) {
    KORVEL_TRY(r.begin_array("a sequence"));
    std::vector<float> out;
    while (KORVEL_TRY(r.next_element())) {
        // Elements are read as doubles and narrowed, so the expected kind is "f64"; one beyond
        // the float range would narrow to an infinity, which no writer may store.
        float f = json::narrow_to_f32(KORVEL_TRY(r.read_f64("f64")));
        // The element is not stored yet, so out.size() is its index.
        if (auto fault = non_finite_element(out.size(), f)) return err(r.error(*fault));
        out.push_back(f);
    }
    return out;
}

// Expects the reader just past the tag's key and reads only the payload; the caller deals with the
// end of the object. The last branch takes whatever tag is left, so unknown tags must be rejected
// before the call.
json::JsonResult<Value> read_tagged(json::Reader& r, std::string_view tag) {
    if (tag == kDate) return Value::date(KORVEL_TRY(r.read_i32("i32")));
    if (tag == kDateTime) return Value::date_time(KORVEL_TRY(r.read_i64("i64")));
    if (tag == kList) {
        KORVEL_TRY(r.begin_array("a sequence"));
        ValueList items;
        while (KORVEL_TRY(r.next_element())) items.push_back(KORVEL_TRY(Value::deserialize(r)));
        return Value::list(std::move(items));
    }
    if (tag == kMap) return Value::map(KORVEL_TRY(record_json::deserialize_property_map(r)));
    if (tag == kBytes) {
        KORVEL_TRY(r.begin_array("a sequence"));
        std::string bytes;
        while (KORVEL_TRY(r.next_element())) {
            // The cast keeps the bits: 200 becomes the char that serialize turns back into 200
            // through unsigned char.
            bytes.push_back(static_cast<char>(KORVEL_TRY(r.read_u8("u8"))));
        }
        return Value::bytes(std::move(bytes));
    }
    // "$i8vec": [scale, [codes...]]
    constexpr std::string_view kPair = "a tuple of size 2";
    KORVEL_TRY(r.begin_array(kPair));
    // The pair is stepped through by hand so that a short one reports its real length: [] fails
    // here with 0, and [0.5] fails below with 1.
    if (!KORVEL_TRY(r.next_element())) return err(r.invalid_length(0, kPair));
    float scale = KORVEL_TRY(r.read_f32("f32"));
    if (auto fault = non_finite_scale(scale)) return err(r.error(*fault));
    if (!KORVEL_TRY(r.next_element())) return err(r.invalid_length(1, kPair));
    KORVEL_TRY(r.begin_array("a sequence"));
    std::vector<int8_t> codes;
    while (KORVEL_TRY(r.next_element())) codes.push_back(KORVEL_TRY(r.read_i8("i8")));
    // The loop above has already run to the end of the codes, so this closes the outer pair.
    KORVEL_TRY(r.end_array());
    return Value::vec_i8(std::move(codes), scale);
}

}  // namespace

// Appends without clearing `out`, so nested values go straight into the text of their parent.
void Value::serialize(std::string& out) const {
    switch (kind()) {
        case Kind::Null: out += "null"; return;
        case Kind::Bool: out += std::get<bool>(v_) ? "true" : "false"; return;
        case Kind::I64: json::append_i64(out, std::get<int64_t>(v_)); return;
        case Kind::F64: json::append_f64(out, std::get<double>(v_)); return;
        case Kind::Str: json::append_string(out, std::get<std::string>(v_)); return;
        case Kind::Bytes: {
            open_tag(out, kBytes);
            out += '[';
            bool first = true;
            for (char c : std::get<ByteString>(v_).bytes) {
                if (!first) out += ',';
                first = false;
                // Where char is signed, a byte of 0x80 or more would become a huge unsigned number
                // without this cast.
                json::append_u64(out, static_cast<unsigned char>(c));
            }
            out += "]}";
            return;
        }
        // Written without a tag, since deserialize takes a bare array as a float vector.
        case Kind::Vec: {
            out += '[';
            bool first = true;
            for (float f : std::get<std::vector<float>>(v_)) {
                if (!first) out += ',';
                first = false;
                json::append_f32(out, f);
            }
            out += ']';
            return;
        }
        // Scale 0.5 with codes 1 and -2 gives {"$i8vec":[0.5,[1,-2]]}.
        case Kind::VecI8: {
            const Int8Vector& q = std::get<Int8Vector>(v_);
            open_tag(out, kI8Vec);
            out += '[';
            json::append_f32(out, q.scale);
            out += ",[";
            for (size_t i = 0; i < q.codes.size(); ++i) {
                if (i) out += ',';
                json::append_i64(out, q.codes[i]);
            }
            out += "]]}";
            return;
        }
        case Kind::Date:
            open_tag(out, kDate);
            json::append_i64(out, std::get<DateDays>(v_).days);
            out += '}';
            return;
        case Kind::DateTime:
            open_tag(out, kDateTime);
            json::append_i64(out, std::get<DateTimeMicros>(v_).micros);
            out += '}';
            return;
        case Kind::List: {
            open_tag(out, kList);
            out += '[';
            bool first = true;
            for (const Value& v : std::get<ValueList>(v_)) {
                if (!first) out += ',';
                first = false;
                v.serialize(out);
            }
            out += "]}";
            return;
        }
        case Kind::Map:
            open_tag(out, kMap);
            record_json::serialize_property_map(std::get<PropertyMap>(v_), out);
            out += '}';
            return;
    }
}

json::JsonResult<Value> Value::deserialize(json::Reader& r) {
    // Peeking only chooses the branch; the branch itself then reads the token.
    json::Kind k = KORVEL_TRY(r.peek());
    switch (k) {
        case json::Kind::Null: KORVEL_TRY(r.read_null()); return Value();
        case json::Kind::Bool: return Value::boolean(KORVEL_TRY(r.read_bool()));
        case json::Kind::String: return Value::str(KORVEL_TRY(r.read_string()));
        case json::Kind::Number: {
            json::Number n = KORVEL_TRY(r.read_number());
            switch (n.type) {
                // Integer texts above i64 keep their 64 bits: 18446744073709551615 is -1.
                case json::Number::Type::U64: return Value::i64(static_cast<int64_t>(n.u));
                case json::Number::Type::I64: return Value::i64(n.i);
                case json::Number::Type::F64: return Value::f64(n.f);
            }
            return Value::f64(n.f);
        }
        // [1,2] therefore reads as a float vector, not as a list, and an array holding a string is
        // an error.
        case json::Kind::Array: return Value::vec(KORVEL_TRY(read_float_vector(r)));
        case json::Kind::Object: break;
    }
    KORVEL_TRY(r.begin_object("a map"));
    std::string tag;
    if (!KORVEL_TRY(r.next_key(tag))) return Value();  // {} is Null
    // Checked before the payload is read, because read_tagged treats any tag it does not test for
    // as $i8vec.
    if (tag != kDate && tag != kDateTime && tag != kList && tag != kMap && tag != kBytes &&
        tag != kI8Vec) {
        return err(r.unknown_field(tag, {kDate, kDateTime, kList, kMap, kBytes, kI8Vec}));
    }
    Value v = KORVEL_TRY(read_tagged(r, tag));
    std::string extra;
    // {"$date":1,"x":2} fails here. The call is needed for valid input too: it takes the reader
    // past the closing brace, which would otherwise be left in front of whatever follows the
    // value.
    if (KORVEL_TRY(r.next_key(extra))) return err(r.error(tag + " map must have exactly one key"));
    return v;
}

namespace record_json {

// Nothing is sorted here; the key order is the iteration order of the map.
void serialize_property_map(const PropertyMap& map, std::string& out) {
    out += '{';
    bool first = true;
    for (const auto& [k, v] : map) {
        if (!first) out += ',';
        first = false;
        json::append_string(out, k);
        out += ':';
        v.serialize(out);
    }
    out += '}';
}

namespace {

// Entries into a map. Maps are written with their keys ascending, so a key past the last one
// goes at the end without a search.
class MapSink final : public PropertySink {
public:
    void null(std::string_view key) override { put(key, Value()); }
    void boolean(std::string_view key, bool v) override { put(key, Value::boolean(v)); }
    void integer(std::string_view key, int64_t v) override { put(key, Value::i64(v)); }
    void real(std::string_view key, double v) override { put(key, Value::f64(v)); }
    void text(std::string_view key, std::string_view v) override { put(key, Value::str(std::string(v))); }
    void value(std::string_view key, Value v) override { put(key, std::move(v)); }
    PropertyMap map;

private:
    // Keys a, c, b put a and c at the end and send b through the search. A second c is not greater
    // than the last key, so it also takes the search and replaces the earlier value.
    void put(std::string_view key, Value v) {
        // The empty test must come first, as an empty map has no element before end().
        if (map.empty() || std::string_view(std::prev(map.end())->first) < key) {
            // emplace_hint would keep the old value of a key already present, so this branch needs
            // the key to be strictly greater than the last.
            map.emplace_hint(map.end(), std::string(key), std::move(v));
        } else {
            map.insert_or_assign(std::string(key), std::move(v));
        }
    }
};

}  // namespace

// Entries collect in a local sink, so an error part way through hands no partial map to the
// caller.
json::JsonResult<PropertyMap> deserialize_property_map(json::Reader& r) {
    MapSink sink;
    KORVEL_TRY(read_properties(r, sink));
    // A member of a local is not moved implicitly on return; without std::move the whole map would
    // be copied.
    return std::move(sink.map);
}

json::JsonResult<PropertyMap> properties_from_slice(std::string_view bytes) {
    MapSink sink;
    KORVEL_TRY(read_properties(bytes, sink));
    return std::move(sink.map);
}

json::JsonResult<Value> value_from_slice(std::string_view bytes) {
    json::Reader r(bytes);
    Value v = KORVEL_TRY(Value::deserialize(r));
    // deserialize stops after one value, so without this step the text `1 2` would be accepted as
    // 1.
    KORVEL_TRY(r.finish());
    return v;
}

}  // namespace record_json
}  // namespace korvel
