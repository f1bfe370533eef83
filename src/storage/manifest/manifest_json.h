// Shared pieces of the manifest's JSON form: value writers and readers used by every record, the
// reading of records in object or array form, enumeration names and tagged choices.
//
// Reading policy: members in any order; unknown members skipped (their value must still be
// well-formed); a known member given twice is "duplicate field `k`"; an absent required member
// is "missing field `k`" (the first in field order). Every record is also accepted as a JSON
// array of its fields in order; trailing defaulted fields may be left off.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "core/node_id.h"
#include "core/timestamp.h"
#include "core/uuid.h"

namespace korvel::manifest_json {

using json::JsonResult;

// ---- writing -------------------------------------------------------------------------------

void write_uuid(json::Writer& w, const uuid::Bytes& id);         // lower-case hyphenated text
void write_timestamp(json::Writer& w, const Timestamp& t);       // RFC 3339 UTC text
void key_to_base64(json::Writer& w, const NodeId& key);          // 24 characters ending "=="
void write_byte_list(json::Writer& w, std::string_view bytes);   // [0,255,...]
void write_string_list(json::Writer& w, const std::vector<std::string>& items);

template <class List, class F>
void write_list(json::Writer& w, const List& items, F&& write_item) {
    w.begin_array();
    for (const auto& item : items) write_item(w, item);
    w.end_array();
}

template <class T, class F>
void write_optional(json::Writer& w, const std::optional<T>& v, F&& write_value) {
    if (v) {
        write_value(w, *v);
    } else {
        w.null();
    }
}

// ---- reading values ------------------------------------------------------------------------

// UUID in any standard text form; a bad text is "UUID parsing failed: {reason}".
JsonResult<uuid::Bytes> read_uuid(json::Reader& r);
// RFC 3339 date-time with an offset, converted to UTC.
JsonResult<Timestamp> read_timestamp(json::Reader& r);
// 16-byte key in canonical padded base64: "base64 decode: {reason}" or
// "expected 16 bytes, got {n}".
JsonResult<NodeId> key_from_base64(json::Reader& r);
// A JSON array of integers 0..255.
JsonResult<std::string> read_byte_list(json::Reader& r);
JsonResult<std::vector<std::string>> read_string_list(json::Reader& r);

// A JSON array (null refused), each element read by `read_item`.
template <class F>
auto read_list(json::Reader& r, F&& read_item)
    -> JsonResult<std::vector<typename decltype(read_item(r))::value_type>> {
    using T = typename decltype(read_item(r))::value_type;
    std::vector<T> out;
    KORVEL_TRY(r.begin_array("a sequence"));
    while (KORVEL_TRY(r.next_element())) out.push_back(KORVEL_TRY(read_item(r)));
    return out;
}

// Null gives none; anything else is read by `read_value`.
template <class F>
auto read_optional(json::Reader& r, F&& read_value)
    -> JsonResult<std::optional<typename decltype(read_value(r))::value_type>> {
    using T = typename decltype(read_value(r))::value_type;
    if (KORVEL_TRY(r.peek()) == json::Kind::Null) {
        KORVEL_TRY(r.read_null());
        return std::optional<T>{};
    }
    return std::optional<T>{KORVEL_TRY(read_value(r))};
}

// A record as a whole compact document, built in one buffer that starts with room for 128 bytes.
template <class T>
std::string write_document(const T& value) {
    std::string out;
    out.reserve(128);
    json::Writer w(out);
    value.serialize(w);
    return out;
}

// A whole document holding one record: whitespace around it, nothing else after it.
template <class T>
Result<T, JsonError> read_document(std::string_view bytes) {
    json::Reader r(bytes);
    T value = KORVEL_TRY(T::deserialize(r));
    KORVEL_TRY(r.finish());
    return value;
}

// ---- enumerations --------------------------------------------------------------------------

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_names(std::span<const std::string_view> names);
// "unknown variant `{value}`, expected {names}" at the reader's position.
JsonError unknown_variant(const json::Reader& r, std::string_view value,
                          std::span<const std::string_view> names);

// An enumeration without data: its name as a JSON string, or an object with the name as its
// single key and null as its value. Returns the index of the name.
JsonResult<size_t> read_unit_variant(json::Reader& r, std::span<const std::string_view> names);

// An enumeration whose variants are numbered in the order of `names`.
template <class E, size_t N>
JsonResult<E> read_enum(json::Reader& r, const std::string_view (&names)[N]) {
    size_t idx = KORVEL_TRY(read_unit_variant(r, std::span<const std::string_view>(names, N)));
    return static_cast<E>(idx);
}

template <class E, size_t N>
void write_enum(json::Writer& w, E value, const std::string_view (&names)[N]) {
    w.string(names[static_cast<size_t>(value)]);
}

// ---- records -------------------------------------------------------------------------------

struct Field {
    std::string_view name;
    bool required;
    // Optional in object form yet required in array form (an absent key reads as none, but a
    // short array is refused).
    bool array_required = false;
};

// "struct X with N elements" ("element" when N is 1).
std::string with_elements(std::string_view expecting, size_t n);

// Reads the members of an object whose "{" was consumed, up to and including "}". Each known
// member is handed to `read_field(index)`. Duplicate and missing members are refused as
// described above.
template <class F>
JsonResult<void> read_object_fields(json::Reader& r, std::span<const Field> fields, F&& read_field) {
    uint64_t seen = 0;  // records have at most 64 fields
    while (auto key = KORVEL_TRY(r.next_key())) {
        size_t idx = fields.size();
        for (size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].name == *key) {
                idx = i;
                break;
            }
        }
        if (idx == fields.size()) {
            KORVEL_TRY(r.skip_value());
            continue;
        }
        if (seen & (uint64_t{1} << idx)) return err(r.duplicate_field(fields[idx].name));
        seen |= uint64_t{1} << idx;
        KORVEL_TRY(read_field(idx));
    }
    for (size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].required && !(seen & (uint64_t{1} << i))) {
            return err(r.missing_field(fields[i].name));
        }
    }
    return {};
}

