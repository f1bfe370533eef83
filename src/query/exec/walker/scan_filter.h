// Filters straight over a node scan: the filters run over column batches holding only the
// properties they read, and a row (with the node as the scan gives it) is built only for each
// node that passes them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "core/node_id.h"
#include "query/exec/walker/frame.h"

namespace korvel::walker {

// One batch's surviving nodes, ascending by id.
struct SurvivorBatch {
    std::span<const NodeId> ids;
    // For a scan with a projection, each survivor's node as that scan gives it (the sink may
    // move them out); null otherwise.
    std::vector<RuntimeValue>* nodes = nullptr;
    size_t scanned = 0;  // the nodes the batch held
};

// Takes one batch's survivors; false stops the scan.
using SurvivorSink = std::function<ExecResult<bool>(const SurvivorBatch&)>;

// Runs `filters` (outermost first, all over `scan`) batch by batch over the scan's columns (and
// its projection's, when it has one), with the scan's terms and the row caps on the filters'
// totals as the general path applies them, and hands each batch's survivors to `survivors`.
// False when the filters read the node other than as properties, cannot run over batches or fail
// to evaluate: what was handed over is then dropped and the general path runs (and gives its own
// error). True also when `survivors` stopped the scan (the caps on the totals are then not
// checked). Defined with the other batch shapes, in scan_columns.cpp.
ExecResult<bool> scan_batch_survivors(const plan::NodeScan& scan, const std::vector<const plan::Filter*>& filters,
                                      const Frame& f, const SurvivorSink& survivors);

// Whether `filter` heads a chain of Filters straight over a node scan.
bool filters_over_scan(const plan::Filter& filter);

// A chain of Filters straight over a node scan: the rows of the scan's nodes that pass every
// filter, in scan order, each bound as the scan binds it, built only for those nodes. With a
// limit, the scan stops once it has that many (the rows are then the first ones the general
// path gives, and filters are not evaluated past them). None where the general path must run.
ExecResult<std::optional<Rows>> filtered_scan_survivors(const plan::Filter& filter, const Frame& f,
                                                        std::optional<uint64_t> limit);

}  // namespace korvel::walker
