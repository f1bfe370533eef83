// Which path serves a search index in one manifest: its Search-LSM generation, the lone older
// whole-index object, or neither. Pure over the manifest; reading and checking the objects is
// the caller's (search_objects.h).
#pragma once

#include <cstdint>
#include <string_view>
#include <variant>

#include "core/uuid.h"
#include "storage/manifest/manifest.h"

namespace korvel::search_lsm_read {

// A generation whose only segment is a base in the older single-object format of its kind.
struct SingleBase {
    SearchLsmState state;
    uuid::Bytes base_sst_id{};
    uuid::Bytes barrier_sst_id{};
};
// A generation the Search-LSM reads serve (possibly without segments).
struct Lsm {
    SearchLsmState state;
    uuid::Bytes barrier_sst_id{};
};
// No state; one older index object of that kind and name.
struct LegacyDescriptor {
    uuid::Bytes sst_id{};
};
// Nothing can serve the index; the reason is one of the codes below.
struct Unavailable {
    uint8_t reason = 0;
};
inline constexpr uint8_t kNoStateNoDescriptor = 0;
inline constexpr uint8_t kSeveralDescriptors = 1;
inline constexpr uint8_t kStateNotActive = 2;
inline constexpr uint8_t kStateUnusable = 3;  // several states, invalid manifest or no barrier
inline constexpr uint8_t kUnservableLayout = 4;
inline constexpr uint8_t kTooManySegments = 5;

using SearchIndexResolution = std::variant<SingleBase, Lsm, LegacyDescriptor, Unavailable>;

// More segments than this and the reads do not try the generation.
inline constexpr size_t kMaxReadSegments = 32;

struct SearchLsmCatalog {
    // Classifies the index `name` of `kind`. Validates the manifest's whole search-store part
    // whenever exactly one active state is found; never fails.
    static SearchIndexResolution states_for_index(const Manifest& manifest, SearchIndexKind kind,
                                                  std::string_view name);
};

// The table kind of a search index's objects: the index kind plus 3.
inline SstKind index_object_kind(SearchIndexKind kind) {
    return static_cast<SstKind>(static_cast<uint8_t>(kind) + 3);
}

}  // namespace korvel::search_lsm_read
