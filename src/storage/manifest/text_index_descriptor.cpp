#include "storage/manifest/text_index_descriptor.h"

namespace korvel {

void TextIndexDescriptor::serialize(json::Writer& w) const {
    w.begin_object();
    w.key("name");
    w.string(name);
    w.key("label");
    w.string(label);
    w.key("properties");
    manifest_json::write_string_list(w, properties);
    w.end_object();
}

json::JsonResult<TextIndexDescriptor> TextIndexDescriptor::deserialize(json::Reader& r) {
    static constexpr manifest_json::Field kFields[] = {
        {"name", true}, {"label", true}, {"properties", true}};
    TextIndexDescriptor d;
    KORVEL_TRY(manifest_json::read_record(r, "struct TextIndexDescriptor", kFields,
                                          [&](size_t i) -> json::JsonResult<void> {
        switch (i) {
            case 0: d.name = KORVEL_TRY(r.read_string()); break;
            case 1: d.label = KORVEL_TRY(r.read_string()); break;
            default: d.properties = KORVEL_TRY(manifest_json::read_string_list(r)); break;
        }
        return {};
    }));
    return d;
}

}  // namespace korvel
