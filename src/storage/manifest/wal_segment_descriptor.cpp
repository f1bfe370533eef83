#include "storage/manifest/wal_segment_descriptor.h"

namespace korvel {

void WalSegmentDescriptor::serialize(json::Writer& w) const {
    w.begin_object();
    w.key("seq");
    w.u64(seq);
    w.key("path");
    w.string(path);
    w.key("last_lsn");
    w.u64(last_lsn);
    if (xxh3) {
        w.key("xxh3");
        w.u64(*xxh3);
    }
    w.end_object();
}

json::JsonResult<WalSegmentDescriptor> WalSegmentDescriptor::deserialize(json::Reader& r) {
    static constexpr manifest_json::Field kFields[] = {
        {"seq", true}, {"path", true}, {"last_lsn", true}, {"xxh3", false}};
    WalSegmentDescriptor d;
    KORVEL_TRY(manifest_json::read_record(r, "struct WalSegmentDescriptor", kFields,
                                          [&](size_t i) -> json::JsonResult<void> {
        switch (i) {
            case 0: d.seq = KORVEL_TRY(r.read_u64()); break;
            case 1: d.path = KORVEL_TRY(r.read_string()); break;
            case 2: d.last_lsn = KORVEL_TRY(r.read_u64()); break;
            default:
                d.xxh3 = KORVEL_TRY(manifest_json::read_optional(r, [](json::Reader& rr) { return rr.read_u64(); }));
                break;
        }
        return {};
    }));
    return d;
}

}  // namespace korvel
