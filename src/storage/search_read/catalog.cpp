/*
 * Decides from the manifest alone which path serves one search index. The states of that kind and
 * name are counted first: with none the choice rests on the older objects, with one the state must
 * pass a chain of tests, ordered so that the first failure names the reason. What survives is
 * returned as a copy of the state, together with its barrier id.
 */
#include "storage/search_read/catalog.h"

#include <vector>

#include "storage/search_lsm/validate_manifest.h"

namespace korvel::search_lsm_read {

SearchIndexResolution SearchLsmCatalog::states_for_index(const Manifest& manifest, SearchIndexKind kind,
                                                         std::string_view name) {
    const SearchLsmState* found = nullptr;
    size_t states = 0;
    for (const SearchLsmState& s : manifest.search_lsm) {
        if (s.kind == kind && s.index_name == name) {
            found = &s;
            ++states;
        }
    }
    if (states == 0) {
        const SstDescriptor* legacy = nullptr;
        size_t descriptors = 0;
        for (const SstDescriptor& d : manifest.ssts) {
            if (d.kind == index_object_kind(kind) && d.scope == name) {
                legacy = &d;
                ++descriptors;
            }
        }
        if (descriptors == 0) return Unavailable{kNoStateNoDescriptor};
        if (descriptors > 1) return Unavailable{kSeveralDescriptors};
        return LegacyDescriptor{legacy->id};
    }
    if (states > 1) return Unavailable{kStateUnusable};
    const SearchLsmState& state = *found;
    // Tested before validation, so an inactive state reports its own reason and the manifest is
    // not validated for it.
    if (state.status != SearchLsmStatus::Active) return Unavailable{kStateNotActive};
    if (!search_lsm::validate_manifest(manifest)) return Unavailable{kStateUnusable};
    // Both successful returns below dereference this id.
    if (!state.compat_barrier_sst_id) return Unavailable{kStateUnusable};
    if (state.segments.size() > kMaxReadSegments) return Unavailable{kTooManySegments};
    for (const SearchSegmentRef& s : state.segments) {
        if (s.payload != SearchPayloadMode::Complete) return Unavailable{kUnservableLayout};
    }
    // The older format's number follows from the kind's: kind 0 gives 1 and kind 1 gives 3. This
    // case precedes the layout tests because a lone base in that format takes the single-object
    // path whatever they would say.
    const auto legacy_format = static_cast<SearchSegmentFormat>(2 * static_cast<uint8_t>(kind) + 1);
    if (state.segments.size() == 1 && state.segments[0].role == SearchSegmentRole::Base &&
        state.segments[0].format == legacy_format) {
        return SingleBase{state, state.segments[0].sst_id, *state.compat_barrier_sst_id};
    }
    if (kind == SearchIndexKind::Text) {
        for (const SearchSegmentRef& s : state.segments) {
            if (s.format != SearchSegmentFormat::TextV4) return Unavailable{kUnservableLayout};
        }
    } else {
        // At most one V5 base, first, then V6 segments.
        for (size_t i = 0; i < state.segments.size(); ++i) {
            const SearchSegmentRef& s = state.segments[i];
            if (s.format == SearchSegmentFormat::VectorV6) continue;
            if (s.format == SearchSegmentFormat::VectorV5Base && i == 0 && s.role == SearchSegmentRole::Base) continue;
            return Unavailable{kUnservableLayout};
        }
    }
    // A state with no segments also ends here, since the loops above had nothing to reject.
    return Lsm{state, *state.compat_barrier_sst_id};
}

}  // namespace korvel::search_lsm_read
