#include "core/value.h"

#include <cmath>

#include "core/text.h"
#include "core/utf8.h"

namespace korvel {
namespace {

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
        out += std::to_string(static_cast<unsigned char>(s[i]));
    }
    out += ']';
}

void append_debug_payload(std::string& out, const std::vector<float>& v) {
    append_debug_list(out, v, [&](float f) { out += debug_float(f); });
}

void append_debug_payload(std::string& out, const Int8Vector& q) {
    out += "{ codes: ";
    append_debug_list(out, q.codes, [&](int8_t c) { out += std::to_string(c); });
    out += ", scale: " + debug_float(q.scale) + " }";
}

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

std::optional<std::string> non_finite_element(size_t i, float f) {
    if (std::isfinite(f)) return std::nullopt;
    return "float vector element " + std::to_string(i) + " is " + non_finite_name(f) +
           "; stored vector elements must be finite";
}

std::optional<std::string> non_finite_scale(float scale) {
    if (std::isfinite(scale)) return std::nullopt;
    return "int8 vector scale is " + non_finite_name(scale) + "; a stored scale must be finite";
}

CoreResult<void> check_storable(const Value& v) {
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
            for (const Value& e : *v.get_if<ValueList>()) KORVEL_TRY(check_storable(e));
            return {};
        case Value::Kind::Map: return check_storable(*v.get_if<PropertyMap>());
        case Value::Kind::Str:
            // The JSON reader refuses malformed UTF-8, so such a record could never be read back.
            if (!utf8::is_valid(*v.get_if<std::string>())) {
                return err(CoreError::type("string value is not valid UTF-8"));
            }
            return {};
        default: return {};
    }
}

CoreResult<void> check_storable(const PropertyMap& map) {
    for (const auto& [k, v] : map) {
        // Not named in the message: the message itself must stay valid text.
        if (!utf8::is_valid(k)) return err(CoreError::type("map key is not valid UTF-8"));
        auto r = check_storable(v);
        if (!r) {
            CoreError e = std::move(r).error();
            e.text = "property `" + k + "`: " + e.text;
            return err(std::move(e));
        }
    }
    return {};
}

}  // namespace korvel
