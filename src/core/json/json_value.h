// A small document tree for JSON that comes from outside (service answers, key files), where a
// caller looks members up by name. Our own records are read field by field with Reader instead.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/json_reader.h"

namespace korvel::json {

struct Member;

struct Value {
    Kind kind = Kind::Null;
    bool boolean = false;
    Number number;                                       // Number
    std::string text;                                    // String
    std::vector<Value> items;                            // Array
    std::vector<Member> members;                         // Object, in document order

    bool is_object() const { return kind == Kind::Object; }
    bool is_array() const { return kind == Kind::Array; }
    bool is_string() const { return kind == Kind::String; }
    // An integer number (written without fraction or exponent).
    bool is_integer() const { return kind == Kind::Number && number.type != Number::Type::F64; }
    // The integer as a signed 64-bit value (an unsigned one past 2^63-1 wraps).
    int64_t as_i64() const;

    // The member named `key` (the last one when it is repeated); nullptr when there is none or
    // this is no object.
    const Value* find(std::string_view key) const;
    // The member's text when it is a string, else empty.
    std::string string_member(std::string_view key) const;
};

// A named struct rather than std::pair: a pair's constructor traits would ask whether Value is
// default-constructible while Value is still being defined, which clang refuses.
struct Member {
    std::string key;
    Value value;
};

// One whole document: a value with only whitespace around it. Nesting is bounded by Reader's
// budget, so the recursion is too.
JsonResult<Value> parse(std::string_view text);
// The document when it is an object; anything else (no JSON, or another kind of value) gives a
// null Value, on which find() finds nothing.
Value parse_object(std::string_view text);

}  // namespace korvel::json
