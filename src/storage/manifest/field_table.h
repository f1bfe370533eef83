// A record's JSON form described once: a table of its members (name, presence, member pointer
// and value codec) drives writing, reading by name and reading by position, so the three can
// never disagree on a name or an order.
//
//   constexpr auto kTable = manifest_json::table<WalSegmentDescriptor>(
//       "struct WalSegmentDescriptor",
//       manifest_json::member<codec::U64>("seq", &WalSegmentDescriptor::seq), ...);
//   write_table(w, value, kTable);  read_table(r, kTable);
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "storage/manifest/manifest_json.h"

namespace korvel::manifest_json {

// How a member may be left out when reading: Required always; Optional (its default stays)
// in both forms; InObjectOnly may be absent from the object form but not cut from the array
// form.
enum class Presence { Required, Optional, InObjectOnly };

// One member: its name and presence, where it lives in T, and its codec C (a type with
// static write(json::Writer&, const V&) and read(json::Reader&) -> JsonResult<V>).
template <class T, class V, class C>
struct Member {
    Field field;
    V T::*ptr;
};

template <class C, class T, class V>
constexpr Member<T, V, C> member(std::string_view name, V T::*ptr,
                                 Presence presence = Presence::Required) {
    return Member<T, V, C>{Field{name, presence == Presence::Required,
                                 presence == Presence::InObjectOnly},
                           ptr};
}

// The members of T in their written and positional order; `expecting` names the record in
// errors ("struct X", "struct variant E::V").
template <class T, class... Ms>
struct Table {
    using Record = T;
    std::string_view expecting;
    std::tuple<Ms...> members;

