#include "core/write_records.h"

#include "core/json/json_writer.h"
#include "core/record_json.h"

namespace korvel {
namespace {

constexpr std::string_view kFieldNames[] = {"properties", "schema_version", "labels"};

// Reads field `index` (0 properties, 1 schema_version, 2 labels) into `rec`.
template <class Record>
json::JsonResult<void> read_field(json::Reader& r, Record& rec, size_t index) {
    switch (index) {
        case 0: rec.properties = KORVEL_TRY(record_json::deserialize_property_map(r)); break;
        case 1: rec.schema_version = KORVEL_TRY(r.read_u64("u64")); break;
        default:
            if constexpr (std::is_same_v<Record, NodeWriteRecord>) {
                KORVEL_TRY(r.begin_array("a sequence"));
                while (KORVEL_TRY(r.next_element())) {
                    rec.labels.push_back(KORVEL_TRY(r.read_u32("u32")));
                }
            }
    }
    return {};
}

template <class Record>
json::JsonResult<Record> read_record(std::string_view bytes, std::string_view struct_name) {
    constexpr size_t kFields = std::is_same_v<Record, NodeWriteRecord> ? 3 : 2;
    json::Reader r(bytes);
    Record rec;
    json::Kind kind = KORVEL_TRY(r.peek());
    if (kind == json::Kind::Object) {
        KORVEL_TRY(r.begin_object(struct_name));
        bool seen[kFields] = {};
        std::string key;
        while (KORVEL_TRY(r.next_key(key))) {
            size_t index = 0;
            while (index < kFields && key != kFieldNames[index]) ++index;
            if (index == kFields) {
                KORVEL_TRY(r.skip_value());
                continue;
            }
            // Refused before the second value is looked at.
            if (seen[index]) return err(r.duplicate_field(key));
            seen[index] = true;
            KORVEL_TRY(read_field(r, rec, index));
        }
    } else if (kind == json::Kind::Array) {
        KORVEL_TRY(r.begin_array(struct_name));
        size_t index = 0;
        while (index < kFields && KORVEL_TRY(r.next_element())) {
            KORVEL_TRY(read_field(r, rec, index++));
        }
        if (index == kFields) KORVEL_TRY(r.end_array());
    } else {
        return err(r.invalid_type(struct_name));
    }
    KORVEL_TRY(r.finish());
    return rec;
}

void write_head(std::string& out, const PropertyMap& properties, uint64_t schema_version) {
    out.reserve(128);
    out += "{\"properties\":";
    record_json::serialize_property_map(properties, out);
    out += ",\"schema_version\":";
    json::append_u64(out, schema_version);
}

}  // namespace

std::string NodeWriteRecord::to_json() const {
    std::string out;
    write_json(out);
    return out;
}

void NodeWriteRecord::write_json(std::string& out) const {
    out.clear();
    write_head(out, properties, schema_version);
    out += ",\"labels\":[";
    for (size_t i = 0; i < labels.size(); ++i) {
        if (i) out += ',';
        json::append_u64(out, labels[i]);
    }
    out += "]}";
}

json::JsonResult<NodeWriteRecord> NodeWriteRecord::from_json(std::string_view bytes) {
    return read_record<NodeWriteRecord>(bytes, "struct NodeWriteRecord");
}

std::string EdgeWriteRecord::to_json() const {
    std::string out;
    write_json(out);
    return out;
}

void EdgeWriteRecord::write_json(std::string& out) const {
    out.clear();
    write_head(out, properties, schema_version);
    out += '}';
}

json::JsonResult<EdgeWriteRecord> EdgeWriteRecord::from_json(std::string_view bytes) {
    return read_record<EdgeWriteRecord>(bytes, "struct EdgeWriteRecord");
}

}  // namespace korvel
