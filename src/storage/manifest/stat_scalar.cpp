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
StatScalar with_int(Kind k, int64_t v) {
    StatScalar s = make(k);
    s.i = v;
    return s;
}
StatScalar with_bytes(Kind k, std::string v) {
    StatScalar s = make(k);
    s.bytes = std::move(v);
    return s;
}
// Non-finite bounds are not kept (see float32).
std::optional<StatScalar> with_float(Kind k, double v) {
    if (!std::isfinite(v)) return std::nullopt;
    StatScalar s = make(k);
    s.f = v;
    return s;
}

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

StatScalar StatScalar::boolean(bool v) {
    StatScalar s = make(Kind::Bool);
    s.b = v;
    return s;
}
StatScalar StatScalar::int32(int32_t v) { return with_int(Kind::Int32, v); }
StatScalar StatScalar::int64(int64_t v) { return with_int(Kind::Int64, v); }
StatScalar StatScalar::date32(int32_t days) { return with_int(Kind::Date32, days); }
StatScalar StatScalar::timestamp_micros(int64_t micros) {
    return with_int(Kind::TimestampMicrosUtc, micros);
}
StatScalar StatScalar::utf8(std::string v) { return with_bytes(Kind::Utf8, std::move(v)); }
StatScalar StatScalar::large_utf8(std::string v) { return with_bytes(Kind::LargeUtf8, std::move(v)); }
StatScalar StatScalar::binary(std::string v) { return with_bytes(Kind::Binary, std::move(v)); }
std::optional<StatScalar> StatScalar::float32(float v) { return with_float(Kind::Float32, v); }
std::optional<StatScalar> StatScalar::float64(double v) { return with_float(Kind::Float64, v); }

std::string_view StatScalar::kind_name() const {
    return kDataTypeNames[static_cast<size_t>(kind)];
}

bool StatScalar::is_finite() const {
    return (kind != Kind::Float32 && kind != Kind::Float64) || std::isfinite(f);
}

bool operator==(const StatScalar& a, const StatScalar& b) {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
        case Kind::Bool: return a.b == b.b;
        case Kind::Int32:
        case Kind::Int64:
        case Kind::Date32:
        case Kind::TimestampMicrosUtc: return a.i == b.i;
        case Kind::Float32: return a.f32() == b.f32();
        case Kind::Float64: return a.f == b.f;
        case Kind::Utf8:
        case Kind::LargeUtf8:
        case Kind::Binary: return a.bytes == b.bytes;
        case Kind::FloatVector:
        case Kind::Int8Vector:
        case Kind::Json: return true;  // never built: the kind alone decides
    }
    return false;
}

void StatScalar::serialize(json::Writer& w) const {
    w.begin_object();
    w.key("type");
    w.string(kind_name());
    w.key("value");
    switch (kind) {
        case Kind::Bool: w.boolean(b); break;
        case Kind::Int32:
        case Kind::Int64:
        case Kind::Date32:
        case Kind::TimestampMicrosUtc: w.i64(i); break;
        case Kind::Float32: w.f32(f32()); break;
        case Kind::Float64: w.f64(f); break;
        case Kind::Utf8:
        case Kind::LargeUtf8: w.string(bytes); break;
        case Kind::Binary: manifest_json::write_byte_list(w, bytes); break;
        case Kind::FloatVector:
        case Kind::Int8Vector:
        case Kind::Json: w.null(); break;  // never built: no statistic has these kinds
    }
    w.end_object();
}

JsonResult<StatScalar> StatScalar::deserialize(json::Reader& r) {
    auto read_kind = [&]() -> JsonResult<Kind> {
        return static_cast<Kind>(KORVEL_TRY(manifest_json::read_unit_variant(r, kStatScalarKindNames)));
    };
    json::Kind jk = KORVEL_TRY(r.peek());
    if (jk == json::Kind::Array) {
        KORVEL_TRY(r.begin_array(kExpecting));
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
    while (auto key = KORVEL_TRY(r.next_key())) {
        if (*key != "type") {
            KORVEL_TRY(r.skip_value());
            continue;
        }
        if (kind) return err(r.duplicate_field("type"));
        kind = KORVEL_TRY(read_kind());
    }
    if (!kind) return err(r.missing_field("type"));
    r.reset(start);
    StatScalar s = make(*kind);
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
    manifest_json::write_optional(w, v, [](json::Writer& ww, const StatScalar& s) { s.serialize(ww); });
}

JsonResult<std::optional<StatScalar>> read_optional_stat(json::Reader& r) {
    return manifest_json::read_optional(r, [](json::Reader& rr) { return StatScalar::deserialize(rr); });
}

}  // namespace korvel
