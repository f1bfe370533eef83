/*
 * Builds typed scalars and compares them. Each public factory goes through a helper that sets the
 * kind and fills the one field that kind uses, leaving the others at their defaults; the float
 * factories may give none instead. Equality and the finiteness test read the kind first to know
 * which field counts.
 */
#include "core/stat_scalar.h"

#include <cmath>

namespace korvel {

using Kind = StatScalar::Kind;

namespace {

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
    // Refusing here means no factory yields a NaN or infinite bound, so callers must handle an
    // empty result.
    if (!std::isfinite(v)) return std::nullopt;
    StatScalar s = make(k);
    s.f = v;
    return s;
}

}  // namespace

StatScalar StatScalar::boolean(bool v) {
    StatScalar s = make(Kind::Bool);
    s.b = v;
    return s;
}
// 32-bit integers and day counts widen into the shared 64-bit field; the kind alone remembers the
// narrower type.
StatScalar StatScalar::int32(int32_t v) { return with_int(Kind::Int32, v); }
StatScalar StatScalar::int64(int64_t v) { return with_int(Kind::Int64, v); }
StatScalar StatScalar::date32(int32_t days) { return with_int(Kind::Date32, days); }
StatScalar StatScalar::timestamp_micros(int64_t micros) {
    return with_int(Kind::TimestampMicrosUtc, micros);
}
StatScalar StatScalar::utf8(std::string v) { return with_bytes(Kind::Utf8, std::move(v)); }
StatScalar StatScalar::large_utf8(std::string v) { return with_bytes(Kind::LargeUtf8, std::move(v)); }
StatScalar StatScalar::binary(std::string v) { return with_bytes(Kind::Binary, std::move(v)); }
// Widening a float to double is exact, so f32() gets the same value back.
std::optional<StatScalar> StatScalar::float32(float v) { return with_float(Kind::Float32, v); }
std::optional<StatScalar> StatScalar::float64(double v) { return with_float(Kind::Float64, v); }

std::string_view StatScalar::kind_name() const {
    // The kind's number is the index, so the name table must keep the enum's order.
    return kDataTypeNames[static_cast<size_t>(kind)];
}

bool StatScalar::is_finite() const {
    // Kinds other than the two floats pass without a look at `f`. The fields are public, so a
    // scalar filled in by hand can still hold a non-finite value.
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
        // Compared after narrowing, so only what a 32-bit float can hold takes part.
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

}  // namespace korvel
