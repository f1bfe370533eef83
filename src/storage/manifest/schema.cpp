#include "storage/manifest/schema.h"

#include "core/property_name.h"

namespace korvel {

using json::JsonResult;
using manifest_json::Field;

void PropertyDef::serialize(json::Writer& w) const {
    w.begin_object();
    w.key("name");
    w.string(name);
    w.key("data_type");
    data_type.serialize(w);
    w.key("nullable");
    w.boolean(nullable);
    w.key("unique");
    w.boolean(unique);
    w.key("indexed");
    w.boolean(indexed);
    w.end_object();
}

JsonResult<PropertyDef> PropertyDef::deserialize(json::Reader& r) {
    static constexpr Field kFields[] = {
        {"name", true}, {"data_type", true}, {"nullable", false}, {"unique", false}, {"indexed", false}};
    PropertyDef p;
    KORVEL_TRY(manifest_json::read_record(r, "struct PropertyDefRepr", kFields,
                                          [&](size_t i) -> JsonResult<void> {
        switch (i) {
            case 0: p.name = KORVEL_TRY(r.read_string()); break;
            case 1: p.data_type = KORVEL_TRY(DataType::deserialize(r)); break;
            case 2: p.nullable = KORVEL_TRY(r.read_bool()); break;
            case 3: p.unique = KORVEL_TRY(r.read_bool()); break;
            default: p.indexed = KORVEL_TRY(r.read_bool()); break;
        }
        return {};
    }));
    // A reserved or empty name can never enter the catalog, not even from a stored body.
    if (auto ok = validate_property_name(p.name); !ok) return err(r.error(ok.error().message()));
    return p;
}

void PropertyDef::write_list(json::Writer& w, const std::vector<PropertyDef>& props) {
    w.key("properties");
    w.begin_array();
    for (const auto& p : props) p.serialize(w);
    w.end_array();
}

JsonResult<std::vector<PropertyDef>> PropertyDef::deserialize_list(json::Reader& r) {
    return manifest_json::read_list(r, [](json::Reader& rr) { return PropertyDef::deserialize(rr); });
}

void LabelDef::serialize(json::Writer& w) const {
    w.begin_object();
    w.key("name");
    w.string(name);
    PropertyDef::write_list(w, properties);
    w.end_object();
}

JsonResult<LabelDef> LabelDef::deserialize(json::Reader& r) {
    static constexpr Field kFields[] = {{"name", true}, {"properties", true}};
    LabelDef d;
    KORVEL_TRY(manifest_json::read_record(r, "struct LabelDef", kFields,
                                          [&](size_t i) -> JsonResult<void> {
        if (i == 0) {
            d.name = KORVEL_TRY(r.read_string());
        } else {
            d.properties = KORVEL_TRY(PropertyDef::deserialize_list(r));
        }
        return {};
    }));
    return d;
}

void EdgeTypeDef::serialize(json::Writer& w) const {
    w.begin_object();
    w.key("name");
    w.string(name);
    w.key("src_label");
    w.string(src_label);
    w.key("dst_label");
    w.string(dst_label);
    PropertyDef::write_list(w, properties);
    w.end_object();
}

JsonResult<EdgeTypeDef> EdgeTypeDef::deserialize(json::Reader& r) {
    static constexpr Field kFields[] = {
        {"name", true}, {"src_label", true}, {"dst_label", true}, {"properties", false}};
    EdgeTypeDef d;
    KORVEL_TRY(manifest_json::read_record(r, "struct EdgeTypeDef", kFields,
                                          [&](size_t i) -> JsonResult<void> {
        switch (i) {
            case 0: d.name = KORVEL_TRY(r.read_string()); break;
            case 1: d.src_label = KORVEL_TRY(r.read_string()); break;
            case 2: d.dst_label = KORVEL_TRY(r.read_string()); break;
            default: d.properties = KORVEL_TRY(PropertyDef::deserialize_list(r)); break;
        }
        return {};
    }));
    return d;
}

namespace constraint_json {

inline constexpr std::string_view kKindNames[] = {"Unique"};

void serialize(json::Writer& w, const Constraint& c) {
    w.begin_object();
    w.key("name");
    w.string(c.name);
    w.key("label");
    w.string(c.label);
    w.key("properties");
    manifest_json::write_string_list(w, c.properties);
    w.key("kind");
    manifest_json::write_enum(w, c.kind, kKindNames);
    w.end_object();
}

JsonResult<Constraint> deserialize(json::Reader& r) {
    static constexpr Field kFields[] = {
        {"name", true}, {"label", true}, {"properties", true}, {"kind", true}};
    Constraint c;
    KORVEL_TRY(manifest_json::read_record(r, "struct Constraint", kFields,
                                          [&](size_t i) -> JsonResult<void> {
        switch (i) {
            case 0: c.name = KORVEL_TRY(r.read_string()); break;
            case 1: c.label = KORVEL_TRY(r.read_string()); break;
            case 2: c.properties = KORVEL_TRY(manifest_json::read_string_list(r)); break;
            default: c.kind = KORVEL_TRY(manifest_json::read_enum<ConstraintKind>(r, kKindNames)); break;
        }
        return {};
    }));
    return c;
}

JsonResult<std::vector<Constraint>> deserialize_list(json::Reader& r) {
    return manifest_json::read_list(r, [](json::Reader& rr) { return deserialize(rr); });
}

}  // namespace constraint_json

namespace {

// A JSON object of name -> record; a name given twice keeps the later record.
template <class T>
JsonResult<std::map<std::string, T, std::less<>>> read_named_map(json::Reader& r) {
    std::map<std::string, T, std::less<>> out;
    KORVEL_TRY(r.begin_object("a map"));
    while (auto key = KORVEL_TRY(r.next_key())) {
        T value = KORVEL_TRY(T::deserialize(r));
        out.insert_or_assign(std::move(*key), std::move(value));
    }
    return out;
}

template <class T>
void write_named_map(json::Writer& w, const std::map<std::string, T, std::less<>>& m) {
    w.begin_object();
    for (const auto& [name, rec] : m) {
        w.key(name);
        rec.serialize(w);
    }
    w.end_object();
}

}  // namespace

void Schema::serialize(json::Writer& w) const {
    w.begin_object();
    w.key("version");
    w.u64(version);
    w.key("labels");
    write_named_map(w, labels);
    w.key("edge_types");
    write_named_map(w, edge_types);
    w.key("constraints");
    manifest_json::write_list(w, constraints, constraint_json::serialize);
    w.end_object();
}

JsonResult<Schema> Schema::deserialize(json::Reader& r) {
    static constexpr Field kFields[] = {
        {"version", true}, {"labels", true}, {"edge_types", true}, {"constraints", false}};
    Schema s;
    KORVEL_TRY(manifest_json::read_record(r, "struct Schema", kFields,
                                          [&](size_t i) -> JsonResult<void> {
        switch (i) {
            case 0: s.version = KORVEL_TRY(r.read_u64()); break;
            case 1: s.labels = KORVEL_TRY(read_named_map<LabelDef>(r)); break;
            case 2: s.edge_types = KORVEL_TRY(read_named_map<EdgeTypeDef>(r)); break;
            default: s.constraints = KORVEL_TRY(constraint_json::deserialize_list(r)); break;
        }
        return {};
    }));
    return s;
}

}  // namespace korvel
