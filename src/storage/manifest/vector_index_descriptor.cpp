/*
 * Gives a vector index descriptor its JSON form and guards its alpha. The field table drives both
 * writing and reading, while make is the checked way to build a descriptor in code. The alpha
 * check is a function of its own because the statistics of vector graph tables apply it too.
 */
#include "storage/manifest/vector_index_descriptor.h"

#include <cmath>

#include "core/text.h"
#include "storage/manifest/field_table.h"

namespace korvel {
namespace {

namespace mj = manifest_json;
namespace c = mj::codec;
using mj::member;
using D = VectorIndexDescriptor;

// The enum codecs pair names with enumerators by position, so "dot" at index 1 is Metric::Dot.
// Quantization stands last, which lets an array end after alpha.
constexpr auto kTable = mj::table<D>(
    "struct VectorIndexDescriptor",
    member<c::Str>("name", &D::name),
    member<c::Str>("label", &D::label),
    member<c::Str>("property", &D::property),
    member<c::U32>("dim", &D::dim),
    member<c::Enum<Metric, kMetricNames>>("metric", &D::metric),
    member<c::Usize>("r", &D::r),
    member<c::Usize>("l_build", &D::l_build),
    member<c::F32>("alpha", &D::alpha),
    member<c::Enum<Quantization, kQuantizationNames>>("quantization", &D::quantization,
                                                      mj::Presence::Optional));

}  // namespace

CoreResult<void> check_finite_alpha(float alpha) {
    // Turns away NaN and both infinities.
    if (std::isfinite(alpha)) return {};
    return err(CoreError::schema("vector index alpha must be a finite number, got " +
                                 debug_float(alpha)));
}

CoreResult<VectorIndexDescriptor> VectorIndexDescriptor::make(std::string name, std::string label,
                                                             std::string property, uint32_t dim,
                                                             Metric metric, uint64_t r,
                                                             uint64_t l_build, float alpha,
                                                             Quantization quantization) {
    KORVEL_TRY(check_finite_alpha(alpha));
    return VectorIndexDescriptor{std::move(name), std::move(label), std::move(property), dim,
                                 metric, r, l_build, alpha, quantization};
}

KORVEL_JSON_FROM_TABLE(VectorIndexDescriptor, kTable)

}  // namespace korvel
