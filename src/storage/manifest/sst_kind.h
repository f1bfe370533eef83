// SstKind: what a sorted table holds; one byte in memory, its name in the manifest (written
// and read by name, or as {"Nodes": null}).
#pragma once

#include <cstdint>
#include <cstddef>
#include <string_view>

namespace korvel {

enum class SstKind : uint8_t { Nodes = 0, EdgesFwd = 1, EdgesInv = 2, VectorGraph = 3, TextIndex = 4 };

inline constexpr std::string_view kSstKindNames[] = {"Nodes", "EdgesFwd", "EdgesInv",
                                                     "VectorGraph", "TextIndex"};

inline std::string_view sst_kind_name(SstKind k) { return kSstKindNames[static_cast<size_t>(k)]; }

}  // namespace korvel
