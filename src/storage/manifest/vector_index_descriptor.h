// VectorIndexDescriptor: a declared vector index with its build parameters.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "storage/manifest/manifest_json.h"

namespace korvel {

enum class Metric : uint8_t { Cosine = 0, Dot = 1, Euclidean = 2 };
enum class Quantization : uint8_t { None = 0, Int8 = 1 };

inline constexpr std::string_view kMetricNames[] = {"cosine", "dot", "euclidean"};
inline constexpr std::string_view kQuantizationNames[] = {"none", "int8"};

struct VectorIndexDescriptor {
    std::string name;
    std::string label;
    std::string property;
    uint32_t dim = 0;
    Metric metric = Metric::Cosine;
    uint64_t r = 0;        // graph degree bound of the build
    uint64_t l_build = 0;  // search-list size while building
    float alpha = 1.0f;    // pruning factor; always finite (see make)
    Quantization quantization = Quantization::None;

    // Builds a descriptor, refusing a non-finite alpha: it has no JSON form that reads back,
    // so a manifest holding one could never be loaded again.
    static CoreResult<VectorIndexDescriptor> make(std::string name, std::string label,
                                                  std::string property, uint32_t dim,
                                                  Metric metric, uint64_t r, uint64_t l_build,
                                                  float alpha, Quantization quantization);

    void serialize(json::Writer& w) const;
    // Every member but "quantization" (default none) is required.
    static json::JsonResult<VectorIndexDescriptor> deserialize(json::Reader& r);

    // Every field; alpha numerically (a NaN never equals anything).
    friend bool operator==(const VectorIndexDescriptor&, const VectorIndexDescriptor&) = default;
};

// "vector index alpha must be a finite number, got {}" unless `alpha` is finite.
CoreResult<void> check_finite_alpha(float alpha);

}  // namespace korvel
