/*
 * Pulls tokens from a Reader into a tree of Values, recursing once for each array element and
 * object member, and looks members up by name in the result. parse() requires the text to end
 * after one value. parse_object() sits on top and drops the error, so its caller sees either an
 * object or a null Value.
 */
#include "core/json/json_value.h"

namespace korvel::json {
namespace {

JsonResult<Value> read_value(Reader& r) {
    Value v;
    v.kind = KORVEL_TRY(r.peek());
    switch (v.kind) {
        case Kind::Null: KORVEL_TRY(r.read_null()); break;
        case Kind::Bool: v.boolean = KORVEL_TRY(r.read_bool()); break;
        case Kind::String: v.text = KORVEL_TRY(r.read_string()); break;
        case Kind::Number: v.number = KORVEL_TRY(r.read_number()); break;
        case Kind::Array:
            KORVEL_TRY(r.begin_array("a sequence"));
            while (KORVEL_TRY(r.next_element())) v.items.push_back(KORVEL_TRY(read_value(r)));
            break;
        case Kind::Object:
            KORVEL_TRY(r.begin_object("a map"));
            while (auto key = KORVEL_TRY(r.next_key())) {
                Value member = KORVEL_TRY(read_value(r));
                v.members.push_back(Member{std::move(*key), std::move(member)});
            }
            break;
    }
    return v;
}

}  // namespace

int64_t Value::as_i64() const {
    return number.type == Number::Type::I64 ? number.i : static_cast<int64_t>(number.u);
}

const Value* Value::find(std::string_view key) const {
    // Going backwards meets the last of repeated keys first: read_value() keeps both members of
    // {"a":1,"a":2}, and find("a") returns the 2.
    for (auto it = members.rbegin(); it != members.rend(); ++it) {
        if (it->key == key) return &it->value;
    }
    return nullptr;
}

std::string Value::string_member(std::string_view key) const {
    const Value* m = find(key);
    return m && m->is_string() ? m->text : std::string();
}

JsonResult<Value> parse(std::string_view text) {
    Reader r(text);
    Value v = KORVEL_TRY(read_value(r));
    // Without this, "1 2" would pass as the value 1.
    KORVEL_TRY(r.finish());
    return v;
}

Value parse_object(std::string_view text) {
    auto v = parse(text);
    return v && v->is_object() ? std::move(*v) : Value{};
}

}  // namespace korvel::json
