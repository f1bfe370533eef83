// A node table opened from its bytes and read every way a snapshot reads one: the open with its
// schema check, the footer, row groups by node-id statistics, whole row groups, rows by ordinal
// and by id, the projected scan, the ranged open and its row groups, and the decoding of rows
// and point reads. Damage must come back
// as an error, never end the process.
#include <arrow/record_batch.h>

#include "fuzz_check.h"
#include "fuzz_objects.h"
#include "storage/read/node_row_decode.h"
#include "storage/sst/nodes/node_batch_decode.h"
#include "storage/sst/nodes/node_sst_range_reader.h"
#include "storage/sst/nodes/node_sst_reader.h"
#include "storage/sst/nodes/parquet_access.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace korvel;
    const SharedBytes bytes(std::string(fuzz::as_text(data, size)));
    const std::vector<std::string> dictionary = {"Seed", "L0", "L1", "L2"};
    std::vector<NodeId> ids;
    for (uint64_t n = 0; n < 9; ++n) ids.push_back(fuzz::seed_node(n));
    const auto wanted = std::make_shared<const NodeIdSet>(ids.begin(), ids.end());

    for (const NodeId& id : {ids[2], ids[7]}) (void)nodes::find_node_row(bytes, {}, id, dictionary, "Seed");
    auto reader = NodeSstReader::open_in_memory(LabelDef{"Seed", {}}, bytes);
    if (reader.ok()) {
        auto batches = nodes::read_projected_batches(*reader, {}, std::nullopt);
        if (batches.ok()) {
            NodeBatchScan scan;
            scan.table_label = "Seed";
            scan.label_dictionary = dictionary;
            std::vector<ProjectedNodeRow> rows;
            for (const auto& b : *batches) {
                if (!nodes::decode_node_batch(*b, scan, rows).ok()) break;
            }
            NodeVersionMap versions;
            (void)nodes::decode_node_rows(*batches, {}, dictionary, "Seed", *wanted, versions);
        }
    }
    try {
        // As a snapshot's ranged reads do, which catch what damaged footers throw.
        auto stream = NodeSstReader::open_limited(fuzz::object_source(bytes.view()), LabelDef{"Seed", {}}, {});
        while (stream.ok()) {
            auto group = NodeSstReader::read_row_group(*stream);
            if (!group.ok() || !*group) break;
            if (!nodes::drain(**group).ok()) break;
        }
    } catch (const std::exception&) {
    }
    auto metadata = nodes::load_reader_metadata(bytes);
    if (!metadata.ok()) return 0;
    auto groups = nodes::row_groups_for_node_ids(**metadata, ids);
    if (groups.ok()) {
        (void)nodes::read_row_groups_with_metadata(bytes, *metadata, *groups);
        (void)nodes::read_rows_by_node_ids(bytes, *metadata, *groups, wanted);
    }
    (void)nodes::read_rows_by_ordinal(bytes, *metadata, {0, 3, 5});
    return 0;
}
