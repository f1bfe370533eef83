#include "storage/manifest/search_index_build_state.h"

namespace korvel {

void SearchIndexBuildState::serialize(json::Writer& w) const {
    w.begin_object();
    w.key("kind");
    sst_kind::serialize(w, kind);
    w.key("name");
    w.string(name);
    w.key("catalog_signature");
    w.string(catalog_signature);
    w.key("max_node_lsn");
    w.u64(max_node_lsn);
    w.end_object();
}

json::JsonResult<SearchIndexBuildState> SearchIndexBuildState::deserialize(json::Reader& r) {
    static constexpr manifest_json::Field kFields[] = {
        {"kind", true}, {"name", true}, {"catalog_signature", true}, {"max_node_lsn", true}};
    SearchIndexBuildState s;
    KORVEL_TRY(manifest_json::read_record(r, "struct SearchIndexBuildState", kFields,
                                          [&](size_t i) -> json::JsonResult<void> {
        switch (i) {
            case 0: s.kind = KORVEL_TRY(sst_kind::deserialize(r)); break;
            case 1: s.name = KORVEL_TRY(r.read_string()); break;
            case 2: s.catalog_signature = KORVEL_TRY(r.read_string()); break;
            default: s.max_node_lsn = KORVEL_TRY(r.read_u64()); break;
        }
        return {};
    }));
    return s;
}

}  // namespace korvel
