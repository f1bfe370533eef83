/*
 * Prepares and applies the search part of a flush. record_flush extends one index state, encodes a
 * new barrier for it and collects the results in a PreparedSearchFlush; apply_search_flush later
 * moves that collection's effects into a manifest. Nothing in the manifest changes until the
 * second step.
 */
#include "storage/search_lsm/flush_record.h"

#include <algorithm>

#include "storage/search_lsm/barrier_encoder.h"

namespace korvel::search_lsm {

StorageResult<void> record_flush(SearchLsmState state, uint64_t first_event, uint64_t end_event,
                                 CoverageDisposition disposition, const SstDescriptor& nodes_sst,
                                 const NamespacePaths& paths, PreparedSearchFlush& out) {
    state.next_event_seq = end_event;
    SearchCoverage cov;
    cov.node_sst_id = nodes_sst.id;
    cov.node_sst_max_lsn = nodes_sst.max_lsn;
    cov.event_ranges = {SearchEventRange{first_event, end_event}};
    cov.disposition = disposition;
    state.coverage.push_back(std::move(cov));

    // The old id is copied before it is overwritten, and the new one is set before encoding, so
    // the state being serialized already carries it.
    const std::optional<uuid::Bytes> retired = state.compat_barrier_sst_id;
    const uuid::Bytes id = uuid::new_v7();
    state.compat_barrier_sst_id = id;
    auto bytes = encode_barrier_object(state);
    if (!bytes) return err(StorageError::invariant("search barrier encode failed: " + bytes.error().display()));
    // Retired only now: a failed encode must leave the live barrier in place.
    if (retired) out.retired_barriers.insert(*retired);

    constexpr uint32_t kLevel = 0;
    const std::string name = barrier_file_name(id, state.kind, state.index_name);
    // The upload key is built through the namespace paths, while the descriptor's path starts at
    // "sst/level0/"; both end in the same file name.
    std::string key = paths.join({"sst", "level" + std::to_string(kLevel), name});
    std::string path = "sst/level" + std::to_string(kLevel) + "/" + name;
    // The size is read before the bytes are moved into the upload, and the state is moved last
    // because the descriptor is still built from it.
    const uint64_t size = bytes->size();
    out.uploads.push_back(SearchFlushUpload{std::move(key), std::move(bytes).value()});
    out.descriptors.push_back(barrier_descriptor(state, id, kLevel, std::move(path), size));
    out.states.push_back(std::move(state));
    return {};
}

void apply_search_flush(Manifest& manifest, const PreparedSearchFlush& prepared) {
    if (!prepared.retired_barriers.empty()) {
        std::erase_if(manifest.ssts, [&](const SstDescriptor& d) { return prepared.retired_barriers.contains(d.id); });
    }
    // Old entries go before the new ones are appended, otherwise the new states would be erased as
    // well. `prepared.states` should hold one state per kind and name, since all of its entries
    // are appended.
    for (const SearchLsmState& next : prepared.states) {
        std::erase_if(manifest.search_lsm, [&](const SearchLsmState& s) {
            return s.kind == next.kind && s.index_name == next.index_name;
        });
    }
    manifest.ssts.insert(manifest.ssts.end(), prepared.descriptors.begin(), prepared.descriptors.end());
    manifest.search_lsm.insert(manifest.search_lsm.end(), prepared.states.begin(), prepared.states.end());
}

}  // namespace korvel::search_lsm
