// The schema catalog: declared labels, edge types, their typed properties and the uniqueness
// constraints. Stored inside every manifest body under "schema".
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/constraint.h"
#include "storage/manifest/data_type.h"
#include "storage/manifest/manifest_json.h"

namespace korvel {

// One declared property. Its name always passes validate_property_name: the reader refuses
// others.
struct PropertyDef {
    std::string name;
    DataType data_type;
    bool nullable = false;
    bool unique = false;
    bool indexed = false;

    void serialize(json::Writer& w) const;
    static json::JsonResult<PropertyDef> deserialize(json::Reader& r);

    friend bool operator==(const PropertyDef&, const PropertyDef&) = default;
};
// The stored record of a declared property has exactly the in-memory fields.
using PropertyDefRepr = PropertyDef;

struct LabelDef {
    std::string name;
    std::vector<PropertyDef> properties;  // declared order = column order of node tables

    void serialize(json::Writer& w) const;
    static json::JsonResult<LabelDef> deserialize(json::Reader& r);
    friend bool operator==(const LabelDef&, const LabelDef&) = default;
};

struct EdgeTypeDef {
    std::string name;
    std::string src_label;
    std::string dst_label;
    std::vector<PropertyDef> properties;

    void serialize(json::Writer& w) const;
    static json::JsonResult<EdgeTypeDef> deserialize(json::Reader& r);
    friend bool operator==(const EdgeTypeDef&, const EdgeTypeDef&) = default;
};

// Maps keyed by name, in byte order of the UTF-8 names. A map key and its record's name are
// kept as read; the writers of the catalog keep them equal.
struct Schema {
    uint64_t version = 0;
    std::map<std::string, LabelDef, std::less<>> labels;
    std::map<std::string, EdgeTypeDef, std::less<>> edge_types;
    std::vector<Constraint> constraints;  // declaration order

    void serialize(json::Writer& w) const;
    static json::JsonResult<Schema> deserialize(json::Reader& r);
    friend bool operator==(const Schema&, const Schema&) = default;
};

}  // namespace korvel
