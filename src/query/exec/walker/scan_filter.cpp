// Filters over a node scan answered from column batches: only the nodes that pass every filter
// are turned into rows (a projected scan's straight from the batches, any other's read whole
// after), so a selective WHERE costs a column scan instead of a row, a node value and a property
// map per scanned node.
#include "query/exec/walker/scan_filter.h"

#include <algorithm>
#include <string_view>

#include "query/exec/walker/operators.h"
#include "storage/read/snapshot.h"

namespace korvel::walker {

namespace {

// Survivors are read back this many at a time, with a look at the query's limits between reads.
constexpr size_t kIdsPerRead = 4096;
// Past one survivor in this many scanned nodes (and one read's worth), the survivors are picked
// out of the scan read again rather than read back one by one.
constexpr uint64_t kScanShare = 8;

// The scan under `top` and the Filters down to it (outermost first), or null for another shape.
const plan::NodeScan* scan_under_filters(const plan::Filter& top, std::vector<const plan::Filter*>& filters) {
    const plan::LogicalPlan* p = nullptr;
    for (const plan::Filter* filter = &top; filter; filter = p ? p->get_if<plan::Filter>() : nullptr) {
        filters.push_back(filter);
        p = filter->input.get();
    }
    return p ? p->get_if<plan::NodeScan>() : nullptr;
}

}  // namespace

bool filters_over_scan(const plan::Filter& filter) {
    std::vector<const plan::Filter*> filters;
    return scan_under_filters(filter, filters) != nullptr;
}

ExecResult<std::optional<Rows>> filtered_scan_survivors(const plan::Filter& filter, const Frame& f,
                                                        std::optional<uint64_t> limit) {
    using Out = std::optional<Rows>;
    std::vector<const plan::Filter*> filters;
    const plan::NodeScan* scan = scan_under_filters(filter, filters);
    if (!scan) return Out();
    // The survivors bound as the scan binds its nodes.
    const std::shared_ptr<SlotTable> table = RowSlotsScope::current();
    const uint32_t slot = table->intern(scan->variable);
    Rows rows;
    auto bind_value = [&](RuntimeValue node) {
        Row row(table);
        row.insert_or_assign(table, slot, std::move(node));
        rows.push_back(std::move(row));
    };
    // A projected scan's survivors come with their nodes; otherwise only ids are kept while
    // scanning (16 bytes a survivor), and the nodes are read whole after.
    std::vector<NodeId> ids;
    uint64_t scanned = 0;
    auto take = [&](const SurvivorBatch& b) -> ExecResult<bool> {
        if (b.nodes) {
            for (RuntimeValue& node : *b.nodes) bind_value(std::move(node));
            return !limit || rows.size() < *limit;
        }
        ids.insert(ids.end(), b.ids.begin(), b.ids.end());
        scanned += b.scanned;
        return !limit || ids.size() < *limit;
    };
    const bool ran = KORVEL_TRY(scan_batch_survivors(*scan, filters, f, take));
    if (!ran) return Out();
    if (scan->projection) {
        if (limit && rows.size() > *limit) rows.resize(static_cast<size_t>(*limit));
        return Out(std::move(rows));
    }
    if (limit && ids.size() > *limit) ids.resize(static_cast<size_t>(*limit));

    rows.reserve(ids.size());
    auto bind = [&](const NodeRecord& r) {
        bind_value(RuntimeValue::from_node_record(r.id, r.labels, r.properties));
    };
    if (ids.size() > kIdsPerRead && ids.size() > scanned / kScanShare) {
        // Many survivors: the scan read again is cheaper than a lookup each; its nodes ascend
        // by id, as the survivors do.
        auto again = scan->label ? f.snapshot.scan_label_with(std::nullopt, *scan->label, scan->predicates)
                                 : f.snapshot.scan_all_nodes(std::nullopt, scan->predicates);
        const std::vector<NodeRecord> nodes = KORVEL_TRY(storage_read(std::move(again)));
        size_t next = 0;
        for (const NodeRecord& r : nodes) {
            if (next == ids.size()) break;
            if (r.id != ids[next]) continue;
            if (rows.size() % kIdsPerRead == 0) KORVEL_TRY(check_deadline(f));
            bind(r);
            ++next;
        }
        // The two reads disagree: the general path decides.
        if (next != ids.size()) return Out();
        return Out(std::move(rows));
    }
    const std::string_view label = scan->label ? std::string_view(*scan->label) : std::string_view();
    std::vector<NodeId> some;
    for (size_t begin = 0; begin < ids.size(); begin += kIdsPerRead) {
        KORVEL_TRY(check_deadline(f));
        some.assign(ids.begin() + static_cast<std::ptrdiff_t>(begin),
                    ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), begin + kIdsPerRead)));
        const auto found = KORVEL_TRY(storage_read(f.snapshot.batch_lookup_nodes(label, some)));
        if (found.size() != some.size()) return Out();
        for (const std::optional<NodeRecord>& r : found) {
            if (!r) return Out();
            bind(*r);
        }
    }
    return Out(std::move(rows));
}

}  // namespace korvel::walker
