// Target tests from one scan: a hop count tests most nodes of a graph, and one scan of the node
// tables for a label set costs less than a node read per target. The scanned set is kept for
// the manifest version it was read at, so the next counts of that version only probe it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "query/exec/walker/frame.h"
#include "query/exec/walker/node_positions.h"

namespace korvel::walker {

// The live nodes carrying every one of a few labels, for one snapshot, which must outlive it.
class LiveNodeAnswers {
public:
    LiveNodeAnswers(const Snapshot& snapshot, std::vector<std::string> labels);

    // The set of such nodes when it is kept already, or when `tests` answers are worth a scan;
    // null otherwise (the caller reads the nodes). Only a snapshot whose memtable and overlay hold
    // no node and whose node tables are disjoint is answered: its answer then depends on the
    // manifest version alone. Label sets of more than kMaxNodes nodes are never scanned.
    ExecResult<const NodePositions*> set_for(uint64_t tests);

    // The scan holds a node record per node while the set is built, so it stays small.
    static constexpr uint64_t kMaxNodes = uint64_t{1} << 18;

private:
    const Snapshot& snapshot_;
    std::vector<std::string> labels_;  // sorted, distinct
    bool looked_ = false;
    std::optional<uint64_t> scan_size_;  // the nodes a scan reads; none when it may not run
    std::shared_ptr<const NodePositions> set_;
};

}  // namespace korvel::walker
