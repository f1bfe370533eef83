// SstKind: what a sorted table holds; one byte in memory, its name in the manifest.
#pragma once

#include <cstdint>
#include <string_view>

#include "storage/manifest/manifest_json.h"

namespace korvel {

enum class SstKind : uint8_t { Nodes = 0, EdgesFwd = 1, EdgesInv = 2, VectorGraph = 3, TextIndex = 4 };

inline constexpr std::string_view kSstKindNames[] = {"Nodes", "EdgesFwd", "EdgesInv",
                                                     "VectorGraph", "TextIndex"};

inline std::string_view sst_kind_name(SstKind k) { return kSstKindNames[static_cast<size_t>(k)]; }

namespace sst_kind {
// The kind's name as a JSON string.
inline void serialize(json::Writer& w, SstKind k) { manifest_json::write_enum(w, k, kSstKindNames); }
// "Nodes" ... "TextIndex", or {"Nodes": null}; other names are unknown variants.
inline json::JsonResult<SstKind> deserialize(json::Reader& r) {
    return manifest_json::read_enum<SstKind>(r, kSstKindNames);
}
}  // namespace sst_kind

}  // namespace korvel
