/*
 * Turns a property type into its manifest JSON and back, with kDataTypeNames serving both
 * directions so that a written name is found again on reading. Reading peeks at the next value
 * first: a string is settled by the name lookup alone, while an object is settled by its key and
 * then by either a dimension or a null. Errors from the reader are passed up through KORVEL_TRY.
 */
#include "storage/manifest/data_type.h"

#include <optional>

namespace korvel {
namespace {

std::optional<DataType::Kind> kind_from_name(std::string_view name) {
    // A name's position is taken as its Kind value, and name() indexes the same table by kind, so
    // the order of kDataTypeNames must match the enumerator values, counted from 0.
    for (size_t i = 0; i < std::size(kDataTypeNames); ++i) {
        if (kDataTypeNames[i] == name) return static_cast<DataType::Kind>(i);
    }
    return std::nullopt;
}

std::string_view vector_expecting(DataType::Kind k) {
    return k == DataType::Kind::FloatVector ? "struct variant DataType::FloatVector"
                                            : "struct variant DataType::Int8Vector";
}

// The data of a vector variant: {"dim": N} (other members skipped) or [N].
json::JsonResult<uint32_t> read_vector_dim(json::Reader& r, DataType::Kind k) {
    static constexpr manifest_json::Field kFields[] = {{"dim", true}};
    uint32_t dim = 0;
    // The callback ignores the member index because kFields has a single entry, so the value it is
    // called for can only be dim.
    KORVEL_TRY(manifest_json::read_record(r, vector_expecting(k), kFields,
                                          [&](size_t) -> json::JsonResult<void> {
                                              dim = KORVEL_TRY(r.read_u32());
                                              return {};
                                          }));
    return dim;
}

}  // namespace

std::string_view DataType::name() const { return kDataTypeNames[static_cast<size_t>(kind)]; }

void DataType::serialize(json::Writer& w) const {
    if (!is_vector()) {
        w.string(name());
        return;
    }
    w.begin_object();
    w.key(name());
    w.begin_object();
    w.key("dim");
    w.u64(dim);
    w.end_object();
    w.end_object();
}

json::JsonResult<DataType> DataType::deserialize(json::Reader& r) {
    json::Kind kind = KORVEL_TRY(r.peek());
    if (kind == json::Kind::String) {
        std::string name = KORVEL_TRY(r.read_string());
        auto k = kind_from_name(name);
        if (!k) return err(manifest_json::unknown_variant(r, name, kDataTypeNames));
        // A bare "FloatVector" carries no dimension, so it is refused here rather than returned
        // with dim 0.
        if (*k == Kind::FloatVector || *k == Kind::Int8Vector) {
            return err(r.error("invalid type: unit variant, expected struct variant"));
        }
        return DataType::of(*k);
    }
    if (kind != json::Kind::Object) return err(r.invalid_type("enum DataType"));
    KORVEL_TRY(r.begin_object("enum DataType"));
    auto key = KORVEL_TRY(r.next_key());
    if (!key) return err(r.error("invalid value: map, expected map with a single key"));
    auto k = kind_from_name(*key);
    if (!k) return err(manifest_json::unknown_variant(r, *key, kDataTypeNames));
    DataType out = DataType::of(*k);
    if (out.is_vector()) {
        out.dim = KORVEL_TRY(read_vector_dim(r, *k));
    } else {
        KORVEL_TRY(r.read_null("unit variant"));
    }
    KORVEL_TRY(r.end_object());
    return out;
}

}  // namespace korvel
