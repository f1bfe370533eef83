/*
 * Checks what the JSON reader yields: lookup of members by name, the integer reading of numbers,
 * and which texts count as an object. parse hands back a result that can carry an error, while
 * parse_object gives a plain Value that is simply not an object when the text fails or holds
 * something else.
 */
#include "core/json/json_value.h"

#include <gtest/gtest.h>

namespace korvel::json {
namespace {

TEST(JsonValue, MembersByName) {
    auto v = parse(R"( {"a":"x","n":-3,"big":18446744073709551615,"f":1.5,"o":{"k":[1,"s",null]},"a":"y"} )");
    ASSERT_TRUE(v.ok()) << v.error().message;
    ASSERT_TRUE(v->is_object());
    EXPECT_EQ(v->string_member("a"), "y") << "the last of a repeated member wins";
    EXPECT_EQ(v->string_member("n"), "") << "a number is no string";
    EXPECT_EQ(v->string_member("missing"), "");
    ASSERT_TRUE(v->find("n")->is_integer());
    EXPECT_EQ(v->find("n")->as_i64(), -3);
    // 2^64 - 1 is above the signed range, so as_i64 returns its 64 bits read as signed, which is
    // -1.
    EXPECT_EQ(v->find("big")->as_i64(), -1);
    EXPECT_FALSE(v->find("f")->is_integer());
    const Value* o = v->find("o");
    ASSERT_TRUE(o && o->is_object());
    const Value* k = o->find("k");
    ASSERT_TRUE(k && k->is_array());
    ASSERT_EQ(k->items.size(), 3u);
    EXPECT_EQ(k->items[1].text, "s");
    EXPECT_EQ(k->items[2].kind, Kind::Null);
    EXPECT_EQ(k->find("x"), nullptr) << "an array has no members";
}

TEST(JsonValue, ObjectOrNothing) {
    struct Case {
        std::string text;
        bool object;
    };
    const Case cases[] = {
        {"{}", true},
        {R"({"a":1})", true},
        {"[1]", false},
        {"\"s\"", false},
        {"", false},
        {"{", false},
        {"{} x", false},
        {"{\"a\":\"\xff\"}", false},
        {std::string(200, '[') + std::string(200, ']'), false},
        {"{\"a\":" + std::string(100, '[') + std::string(100, ']') + "}", true},
    };
    for (const Case& c : cases) {
        Value v = parse_object(c.text);
        EXPECT_EQ(v.is_object(), c.object) << c.text.substr(0, 40);
        if (!c.object) {
            // Lookup on a non-object, here also the value of a failed parse, gives null.
            EXPECT_EQ(v.find("a"), nullptr);
        }
    }
    EXPECT_FALSE(parse("[[[").ok());
}

}  // namespace
}  // namespace korvel::json
