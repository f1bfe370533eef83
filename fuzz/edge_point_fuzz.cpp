// The edge-point index of a forward edge table: the lookup of the keys its leaves hold and the
// decoding of every value found, with and without properties.
#include "fuzz_check.h"
#include "fuzz_objects.h"
#include "storage/read/edge_point.h"
#include "storage/sst/paged_index/paged_lookup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace korvel;
    const std::string_view object = fuzz::as_text(data, size);
    const PagedBytesSource source(SharedBytes(std::string(object)), "ns/obj");
    const auto keys = fuzz::leaf_keys(object, 0, PagedIndexKind::EdgePoint);
    auto found = paged_index::lookup(std::nullopt, source, keys, 0, PagedIndexKind::EdgePoint);
    if (!found.ok()) return 0;
    for (const auto& [key, value] : found->values) {
        auto bare = edge_point::decode_value(value, false);
        auto full = edge_point::decode_value(value, true);
        if (full.ok()) {
            fuzz::require(bare.ok() && bare->lsn == full->lsn && bare->tombstone == full->tombstone,
                          "edge-point value read with properties disagrees with the bare read");
        }
    }
    return 0;
}
