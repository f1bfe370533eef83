// CompactionReport: what one leveled compaction pass did, as callers see it.
#pragma once

#include <cstdint>

namespace korvel {

struct CompactionReport {
    // True exactly when the pass installed a result that removed at least one source table.
    bool applied = false;
    // Version of the manifest captured as the pass's basis.
    uint64_t manifest_version_before = 0;
    // Version the install produced; without a plan, the version current at the end of the pass.
    uint64_t manifest_version_after = 0;
    // Largest number of level-0 tables sharing one kind and scope: in the basis, and in the
    // session's manifest at the end of the pass (0 when there are none).
    uint64_t l0_before = 0;
    uint64_t l0_after = 0;
    // Counts of the installed pass; all 0 without a plan.
    uint64_t source_ssts_removed = 0;
    uint64_t new_ssts_written = 0;
    uint64_t bloom_sidecars_written = 0;

    friend bool operator==(const CompactionReport&, const CompactionReport&) = default;
};

}  // namespace korvel
