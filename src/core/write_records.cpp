/*
 * Turns node and edge write records into compact JSON and back. Both writers share write_head and
 * differ only in what follows the schema version. A node is decoded in up to two tries:
 * WrittenNodeLayout matches the bytes against the writer's layout, and when it answers false,
 * read_json empties the fields and runs read_record, which takes looser layouts and supplies the
 * error. Edges go straight to read_record. NodeWriteRecord::write_json and WrittenNodeLayout spell
 * out the same text, so a change to key order or spacing belongs in both.
 */
#include "core/write_records.h"

#include <cstdint>
#include <cstring>

#include "core/json/json_writer.h"
#include "core/record_json.h"

namespace korvel {
namespace {

// The order is shared: it gives read_field its index and the array form its positions. "labels"
// comes last so that an edge, which compares only the first two names, treats it as unknown.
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
        // Repeats must be refused because labels are appended: {"labels":[1],"labels":[2]} would
        // otherwise yield [1,2].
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
        // next_element consumes the closing bracket when it answers false, so end_array is due
        // only when the count ended the loop. [{},3] stops at index 2 and leaves a node's labels
        // empty.
        if (index == kFields) KORVEL_TRY(r.end_array());
    } else {
        return err(r.invalid_type(struct_name));
    }
    KORVEL_TRY(r.finish());
    return rec;
}

// The reader of the writer's own layout: byte by byte, each fault answers false.
class WrittenNodeLayout {
public:
    explicit WrittenNodeLayout(std::string_view in) : in_(in) {}

    // Outputs are filled along the way and labels are appended, so the caller passes an empty
    // vector and discards everything on false.
    bool read(WrittenRecordSink& sink, uint64_t& schema_version, std::vector<uint32_t>& labels) {
        if (!take("{\"properties\":{")) return false;
        if (!take("}")) {
            std::string_view previous;
            for (bool first = true;; first = false) {
                std::string_view name;
                if (!plain_string(name) || !take(":")) return false;
                // An equal name is refused too, which rules out duplicates. `previous` views the
                // input, not the slot, so it stays valid whatever the sink does with the value.
                if (!first && previous.compare(name) >= 0) return false;
                Value* slot = sink.slot();
                if (!slot || !value(*slot) || !sink.property(name, *slot)) return false;
                previous = name;
                if (take("}")) break;
                if (!take(",")) return false;
            }
        }
        int64_t number = 0;
        // A version of 19 or 20 digits is no plain_int, so it is left to the general reader.
        if (!take(",\"schema_version\":") || !plain_int(number) || number < 0) return false;
        schema_version = static_cast<uint64_t>(number);
        if (!take(",\"labels\":[")) return false;
        if (!take("]")) {
            do {
                // The range is checked before narrowing: 4294967296 would become label 0.
                if (!plain_int(number) || number < 0 || number > int64_t{UINT32_MAX}) return false;
                labels.push_back(static_cast<uint32_t>(number));
            } while (take(","));
            if (!take("]")) return false;
        }
        return take("}") && pos_ == in_.size();
    }

private:
    template <size_t N>
    bool take(const char (&text)[N]) {
        // N counts the literal's terminating null: "}" has N 2 and n 1. pos_ never exceeds the
        // input size, so the subtraction below cannot wrap.
        constexpr size_t n = N - 1;
        if (in_.size() - pos_ < n || std::memcmp(in_.data() + pos_, text, n) != 0) return false;
        pos_ += n;
        return true;
    }
    // A quoted run of printable ASCII but the quote and the backslash: its bytes are the string.
    bool plain_string(std::string_view& out) {
        if (pos_ >= in_.size() || in_[pos_] != '"') return false;
        // Where char is signed, a byte from 0x80 up is negative and fails the lower bound; where
        // it is unsigned, it fails the upper one. Non-ASCII text ends the run either way.
        size_t end = pos_ + 1;
        while (end < in_.size() && in_[end] >= 0x20 && in_[end] < 0x7F && in_[end] != '"' && in_[end] != '\\') ++end;
        // A stop at anything but the closing quote leaves pos_ unmoved, so value() can offer the
        // same string to the general reader.
        if (end >= in_.size() || in_[end] != '"') return false;
        out = in_.substr(pos_ + 1, end - pos_ - 1);
        pos_ = end + 1;
        return true;
    }
    // An integer in the reader's short form (an optional minus, 1 to 18 digits, no leading zero,
    // not "-0") followed by a comma or a closing bracket or brace; any other number is the
    // reader's.
    bool plain_int(int64_t& out) {
        size_t p = pos_;
        const bool minus = p < in_.size() && in_[p] == '-';
        if (minus) ++p;
        const size_t first = p;
        // Up to 19 digits are taken, just to tell that there are more than 18. Nineteen nines
        // still fit uint64_t, and 18 digits fit int64_t with either sign.
        uint64_t v = 0;
        while (p < in_.size() && p - first < 19 && in_[p] >= '0' && in_[p] <= '9') v = v * 10 + uint64_t(in_[p++] - '0');
        const size_t count = p - first;
        if (count == 0 || count > 18 || (in_[first] == '0' && count > 1) || (minus && v == 0)) return false;
        // 1.5 and 1e3 are turned away here, at '.' and 'e'.
        if (p >= in_.size() || (in_[p] != ',' && in_[p] != '}' && in_[p] != ']')) return false;
        out = minus ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
        pos_ = p;
        return true;
    }
    bool value(Value& out) {
        std::string_view text;
        if (plain_string(text)) {
            // A slot that held a string keeps its room.
            if (auto* str = std::get_if<std::string>(&out.variant())) str->assign(text);
            else out = Value::str(std::string(text));
            return true;
        }
        if (take("true")) return (out = Value::boolean(true), true);
        if (take("false")) return (out = Value::boolean(false), true);
        if (take("null")) return (out = Value(), true);
        int64_t number = 0;
        if (plain_int(number)) return (out = Value::i64(number), true);
        // The date prefix may match and the rest fail, as with {"$date":2147483648}, which is
        // beyond int32_t; pos_ then goes back so the general reader sees the whole value.
        const size_t start = pos_;
        if (take("{\"$date\":") && plain_int(number) && number >= INT32_MIN && number <= INT32_MAX && take("}"))
            return (out = Value::date(static_cast<int32_t>(number)), true);
        pos_ = start;
        // Inside the record and its property map.
        json::Reader r(in_);
        // The reader spans the whole record, not its tail, so its positions mean the same as pos_
        // and can be copied back afterwards.
        r.reset(json::Reader::Mark{pos_, json::kDepthBudget - 2, true, false});
        auto v = Value::deserialize(r);
        if (!v.ok()) return false;
        out = std::move(*v);
        pos_ = r.mark().pos;
        return true;
    }

