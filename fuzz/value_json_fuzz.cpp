// Property values, property maps and staged node/edge records in their JSON form; what reads
// must write and read back to the same text.
#include <string>

#include "core/record_json.h"
#include "core/write_records.h"
#include "fuzz_check.h"

// Tries the text as a value, a property map, a node record and an edge record, each independently
// of the others. An accepted input is written, read back and written again, and the two written
// texts are compared. The input itself is never compared, so it may be spelled differently from
// what the writer produces.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace korvel;
    const std::string_view text = fuzz::as_text(data, size);
    if (auto v = record_json::value_from_slice(text); v.ok()) {
        std::string written;
        v->serialize(written);
        auto again = record_json::value_from_slice(written);
        // Must come before the second serialize, which dereferences the result.
        fuzz::require(again.ok(), "value written but unreadable");
        std::string rewritten;
        again->serialize(rewritten);
        fuzz::require(rewritten == written, "value text changed");
    }
    if (auto m = record_json::properties_from_slice(text); m.ok()) {
        std::string written;
        record_json::serialize_property_map(*m, written);
        auto again = record_json::properties_from_slice(written);
        fuzz::require(again.ok(), "property map written but unreadable");
        std::string rewritten;
        record_json::serialize_property_map(*again, rewritten);
        fuzz::require(rewritten == written, "property map text changed");
    }
    if (auto n = NodeWriteRecord::from_json(text); n.ok()) {
        auto again = NodeWriteRecord::from_json(n->to_json());
        // The && keeps a failed read from being dereferenced; an unreadable record and a changed
        // one therefore report the same message.
        fuzz::require(again.ok() && again->to_json() == n->to_json(), "node record changed");
    }
    if (auto e = EdgeWriteRecord::from_json(text); e.ok()) {
        auto again = EdgeWriteRecord::from_json(e->to_json());
        fuzz::require(again.ok() && again->to_json() == e->to_json(), "edge record changed");
    }
    return 0;
}
