/*
 * Converts one column statistic between a StatScalar and its tagged JSON form. The kind named by
 * the tag decides which field of the scalar is live (b, i, f or bytes) and which reader or writer
 * call handles it, so the switches in read_value and StatScalarJson::write must stay in step. The
 * two functions at the end wrap this for statistics that may be null.
 */
#include "storage/manifest/stat_scalar.h"

#include <cmath>

namespace korvel {

using json::JsonResult;
using Kind = StatScalar::Kind;

namespace {

constexpr std::string_view kExpecting = "adjacently tagged enum StatScalar";

StatScalar make(Kind k) {
    StatScalar s;
    s.kind = k;
    return s;
}

// Expects s.kind to be set already and fills just the field that kind uses. Int32 and Date32 share
// i with the 64-bit kinds but go through read_i32, so 3000000000 fits an Int64 and not an Int32.
JsonResult<void> read_value(json::Reader& r, StatScalar& s) {
    switch (s.kind) {
        case Kind::Bool: s.b = KORVEL_TRY(r.read_bool()); break;
        case Kind::Int32:
        case Kind::Date32: s.i = KORVEL_TRY(r.read_i32()); break;
        case Kind::Int64:
        case Kind::TimestampMicrosUtc: s.i = KORVEL_TRY(r.read_i64()); break;
        case Kind::Float32: s.f = KORVEL_TRY(r.read_f32()); break;
        case Kind::Float64: s.f = KORVEL_TRY(r.read_f64()); break;
        case Kind::Utf8:
        case Kind::LargeUtf8: s.bytes = KORVEL_TRY(r.read_string()); break;
        // Binary data need not be valid text, so it travels as a list of bytes and not as a JSON
        // string.
        case Kind::Binary: s.bytes = KORVEL_TRY(manifest_json::read_byte_list(r)); break;
        // Never a statistic's kind: read_kind takes the scalar names only.
        case Kind::FloatVector:
        case Kind::Int8Vector:
        case Kind::Json:
            return err(r.error("no statistic of kind " + std::string(s.kind_name())));
    }
    return {};
}

}  // namespace

void StatScalarJson::write(json::Writer& w, const StatScalar& s) {
    w.begin_object();
    w.key("type");
    w.string(s.kind_name());
    w.key("value");
    switch (s.kind) {
        case Kind::Bool: w.boolean(s.b); break;
        case Kind::Int32:
        case Kind::Int64:
        case Kind::Date32:
        case Kind::TimestampMicrosUtc: w.i64(s.i); break;
        // Written at single precision: widened to a double, the float nearest 0.1 would be
        // 0.10000000149011612.
        case Kind::Float32: w.f32(s.f32()); break;
        case Kind::Float64: w.f64(s.f); break;
        case Kind::Utf8:
        case Kind::LargeUtf8: w.string(s.bytes); break;
        case Kind::Binary: manifest_json::write_byte_list(w, s.bytes); break;
        case Kind::FloatVector:
        case Kind::Int8Vector:
        case Kind::Json: w.null(); break;  // never built: no statistic has these kinds
    }
    w.end_object();
}

JsonResult<StatScalar> StatScalarJson::read(json::Reader& r) {
    auto read_kind = [&]() -> JsonResult<Kind> {
        // The position in kStatScalarKindNames becomes the enum value, so the names must keep the
        // order of Kind.
        return static_cast<Kind>(KORVEL_TRY(manifest_json::read_unit_variant(r, kStatScalarKindNames)));
    };
    json::Kind jk = KORVEL_TRY(r.peek());
    if (jk == json::Kind::Array) {
        KORVEL_TRY(r.begin_array(kExpecting));
        // The kind comes first in the array form, so one pass is enough. The number in each error
        // is how many elements were found.
        if (!KORVEL_TRY(r.next_element())) return err(r.invalid_length(0, kExpecting));
        StatScalar s = make(KORVEL_TRY(read_kind()));
        if (!KORVEL_TRY(r.next_element())) return err(r.invalid_length(1, kExpecting));
        KORVEL_TRY(read_value(r, s));
        KORVEL_TRY(r.end_array());
        return s;
    }
    if (jk != json::Kind::Object) return err(r.invalid_type(kExpecting));
    // The value is read by its type, which may come after it: find the type first.
    json::Reader::Mark start = r.mark();
    KORVEL_TRY(r.begin_object(kExpecting));
    std::optional<Kind> kind;
    // Runs to the end of the object even once the kind is known, so that a second "type" is
    // refused. For {"value":5,"type":"Int64"} this pass steps over 5 and finds Int64; the next one
    // reads 5 as an i64.
    while (auto key = KORVEL_TRY(r.next_key())) {
        if (*key != "type") {
            KORVEL_TRY(r.skip_value());
            continue;
        }
        if (kind) return err(r.duplicate_field("type"));
        kind = KORVEL_TRY(read_kind());
    }
    if (!kind) return err(r.missing_field("type"));
    // The mark was taken before the opening brace, so the object has to be begun again.
    r.reset(start);
    StatScalar s = make(*kind);
    // A separate flag, because a value of 0, false or "" looks the same as a field that was not
    // filled.
    bool seen_value = false;
    KORVEL_TRY(r.begin_object(kExpecting));
    while (auto key = KORVEL_TRY(r.next_key())) {
        if (*key != "value") {
            KORVEL_TRY(r.skip_value());
            continue;
        }
        if (seen_value) return err(r.duplicate_field("value"));
        seen_value = true;
        KORVEL_TRY(read_value(r, s));
    }
    if (!seen_value) return err(r.missing_field("value"));
    return s;
}

void write_stat_field(json::Writer& w, std::string_view key, const std::optional<StatScalar>& v) {
    w.key(key);
    manifest_json::write_optional(w, v, [](json::Writer& ww, const StatScalar& s) { StatScalarJson::write(ww, s); });
}

JsonResult<std::optional<StatScalar>> read_optional_stat(json::Reader& r) {
    return manifest_json::read_optional(r, [](json::Reader& rr) { return StatScalarJson::read(rr); });
}

}  // namespace korvel
