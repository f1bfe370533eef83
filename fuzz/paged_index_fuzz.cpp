// The node locator of a node table and the exact node-record index behind it, as a point read
// uses them: the locator's lookup of the keys its leaves hold, then the records' lookup of the
// same keys and the decoding of every record found.
#include "fuzz_check.h"
#include "fuzz_objects.h"
#include "storage/read/exact_node_record.h"
#include "storage/sst/paged_index/paged_lookup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace korvel;
    const std::string_view object = fuzz::as_text(data, size);
    const PagedBytesSource source(SharedBytes(std::string(object)), "ns/obj");
    const auto keys = fuzz::leaf_keys(object, 0, PagedIndexKind::NodeLocator);
    auto located = paged_index::lookup(std::nullopt, source, keys, 0, PagedIndexKind::NodeLocator);
    if (located.ok()) {
        for (const auto& [key, value] : located->values) {
            bool asked = false;
            for (const auto& k : keys) asked = asked || k == key;
            fuzz::require(asked, "node locator returned a key it was not asked for");
        }
    }
    auto header = PagedIndexHeader::decode(object, PagedIndexKind::NodeLocator);
    if (!header.ok()) return 0;
    const uint64_t base = header->value_region_offset;
    const auto record_keys = fuzz::leaf_keys(object, base, PagedIndexKind::NodeRecord);
    auto records = paged_index::lookup(std::nullopt, source, record_keys, base, PagedIndexKind::NodeRecord);
    if (!records.ok()) return 0;
    std::string scratch;
    for (const auto& [key, value] : records->values) {
        auto whole = exact_node_record::decode(value);
        auto view = exact_node_record::decode_into(value, scratch);
        fuzz::require(whole.ok() == view.ok(), "exact record decoders disagree on acceptance");
        if (whole.ok()) {
            fuzz::require(whole->lsn == view->lsn && whole->payload.has_value() == view->payload.has_value() &&
                              (!whole->payload || *whole->payload == *view->payload),
                          "exact record decoders disagree");
        }
    }
    return 0;
}
