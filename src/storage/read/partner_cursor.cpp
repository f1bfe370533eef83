/*
 * Builds cursors over an owned list or an adjacency run, and moves them forward by doubling steps
 * followed by a binary search.
 */
#include "storage/read/partner_cursor.h"

namespace korvel {

PartnerCursor PartnerCursor::over(std::vector<NodeId> partners) {
    PartnerCursor c;
    c.size_ = partners.size();
    c.owned_ = std::move(partners);
    return c;
}

PartnerCursor PartnerCursor::over_run(const AdjacencyPartners& run) {
    PartnerCursor c;
    c.run_ = run;
    c.from_run_ = true;
    c.size_ = run.size();
    // The run may begin with tombstones, and key() must start on a live partner.
    c.skip_dead();
    return c;
}

void PartnerCursor::seek(const NodeId& target) {
    if (at_end() || !(at(pos_) < target)) return;
    // at(lo) < target throughout; the answer lies in (lo, hi].
    size_t lo = pos_;
    // With keys 0, 10, 20 and so on, seeking 70 from position 0 probes 1, 3, 7, then searches 4 to
    // 7.
    size_t step = 1;
    size_t hi = lo + step;
    while (hi < size_ && at(hi) < target) {
        lo = hi;
        step *= 2;
        hi = lo + step;
    }
    if (hi > size_) hi = size_;
    size_t first = lo + 1;
    while (first < hi) {
        const size_t mid = first + (hi - first) / 2;
        if (at(mid) < target) first = mid + 1;
        else hi = mid;
    }
    pos_ = first;
    skip_dead();
}

}  // namespace korvel
