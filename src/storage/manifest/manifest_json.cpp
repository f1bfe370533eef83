/*
 * Turns the leaf values of a manifest body into JSON and back: UUIDs, timestamps, 16-byte keys,
 * byte and string lists, enumeration names and the tag of a tagged choice. The readers take a
 * json::Reader standing at a value and return the decoded value or an error, which callers pass on
 * with KORVEL_TRY. Names are matched through one shared lookup, whose result is an index into the
 * caller's list. For tagged choices read_tag runs first, and its result tells read_tagged_fields
 * in the header which form to go on with.
 */
#include "storage/manifest/manifest_json.h"

#include "core/base64.h"

namespace korvel::manifest_json {

void write_uuid(json::Writer& w, const uuid::Bytes& id) { w.string(uuid::to_string(id)); }

void write_timestamp(json::Writer& w, const Timestamp& t) { w.string(t.to_rfc3339()); }

void key_to_base64(json::Writer& w, const NodeId& key) { w.string(base64::encode(key.as_bytes())); }

void write_byte_list(json::Writer& w, std::string_view bytes) {
    w.begin_array();
    // char may be signed: without the cast a byte 0xFF could widen to a huge 64-bit number instead
    // of 255, which read_byte_list could not take back.
    for (char b : bytes) w.u64(static_cast<uint8_t>(b));
    w.end_array();
}

void write_string_list(json::Writer& w, const std::vector<std::string>& items) {
    w.begin_array();
    for (const auto& s : items) w.string(s);
    w.end_array();
}

JsonResult<uuid::Bytes> read_uuid(json::Reader& r) {
    std::string text = KORVEL_TRY(r.read_string("a UUID string"));
    auto id = uuid::parse(text);
    if (!id) return err(r.error("UUID parsing failed: " + id.error()));
    return *id;
}

JsonResult<Timestamp> read_timestamp(json::Reader& r) {
    std::string text = KORVEL_TRY(r.read_string("an RFC 3339 formatted date and time string"));
    auto t = Timestamp::parse_rfc3339(text);
    if (!t) return err(r.error(t.error()));
    return *t;
}

JsonResult<NodeId> key_from_base64(json::Reader& r) {
    std::string text = KORVEL_TRY(r.read_string("a base64 string"));
    auto bytes = base64::decode(text);
    if (!bytes) return err(r.error("base64 decode: " + bytes.error().message()));
    // Base64 text of another length can decode without error, so the size is checked here; the
    // result of from_bytes below is dereferenced without a test and relies on it.
    if (bytes->size() != 16) {
        return err(r.error("expected 16 bytes, got " + std::to_string(bytes->size())));
    }
    return *NodeId::from_bytes(*bytes);
}

JsonResult<std::string> read_byte_list(json::Reader& r) {
    std::string out;
    KORVEL_TRY(r.begin_array("a sequence"));
    while (KORVEL_TRY(r.next_element())) out.push_back(static_cast<char>(KORVEL_TRY(r.read_u8())));
    return out;
}

JsonResult<std::vector<std::string>> read_string_list(json::Reader& r) {
    return read_list(r, [](json::Reader& rr) { return rr.read_string(); });
}

std::string expected_names(std::span<const std::string_view> names) {
    auto quoted = [](std::string_view n) { return "`" + std::string(n) + "`"; };
    if (names.empty()) return "there are no variants";
    if (names.size() == 1) return quoted(names[0]);
    if (names.size() == 2) return quoted(names[0]) + " or " + quoted(names[1]);
    std::string out = "one of ";
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += quoted(names[i]);
    }
    return out;
}

JsonError unknown_variant(const json::Reader& r, std::string_view value,
                          std::span<const std::string_view> names) {
    return r.error("unknown variant `" + std::string(value) + "`, expected " +
                   expected_names(names));
}

namespace {

// Compares whole names byte for byte, so case matters, and gives the first match. Callers keep the
// position: read_enum casts it straight to the enumeration.
std::optional<size_t> find_name(std::span<const std::string_view> names, std::string_view s) {
    for (size_t i = 0; i < names.size(); ++i) {
        if (names[i] == s) return i;
    }
    return std::nullopt;
}

}  // namespace

// Peeking picks the form before anything is consumed. With the one name Unique, both "Unique" and
// {"Unique":null} give 0, while a number or an array ends in the type error at the bottom.
JsonResult<size_t> read_unit_variant(json::Reader& r, std::span<const std::string_view> names) {
    json::Kind kind = KORVEL_TRY(r.peek());
    if (kind == json::Kind::String) {
        std::string name = KORVEL_TRY(r.read_string());
        auto idx = find_name(names, name);
        if (!idx) return err(unknown_variant(r, name, names));
        return *idx;
    }
    if (kind == json::Kind::Object) {
        KORVEL_TRY(r.begin_object("string or map"));
        auto key = KORVEL_TRY(r.next_key());
        if (!key) return err(r.error("invalid value: map, expected map with a single key"));
        auto idx = find_name(names, *key);
        if (!idx) return err(unknown_variant(r, *key, names));
        KORVEL_TRY(r.read_null("unit variant"));
        KORVEL_TRY(r.end_object());
        return *idx;
    }
    return err(r.invalid_type("string or map"));
}

std::string with_elements(std::string_view expecting, size_t n) {
    return std::string(expecting) + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}

JsonResult<Tagged> read_tag(json::Reader& r, std::string_view tag_key,
                            std::span<const std::string_view> names, std::string_view expecting) {
    json::Kind kind = KORVEL_TRY(r.peek());
    auto read_name = [&]() -> JsonResult<size_t> {
        std::string name = KORVEL_TRY(r.read_string("variant identifier"));
        auto idx = find_name(names, name);
        if (!idx) return err(unknown_variant(r, name, names));
        return *idx;
    };
    if (kind == json::Kind::Array) {
        KORVEL_TRY(r.begin_array(expecting));
        // An empty array is reported as a missing tag, not as a bad length.
        if (!KORVEL_TRY(r.next_element())) return err(r.missing_field(tag_key));
        size_t idx = KORVEL_TRY(read_name());
        return Tagged{idx, true};
    }
    if (kind != json::Kind::Object) return err(r.invalid_type(expecting));
    // The tag may follow the members it selects: find it first, then read the object again.
    json::Reader::Mark start = r.mark();
    // The mark is taken before this brace is consumed, because read_tagged_fields calls
    // begin_object itself after the reset.
    KORVEL_TRY(r.begin_object(expecting));
    std::optional<size_t> found;
    while (auto key = KORVEL_TRY(r.next_key())) {
        if (*key != tag_key) {
            KORVEL_TRY(r.skip_value());
            continue;
        }
        // A second tag has to be caught in this pass: read_object_fields later sees the tag as an
        // unknown member and skips it.
        if (found) return err(r.duplicate_field(tag_key));
        found = KORVEL_TRY(read_name());
    }
    if (!found) return err(r.missing_field(tag_key));
    // The scan has passed every member by now. With tag key "kind" and names a and b,
    // {"x":1,"kind":"b"} gives variant 1, and going back to the start lets the second pass read x.
    r.reset(start);
    return Tagged{*found, false};
}

}  // namespace korvel::manifest_json