    std::array<Field, sizeof...(Ms)> fields() const {
        return std::apply([](const auto&... m) { return std::array<Field, sizeof...(Ms)>{m.field...}; },
                          members);
    }
};

template <class T, class... Ms>
constexpr Table<T, Ms...> table(std::string_view expecting, Ms... members) {
    return Table<T, Ms...>{expecting, std::tuple<Ms...>(members...)};
}

// A codec may leave a member out of the written object (for instance an absent value).
template <class C, class V>
bool omitted(const V& v) {
    if constexpr (requires { C::omit(v); }) {
        return C::omit(v);
    } else {
        return false;
    }
}

// Writes the members as "key": value pairs into an object the caller has opened.
template <class T, class... Ms>
void write_members(json::Writer& w, const T& value, const Table<T, Ms...>& t) {
    std::apply(
        [&](const auto&... m) {
            auto one = [&]<class V, class C>(const Member<T, V, C>& mm) {
                if (omitted<C>(value.*(mm.ptr))) return;
                w.key(mm.field.name);
                C::write(w, value.*(mm.ptr));
            };
            (void)one;  // a variant may have no members
            (one(m), ...);
        },
        t.members);
}

// The record as a JSON object.
template <class T, class... Ms>
void write_table(json::Writer& w, const T& value, const Table<T, Ms...>& t) {
    w.begin_object();
    write_members(w, value, t);
    w.end_object();
}

// Reads the member at position `i` of the table into `value`.
template <class T, class... Ms>
JsonResult<void> read_member(json::Reader& r, T& value, const Table<T, Ms...>& t, size_t i) {
    JsonResult<void> out;
    auto at = [&]<size_t... I>(std::index_sequence<I...>) {
        auto one = [&]<class V, class C>(const Member<T, V, C>& m) -> JsonResult<void> {
            value.*(m.ptr) = KORVEL_TRY(C::read(r));
            return {};
        };
        (void)one;
        ((i == I ? (void)(out = one(std::get<I>(t.members))) : void()), ...);
    };
    at(std::index_sequence_for<Ms...>{});
    return out;
}

// The record in object or array form (see read_record); members not given keep their value
// in `value`.
template <class T, class... Ms>
JsonResult<T> read_table(json::Reader& r, const Table<T, Ms...>& t, T value = T{}) {
    const auto fields = t.fields();
    KORVEL_TRY(read_record(r, t.expecting, fields,
                           [&](size_t i) { return read_member(r, value, t, i); }));
    return value;
}

// Defines T::serialize and T::deserialize through `table`, a table of T.
#define KORVEL_JSON_FROM_TABLE(T, table)                                     \
    void T::serialize(::korvel::json::Writer& w) const {                      \
        ::korvel::manifest_json::write_table(w, *this, table);                \
    }                                                                         \
    ::korvel::json::JsonResult<T> T::deserialize(::korvel::json::Reader& r) { \
        return ::korvel::manifest_json::read_table(r, table);                 \
    }

// A variant of a tagged choice: {"<tag_key>": "<name>", members...}.
template <class T, class... Ms>
void write_tagged(json::Writer& w, std::string_view tag_key, std::string_view name,
                  const T& value, const Table<T, Ms...>& t) {
    w.begin_object();
    w.key(tag_key);
    w.string(name);
    write_members(w, value, t);
    w.end_object();
}

// The members of a tagged choice's variant after read_tag (see read_tagged_fields).
template <class T, class... Ms>
JsonResult<T> read_tagged(json::Reader& r, const Tagged& tag, const Table<T, Ms...>& t,
                          T value = T{}) {
    const auto fields = t.fields();
    KORVEL_TRY(read_tagged_fields(r, tag, std::span<const Field>(fields), t.expecting,
                                  [&](size_t i) { return read_member(r, value, t, i); }));
    return value;
}

// A tagged choice held in one struct: `tables` has one table per variant, in variant order,
// and `variant` picks the one to write.
template <class T, class... Ts>
void write_variant(json::Writer& w, std::string_view tag_key, std::span<const std::string_view> names,
                   size_t variant, const T& value, const std::tuple<Ts...>& tables) {
    [&]<size_t... I>(std::index_sequence<I...>) {
        ((variant == I ? write_tagged(w, tag_key, names[I], value, std::get<I>(tables)) : void()),
         ...);
    }(std::index_sequence_for<Ts...>{});
}

// Reads the members of the variant read_tag found into `value` (which already holds its kind).
template <class T, class... Ts>
JsonResult<T> read_variant(json::Reader& r, const Tagged& tag, const std::tuple<Ts...>& tables,
                           T value) {
    std::optional<JsonResult<T>> out;
    [&]<size_t... I>(std::index_sequence<I...>) {
        ((tag.variant == I ? (void)out.emplace(read_tagged(r, tag, std::get<I>(tables), value))
                           : void()),
         ...);
    }(std::index_sequence_for<Ts...>{});
    if (!out) return err(r.error("variant index " + std::to_string(tag.variant) + " out of range"));
    return std::move(*out);
}

// ---- codecs --------------------------------------------------------------------------------

namespace codec {

// Integers are written from their full value; reading checks the range the member holds.
struct U64 {
    static void write(json::Writer& w, uint64_t v) { w.u64(v); }
    static JsonResult<uint64_t> read(json::Reader& r) { return r.read_u64(); }
};
// A u64 that names itself "usize" in errors.
struct Usize {
    static void write(json::Writer& w, uint64_t v) { w.u64(v); }
    static JsonResult<uint64_t> read(json::Reader& r) { return r.read_u64("usize"); }
};
struct U32 {
    static void write(json::Writer& w, uint64_t v) { w.u64(v); }
    static JsonResult<uint32_t> read(json::Reader& r) { return r.read_u32(); }
};
struct U16 {
    static void write(json::Writer& w, uint64_t v) { w.u64(v); }
    static JsonResult<uint16_t> read(json::Reader& r) { return r.read_u16(); }
};
struct U8 {
    static void write(json::Writer& w, uint64_t v) { w.u64(v); }
    static JsonResult<uint8_t> read(json::Reader& r) { return r.read_u8(); }
};
struct F32 {
    static void write(json::Writer& w, float v) { w.f32(v); }
    static JsonResult<float> read(json::Reader& r) { return r.read_f32(); }
};
struct Bool {
    static void write(json::Writer& w, bool v) { w.boolean(v); }
    static JsonResult<bool> read(json::Reader& r) { return r.read_bool(); }
};
struct Str {
    static void write(json::Writer& w, const std::string& v) { w.string(v); }
    static JsonResult<std::string> read(json::Reader& r) { return r.read_string(); }
};
struct StrList {
    static void write(json::Writer& w, const std::vector<std::string>& v) { write_string_list(w, v); }
    static JsonResult<std::vector<std::string>> read(json::Reader& r) { return read_string_list(r); }
};
struct Bytes {
    static void write(json::Writer& w, const std::string& v) { write_byte_list(w, v); }
    static JsonResult<std::string> read(json::Reader& r) { return read_byte_list(r); }
};
struct Uuid {
    static void write(json::Writer& w, const uuid::Bytes& v) { write_uuid(w, v); }
    static JsonResult<uuid::Bytes> read(json::Reader& r) { return read_uuid(r); }
};
struct Time {
    static void write(json::Writer& w, const Timestamp& v) { write_timestamp(w, v); }
    static JsonResult<Timestamp> read(json::Reader& r) { return read_timestamp(r); }
};
struct Key {
    static void write(json::Writer& w, const NodeId& v) { key_to_base64(w, v); }
    static JsonResult<NodeId> read(json::Reader& r) { return key_from_base64(r); }
};

// A record type with serialize(w) and static deserialize(r).
template <class T>
struct Record {
    static void write(json::Writer& w, const T& v) { v.serialize(w); }
    static JsonResult<T> read(json::Reader& r) { return T::deserialize(r); }
};

// A record described by a table alone (types that carry no JSON methods of their own).
template <const auto& kTable>
struct Via {
    using T = typename std::remove_cvref_t<decltype(kTable)>::Record;
    static void write(json::Writer& w, const T& v) { write_table(w, v, kTable); }
    static JsonResult<T> read(json::Reader& r) { return read_table(r, kTable); }
};

// An enumeration by the names of its variants, in variant order.
template <class E, const auto& kNames>
struct Enum {
    static void write(json::Writer& w, E v) { write_enum(w, v, kNames); }
    static JsonResult<E> read(json::Reader& r) { return read_enum<E>(r, kNames); }
};

// A JSON array of values of codec C.
template <class C>
struct ListOf {
    template <class L>
    static void write(json::Writer& w, const L& v) {
        using V = typename L::value_type;
        write_list(w, v, [](json::Writer& ww, const V& x) { C::write(ww, x); });
    }
    static auto read(json::Reader& r) { return read_list(r, [](json::Reader& rr) { return C::read(rr); }); }
};

// Null for none.
template <class C>
struct OptionalOf {
    template <class V>
    static void write(json::Writer& w, const std::optional<V>& v) {
        write_optional(w, v, [](json::Writer& ww, const V& x) { C::write(ww, x); });
    }
    static auto read(json::Reader& r) {
        return read_optional(r, [](json::Reader& rr) { return C::read(rr); });
    }
};

// As OptionalOf, but an absent value is left out of the written object.
template <class C>
struct OmittedWhenNone : OptionalOf<C> {
    template <class V>
    static bool omit(const std::optional<V>& v) {
        return !v.has_value();
    }
};

template <class T>
using Records = ListOf<Record<T>>;
template <class T>
using OptionalRecord = OptionalOf<Record<T>>;

}  // namespace codec
}  // namespace korvel::manifest_json
