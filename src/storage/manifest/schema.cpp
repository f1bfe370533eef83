/*
 * Maps the schema catalog to JSON through constant tables, one per record, that pair each member's
 * name with a codec and a field. Writing and reading use the same table, so both directions share
 * one set of names. A Schema reads its label and edge type maps through NamedMap, which calls each
 * record's own deserialize, and a property's name is checked once its record has been read.
 */
#include "storage/manifest/schema.h"

#include "core/property_name.h"
#include "storage/manifest/field_table.h"

namespace korvel {

using json::JsonResult;

namespace {

namespace mj = manifest_json;
namespace c = mj::codec;
using mj::member;
constexpr mj::Presence kOptional = mj::Presence::Optional;

// A JSON object of name -> record; a name given twice keeps the later record.
template <class T>
struct NamedMap {
    using Map = std::map<std::string, T, std::less<>>;
    // The map iterates in key order, so equal maps give the same text whatever order their entries
    // were added in.
    static void write(json::Writer& w, const Map& m) {
        w.begin_object();
        for (const auto& [name, rec] : m) {
            w.key(name);
            rec.serialize(w);
        }
        w.end_object();
    }
    static JsonResult<Map> read(json::Reader& r) {
        Map out;
        KORVEL_TRY(r.begin_object("a map"));
        while (auto key = KORVEL_TRY(r.next_key())) {
            T value = KORVEL_TRY(T::deserialize(r));
            out.insert_or_assign(std::move(*key), std::move(value));
        }
        return out;
    }
};

// Position carries the meaning: read_enum casts a name's index to the enumeration and write_enum
// indexes by its value, so a new kind must take the same place here as in ConstraintKind.
constexpr std::string_view kConstraintKindNames[] = {"Unique"};

// Member order matters: a record may also come as an array of its fields in order, where the third
// element is nullable, so moving a member changes how such arrays read.
constexpr auto kPropertyDef = mj::table<PropertyDef>(
    "struct PropertyDefRepr",
    member<c::Str>("name", &PropertyDef::name),
    member<c::Record<DataType>>("data_type", &PropertyDef::data_type),
    member<c::Bool>("nullable", &PropertyDef::nullable, kOptional),
    member<c::Bool>("unique", &PropertyDef::unique, kOptional),
    member<c::Bool>("indexed", &PropertyDef::indexed, kOptional));

constexpr auto kLabelDef = mj::table<LabelDef>(
    "struct LabelDef",
    member<c::Str>("name", &LabelDef::name),
    member<c::Records<PropertyDef>>("properties", &LabelDef::properties));

constexpr auto kEdgeTypeDef = mj::table<EdgeTypeDef>(
    "struct EdgeTypeDef",
    member<c::Str>("name", &EdgeTypeDef::name),
    member<c::Str>("src_label", &EdgeTypeDef::src_label),
    member<c::Str>("dst_label", &EdgeTypeDef::dst_label),
    member<c::Records<PropertyDef>>("properties", &EdgeTypeDef::properties, kOptional));

constexpr auto kConstraint = mj::table<Constraint>(
    "struct Constraint",
    member<c::Str>("name", &Constraint::name),
    member<c::Str>("label", &Constraint::label),
    member<c::StrList>("properties", &Constraint::properties),
    member<c::Enum<ConstraintKind, kConstraintKindNames>>("kind", &Constraint::kind));

constexpr auto kSchema = mj::table<Schema>(
    "struct Schema",
    member<c::U64>("version", &Schema::version),
    member<NamedMap<LabelDef>>("labels", &Schema::labels),
    member<NamedMap<EdgeTypeDef>>("edge_types", &Schema::edge_types),
    member<c::ListOf<c::Via<kConstraint>>>("constraints", &Schema::constraints, kOptional));

}  // namespace

void PropertyDef::serialize(json::Writer& w) const { mj::write_table(w, *this, kPropertyDef); }

// Written out instead of generated from the table like the records below, because the name check
// has to follow the table read. A refused name fails the whole read, and the error is raised with
// the reader already past the record.
JsonResult<PropertyDef> PropertyDef::deserialize(json::Reader& r) {
    PropertyDef p = KORVEL_TRY(mj::read_table(r, kPropertyDef));
    // A reserved or empty name can never enter the catalog, not even from a stored body.
    if (auto ok = validate_property_name(p.name); !ok) return err(r.error(ok.error().message()));
    return p;
}

KORVEL_JSON_FROM_TABLE(LabelDef, kLabelDef)
KORVEL_JSON_FROM_TABLE(EdgeTypeDef, kEdgeTypeDef)
KORVEL_JSON_FROM_TABLE(Schema, kSchema)

}  // namespace korvel
