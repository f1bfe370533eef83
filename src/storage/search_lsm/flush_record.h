// Recording one flushed event range in an index's state, with the new barrier object that pins
// the changed state. Runs inside the flush's build step; touches no store.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/error.h"
#include "storage/manifest/search_lsm_state.h"
#include "storage/manifest/sst_descriptor.h"
#include "storage/manifest/manifest.h"
#include "storage/paths.h"
#include "storage/search_lsm/uuid_hash.h"
#include "storage/store/fs_util.h"

namespace korvel::search_lsm {

// One object the flush uploads: its store key and bytes.
struct SearchFlushUpload {
    std::string key;
    std::string bytes;
};

// One delta segment the flush uploads: its store key and the finished segment's spool file
// (positioned at 0; closing it deletes it) with its length.
struct SearchSegmentUpload {
    std::string key;
    fs::UniqueFd file;
    uint64_t length = 0;
};

// The search outputs a flush collects before it commits.
struct PreparedSearchFlush {
    std::vector<SearchFlushUpload> uploads;       // barrier objects
    std::vector<SearchSegmentUpload> segments;    // delta segment objects
    std::vector<SstDescriptor> descriptors;       // to add to the manifest
    std::vector<SearchLsmState> states;           // the new state of each index
    std::unordered_set<uuid::Bytes, UuidHash> retired_barriers;  // descriptor ids to drop
};

// The manifest changes of a prepared flush, applied to `manifest` (which already lists the
// flush's Nodes table): the retired descriptors dropped, each index's state replaced by its new
// state, the new descriptors and states appended.
void apply_search_flush(Manifest& manifest, const PreparedSearchFlush& prepared);

// Advances `state` to `end_event`, adds the coverage entry of the flushed Nodes table (events
// [first_event, end_event) with `disposition`), gives the state a fresh barrier and appends the
// barrier upload, its descriptor and the state to `out`; the old barrier id is retired. A
// segment the flush wrote for the index is already in `state`. When the barrier cannot be
// encoded (a state too large for one) `out` is left as it was and the flush fails with an
// invariant error, so the live barrier is never retired without a successor.
StorageResult<void> record_flush(SearchLsmState state, uint64_t first_event, uint64_t end_event,
                                 CoverageDisposition disposition, const SstDescriptor& nodes_sst,
                                 const NamespacePaths& paths, PreparedSearchFlush& out);

}  // namespace korvel::search_lsm
