// An edge table read whole and through the paged reader: whatever both accept, they answer
// alike (every key's edges, point lookups of every edge and of an absent partner), and the
// property streams decode or fail without harm.
#include "fuzz_check.h"
#include "fuzz_objects.h"
#include "storage/sst/edges/edge_reader.h"
#include "storage/sst/edges/paged_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace korvel;
    const std::string_view object = fuzz::as_text(data, size);
    auto whole = EdgeSstReader::open(SharedBytes(std::string(object)));
    auto paged = PagedEdgeReader::open(fuzz::object_source(object));
    if (paged.ok()) {
        for (const auto& e : (*paged)->footer().entries) {
            if (!e.name.empty()) (void)(*paged)->read_property_rows(e.name, 0, 64);
        }
    }
    if (!whole.ok()) return 0;
    for (const auto& e : (*whole)->footer().entries) {
        if (!e.name.empty()) (void)EdgePropertyPages::decode_stream(**whole, e.name);
    }
    auto rows = (*whole)->scan_edges();
    if (!rows.ok() || !paged.ok()) return 0;
    std::optional<NodeId> last;
    for (size_t i = 0; i < rows->size() && i < 256; ++i) {
        const EdgeScanRow& row = (*rows)[i];
        if (last != row.key) {
            last = row.key;
            auto a = (*whole)->read_edge_rows(row.key);
            auto b = (*paged)->read_edge_metadata(row.key);
            if (a.ok() && b.ok()) fuzz::require(*a == *b, "whole and paged edge rows of a key differ");
        }
        auto point = (*paged)->point_lookup(row.key, row.partner);
        if (point.ok()) {
            fuzz::require(point->has_value() && (*point)->lsn == row.lsn && (*point)->tombstone == row.tombstone,
                          "paged point lookup disagrees with the whole scan");
        }
        NodeId absent = row.partner;
        absent.bytes[15] ^= 0x5A;
        (void)(*paged)->point_lookup(row.key, absent);
    }
    return 0;
}