// Reads up to `fields.size()` elements of an array whose "[" was consumed. When it ends before a
// required field: "invalid length {read}, expected {expecting} with N elements". Returns true
// when the closing "]" has been consumed (the array ended early), false when fields ran out
// first and the caller must close the array.
template <class F>
JsonResult<bool> read_positional(json::Reader& r, std::span<const Field> fields,
                                 std::string_view expecting, F&& read_field) {
    for (size_t i = 0; i < fields.size(); ++i) {
        if (!KORVEL_TRY(r.next_element())) {
            for (size_t k = i; k < fields.size(); ++k) {
                if (fields[k].required || fields[k].array_required) {
                    return err(r.invalid_length(i, with_elements(expecting, fields.size())));
                }
            }
            return true;
        }
        KORVEL_TRY(read_field(i));
    }
    return false;
}

// A record in object or array form; any other value is "invalid type: ..., expected
// {expecting}" (expecting is e.g. "struct WalSegmentDescriptor"). A value after the array
// form's last field is "trailing characters".
template <class F>
JsonResult<void> read_record(json::Reader& r, std::string_view expecting,
                             std::span<const Field> fields, F&& read_field) {
    json::Kind kind = KORVEL_TRY(r.peek());
    if (kind == json::Kind::Array) {
        KORVEL_TRY(r.begin_array(expecting));
        if (!KORVEL_TRY(read_positional(r, fields, expecting, read_field))) {
            KORVEL_TRY(r.end_array());
        }
        return {};
    }
    KORVEL_TRY(r.begin_object(expecting));
    return read_object_fields(r, fields, read_field);
}

// ---- tagged choices ------------------------------------------------------------------------

// Where a tagged choice stands: object form (tag member anywhere) or array form (tag first).
struct Tagged {
    size_t variant;
    bool array_form;
};

// Reads the tag of a choice written as an object whose member `tag_key` holds one of `names`
// (members before the tag are looked at again afterwards), or as an array whose first element
// is the tag. For the object form the reader is left at the object's start; for the array form
// just after the tag. Any other value: "invalid type: ..., expected {expecting}".
JsonResult<Tagged> read_tag(json::Reader& r, std::string_view tag_key,
                            std::span<const std::string_view> names, std::string_view expecting);

// Reads the fields of a tagged choice after read_tag. Object form: the members by name, the
// tag skipped. Array form: the remaining elements by position; too few for a required field is
// "invalid length {n}, expected {variant_expecting with N elements}", elements beyond the last
// field "invalid length {n}, expected {N} elements in sequence".
template <class F>
JsonResult<void> read_tagged_fields(json::Reader& r, const Tagged& tag,
                                    std::span<const Field> fields,
                                    std::string_view variant_expecting, F&& read_field) {
    if (!tag.array_form) {
        KORVEL_TRY(r.begin_object(variant_expecting));
        return read_object_fields(r, fields, read_field);  // the tag is not a field: skipped
    }
    if (KORVEL_TRY(read_positional(r, fields, variant_expecting, read_field))) return {};
    size_t extra = 0;
    while (KORVEL_TRY(r.next_element())) {
        KORVEL_TRY(r.skip_value());
        ++extra;
    }
    if (extra > 0) {
        return err(r.invalid_length(fields.size() + extra,
                                    std::to_string(fields.size()) + " elements in sequence"));
    }
    return {};
}

}  // namespace korvel::manifest_json
