/*
 * Writes values as structural debug text and decides whether a value can be stored as JSON and
 * read back. The debug functions append to one string owned by the caller and recurse through
 * lists and maps. The storage check also recurses, with check_value and check_map calling each
 * other and passing down the number of JSON containers already open. It stops at a fault, and each
 * map on the way back out puts its key in front of the message.
 */
#include "core/value.h"

#include <cmath>

#include "core/json/json_reader.h"
#include "core/text.h"
#include "core/utf8.h"

namespace korvel {
namespace {

// Expects a NaN or an infinity; a finite float would be named as an infinity. NaN is tested first
// because every comparison with it is false, which would make it "infinity".
std::string non_finite_name(float f) {
    if (std::isnan(f)) return "NaN";
    return f < 0 ? "-infinity" : "infinity";
}

}  // namespace

void append_debug_payload(std::string& out, const ByteString& b) {
    std::string_view s = b.bytes;
    out += '[';
    for (size_t i = 0; i < s.size(); ++i) {
        if (i) out += ", ";
        // Through unsigned char, so byte 0xFF prints as 255 and not as -1 where char is signed.
        out += std::to_string(static_cast<unsigned char>(s[i]));
    }
    out += ']';
}

void append_debug_payload(std::string& out, const std::vector<float>& v) {
    append_debug_list(out, v, [&](float f) { out += debug_float(f); });
}

void append_debug_payload(std::string& out, const Int8Vector& q) {
    out += "{ codes: ";
    // to_string promotes the int8_t to int, so code 65 prints as 65 and not as the letter A.
    append_debug_list(out, q.codes, [&](int8_t c) { out += std::to_string(c); });
    out += ", scale: " + debug_float(q.scale) + " }";
}

// Kind is the variant's index, so each case must name the alternative at that position; std::get
// throws if the two fall out of step.
void Value::append_debug(std::string& out) const {
    switch (kind()) {
        case Kind::Null: out += "Null"; return;
        case Kind::Bool: out += std::get<bool>(v_) ? "Bool(true)" : "Bool(false)"; return;
        case Kind::I64: out += "I64(" + std::to_string(std::get<int64_t>(v_)) + ")"; return;
        case Kind::F64: out += "F64(" + debug_float(std::get<double>(v_)) + ")"; return;
        case Kind::Str:
            out += "Str(";
            append_debug_quoted(out, std::get<std::string>(v_));
            out += ')';
            return;
        case Kind::Bytes:
            out += "Bytes(";
            append_debug_payload(out, std::get<ByteString>(v_));
            out += ')';
            return;
        case Kind::Vec:
            out += "Vec(";
            append_debug_payload(out, std::get<std::vector<float>>(v_));
            out += ')';
            return;
        case Kind::VecI8:
            // No parentheses here, because the payload brings its own braces: VecI8 { codes: [1,
            // -2], scale: 0.5 }.
            out += "VecI8 ";
            append_debug_payload(out, std::get<Int8Vector>(v_));
            return;
        case Kind::Date:
            out += "Date(" + std::to_string(std::get<DateDays>(v_).days) + ")";
            return;
        case Kind::DateTime:
            out += "DateTime(" + std::to_string(std::get<DateTimeMicros>(v_).micros) + ")";
            return;
        case Kind::List:
            out += "List(";
            append_debug_list(out, std::get<ValueList>(v_),
                              [&](const Value& v) { v.append_debug(out); });
            out += ')';
            return;
        case Kind::Map:
            out += "Map(";
            // The qualification is needed: inside the class, the member append_debug hides the
            // free function of the same name.
            korvel::append_debug(out, std::get<PropertyMap>(v_));
            out += ')';
            return;
    }
}

std::string Value::debug() const {
    std::string out;
    append_debug(out);
    return out;
}

// Entries come out in the map's key order, so equal key sets print in the same order however they
// were inserted.
void append_debug(std::string& out, const PropertyMap& map) {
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

// `i` is reported counting from 0: a NaN in third place reads "float vector element 2 is NaN;
// ...".
std::optional<std::string> non_finite_element(size_t i, float f) {
    if (std::isfinite(f)) return std::nullopt;
    return "float vector element " + std::to_string(i) + " is " + non_finite_name(f) +
           "; stored vector elements must be finite";
}

std::optional<std::string> non_finite_scale(float scale) {
    if (std::isfinite(scale)) return std::nullopt;
    return "int8 vector scale is " + non_finite_name(scale) + "; a stored scale must be finite";
}

namespace {

// A record opens two JSON containers (itself and its property map) around each property value,
// and the reader opens at most kDepthBudget - 1 at once.
constexpr int kRecordLevels = 2;
constexpr int kMaxLevels = json::kDepthBudget - 1;

// JSON containers the value's own text opens before its items: {"$list":[...]} two, a float
// vector one, {"$i8vec":[scale,[...]]} three.
int own_levels(const Value& v) {
    // Depends on the kind alone, so an empty list counts as much as a full one. The counts must
    // follow the JSON form of each kind: one too low would let through a record the reader
    // refuses.
    switch (v.kind()) {
        case Value::Kind::Vec:
        case Value::Kind::Date:
        case Value::Kind::DateTime: return 1;
        case Value::Kind::Bytes:
        case Value::Kind::List:
        case Value::Kind::Map: return 2;
        case Value::Kind::VecI8: return 3;
        default: return 0;
    }
}

// Declared ahead because check_value and check_map call each other.
CoreResult<void> check_map(const PropertyMap& map, int levels);

// `levels`: containers already open around the value. Stops at the budget, so a deep value does
// not recurse deeper than the reader would.
CoreResult<void> check_value(const Value& v, int levels) {
    // A property holding a list of float vectors starts at 2, reaches 4 at the list and 5 at each
    // vector. The limit is tested before the contents are looked at, and a total equal to
    // kMaxLevels still passes.
    levels += own_levels(v);
    if (levels > kMaxLevels) {
        return err(CoreError::type("value nested too deeply: a stored record opens at most " +
                                   std::to_string(kMaxLevels) + " JSON levels"));
    }
    // The pointers from get_if are dereferenced unchecked because the case has already fixed which
    // alternative is held.
    switch (v.kind()) {
        case Value::Kind::Vec: {
            const auto& xs = *v.get_if<std::vector<float>>();
            for (size_t i = 0; i < xs.size(); ++i) {
                if (auto fault = non_finite_element(i, xs[i])) return err(CoreError::type(*fault));
            }
            return {};
        }
        case Value::Kind::VecI8: {
            if (auto fault = non_finite_scale(v.get_if<Int8Vector>()->scale)) {
                return err(CoreError::type(*fault));
            }
            return {};
        }
        case Value::Kind::List:
            // Items get the level count that includes this list. No item index is added to a
            // message, unlike the keys that check_map adds.
            for (const Value& e : *v.get_if<ValueList>()) KORVEL_TRY(check_value(e, levels));
            return {};
        case Value::Kind::Map: return check_map(*v.get_if<PropertyMap>(), levels);
        case Value::Kind::Str:
            // The JSON reader refuses malformed UTF-8, so such a record could never be read back.
            if (!utf8::is_valid(*v.get_if<std::string>())) {
                return err(CoreError::type("string value is not valid UTF-8"));
            }
            return {};
        // A NaN or infinite F64 passes here, since its JSON form is null and can be read back.
        default: return {};
    }
}

CoreResult<void> check_map(const PropertyMap& map, int levels) {
    for (const auto& [k, v] : map) {
        // Not named in the message: the message itself must stay valid text.
        if (!utf8::is_valid(k)) return err(CoreError::type("map key is not valid UTF-8"));
        auto r = check_value(v, levels);
        if (!r) {
            CoreError e = std::move(r).error();
            // The key was checked above, so quoting it keeps the message valid UTF-8. Prefixes
            // build from the inside out: a bad string under b inside a gives "property `a`:
            // property `b`: string value is not valid UTF-8".
            e.text = "property `" + k + "`: " + e.text;
            return err(std::move(e));
        }
    }
    return {};
}

}  // namespace

// Treats `v` as one property of a record, so the count starts with the record's own two
// containers.
CoreResult<void> check_storable(const Value& v) { return check_value(v, kRecordLevels); }

// Calls check_map directly because this map is the record's property map, already counted in
// kRecordLevels; going through check_value would add two levels for it again.
CoreResult<void> check_storable(const PropertyMap& map) { return check_map(map, kRecordLevels); }

}  // namespace korvel
