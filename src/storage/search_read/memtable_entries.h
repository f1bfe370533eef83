// Every entry a snapshot holds in memory: the memtable view over its whole key range, in key
// order, then the staged batch's overlay (present only in a write statement's own snapshot), also
// in key order. Node entries carry the record JSON or nothing for a tombstone; edge entries are
// passed too, for callers to skip.
#pragma once

#include "storage/read/snapshot.h"

namespace korvel::search_lsm_read {

// Calls `visit(const MemKey&, const MemEntry&)` for each entry until it returns false. Returns
// whether every entry was visited.
template <class Visit>
bool memtable_entries(const Snapshot& snapshot, Visit&& visit) {
    for (const MemtableView* view : {&snapshot.memtable(), &snapshot.overlay()}) {
        if (!*view) continue;
        for (const auto& [key, entry] : **view) {
            if (!visit(key, entry)) return false;
        }
    }
    return true;
}

}  // namespace korvel::search_lsm_read
