// The label index of a node table, as a label scan and a membership probe read it. The input is
// the table's UUID (16 bytes), the manifest's per-label counts (a u32 count, then u32 label and
// u64 postings each), then the object. Postings of one label come back ascending, and the probe
// finds every posting the walk returned.
#include "fuzz_check.h"
#include "fuzz_objects.h"
#include "storage/sst/paged_index/label_walk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace korvel;
    fuzz::Input in(fuzz::as_text(data, size));
    uuid::Bytes binding{};
    uint32_t n = 0;
    if (!in.take(binding.data(), binding.size()) || !in.take(&n, 4) || n > 64) return 0;
    PerLabelCounts counts;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t label = 0;
        uint64_t count = 0;
        if (!in.take(&label, 4) || !in.take(&count, 8)) return 0;
        counts.emplace_back(label, count);
    }
    const std::string_view object = in.rest();
    const PagedBytesSource source(SharedBytes(std::string(object)), "ns/obj");
    for (const auto& [label, count] : counts) {
        std::optional<NodeId> cursor;
        std::vector<NodeId> all;
        // Chunks of 7: the cursor path is walked too.
        for (int chunk = 0; chunk < 64; ++chunk) {
            auto postings = label_index::read_postings(source, counts, object.size(), binding, label, cursor, 7);
            if (!postings.ok()) return 0;
            for (const NodeId& id : postings->ids) {
                fuzz::require(all.empty() || all.back() < id, "label postings do not ascend");
                all.push_back(id);
            }
            if (!postings->next) break;
            cursor = postings->next;
        }
        auto probe = label_index::probe_membership(source, counts, object.size(), binding, label, all);
        if (!probe.ok()) continue;
        for (bool found : probe->found) fuzz::require(found, "membership probe misses a posting of the walk");
    }
    return 0;
}