    std::string_view in_;
    size_t pos_ = 0;
};

// Appends to `out` and leaves the object open for the caller to finish.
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

bool read_written_node_record(std::string_view bytes, WrittenRecordSink& sink, uint64_t& schema_version,
                              std::vector<uint32_t>& labels) {
    return WrittenNodeLayout(bytes).read(sink, schema_version, labels);
}

json::JsonResult<void> NodeWriteRecord::read_json(std::string_view bytes, PropertyMap& properties,
                                                  uint64_t& schema_version, std::vector<uint32_t>& labels) {
    // Staged records are in the writer's layout: they are read without the general reader.
    struct IntoMap final : WrittenRecordSink {
        PropertyMap& map;
        // One value serves each property in turn: property() moves it out and the next read
        // assigns it anew.
        Value value;
        explicit IntoMap(PropertyMap& m) : map(m) {}
        Value* slot() override { return &value; }
        bool property(std::string_view name, Value& v) override {
            map.emplace_hint(map.end(), std::string(name), std::move(v));  // names come ascending
            return true;
        }
    };
    auto empty = [&] {
        properties.clear();
        labels.clear();
        schema_version = 0;
    };
    // Needed before the fast try as well: the map insert would not replace an existing name, and
    // labels are appended.
    empty();
    IntoMap into(properties);
    if (read_written_node_record(bytes, into, schema_version, labels)) return {};
    empty();  // the fast reader may have filled some before handing over
    // Decoded into a record of its own, so a fault halfway leaves the caller's fields empty.
    auto rec = read_record<NodeWriteRecord>(bytes, "struct NodeWriteRecord");
    if (!rec.ok()) return err(std::move(rec).error());
    properties = std::move(rec->properties);
    schema_version = rec->schema_version;
    labels = std::move(rec->labels);
    return {};
}

json::JsonResult<NodeWriteRecord> NodeWriteRecord::from_json(std::string_view bytes) {
    NodeWriteRecord rec;
    KORVEL_TRY(read_json(bytes, rec.properties, rec.schema_version, rec.labels));
    return rec;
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
