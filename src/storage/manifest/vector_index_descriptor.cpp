#include "storage/manifest/vector_index_descriptor.h"

#include <cmath>

#include "core/text.h"

namespace korvel {

CoreResult<void> check_finite_alpha(float alpha) {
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

void VectorIndexDescriptor::serialize(json::Writer& w) const {
    w.begin_object();
    w.key("name");
    w.string(name);
    w.key("label");
    w.string(label);
    w.key("property");
    w.string(property);
    w.key("dim");
    w.u64(dim);
    w.key("metric");
    manifest_json::write_enum(w, metric, kMetricNames);
    w.key("r");
    w.u64(r);
    w.key("l_build");
    w.u64(l_build);
    w.key("alpha");
    w.f32(alpha);
    w.key("quantization");
    manifest_json::write_enum(w, quantization, kQuantizationNames);
    w.end_object();
}

json::JsonResult<VectorIndexDescriptor> VectorIndexDescriptor::deserialize(json::Reader& rd) {
    static constexpr manifest_json::Field kFields[] = {
        {"name", true}, {"label", true}, {"property", true}, {"dim", true}, {"metric", true},
        {"r", true}, {"l_build", true}, {"alpha", true}, {"quantization", false}};
    VectorIndexDescriptor d;
    d.alpha = 0;
    KORVEL_TRY(manifest_json::read_record(rd, "struct VectorIndexDescriptor", kFields,
                                          [&](size_t i) -> json::JsonResult<void> {
        switch (i) {
            case 0: d.name = KORVEL_TRY(rd.read_string()); break;
            case 1: d.label = KORVEL_TRY(rd.read_string()); break;
            case 2: d.property = KORVEL_TRY(rd.read_string()); break;
            case 3: d.dim = KORVEL_TRY(rd.read_u32()); break;
            case 4: d.metric = KORVEL_TRY(manifest_json::read_enum<Metric>(rd, kMetricNames)); break;
            case 5: d.r = KORVEL_TRY(rd.read_u64("usize")); break;
            case 6: d.l_build = KORVEL_TRY(rd.read_u64("usize")); break;
            case 7: d.alpha = KORVEL_TRY(rd.read_f32()); break;
            default:
                d.quantization = KORVEL_TRY(manifest_json::read_enum<Quantization>(rd, kQuantizationNames));
                break;
        }
        return {};
    }));
    return d;
}

}  // namespace korvel
