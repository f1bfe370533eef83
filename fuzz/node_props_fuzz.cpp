// Node property pages as a property read opens them: the input is the UUID of the node table
// they belong to (16 bytes), then the object. Reads of every name for a few nodes, and the scrub
// that verifies every page, must fail cleanly on damage.
#include "fuzz_check.h"
#include "fuzz_objects.h"
#include "storage/sst/node_props/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace korvel;
    fuzz::Input in(fuzz::as_text(data, size));
    npp::Uuid uuid{};
    if (!in.take(uuid.data(), uuid.size())) return 0;
    auto pages = NodePropertyPages::open(fuzz::object_source(in.rest()), uuid, NodePropertyLimits{});
    if (!pages.ok()) return 0;
    const std::vector<std::string> names = {"b", "i", "f", "s", "y", "v", "q", "d", "t", "l", "m", "absent"};
    std::vector<NodeId> ids;
    for (uint64_t n : {0, 1, 2, 3, 5, 2, 9}) ids.push_back(fuzz::seed_node(n));
    auto read = (*pages)->read_properties(ids, names);
    if (read.ok()) fuzz::require(read->rows.size() == ids.size(), "property read lost a requested row");
    (void)(*pages)->scrub_projection(names);
    return 0;
}
