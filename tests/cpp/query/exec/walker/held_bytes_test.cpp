#include "query/exec/walker/held_bytes.h"

#include <gtest/gtest.h>

namespace korvel::walker {
namespace {

constexpr uint64_t kValue = sizeof(RuntimeValue);

// A heap-held text: its capacity plus the terminator.
uint64_t text(const std::string& s) { return s.capacity() + 1; }

TEST(HeldBytes, ListsCountEveryElementWhateverItsKind) {
    const std::string long_text(40, 'x');
    const RuntimeValue inner = RuntimeValue::list({RuntimeValue::integer(1), RuntimeValue::string(long_text)});
    RuntimeList mixed{RuntimeValue::null(),          RuntimeValue::boolean(true), RuntimeValue::integer(7),
                      RuntimeValue::float64(0.5),    RuntimeValue::date(3),       RuntimeValue::date_time(4),
                      RuntimeValue::string("short"), RuntimeValue::string(long_text), inner,
                      RuntimeValue::vector({1.0f, 2.0f})};
    const RuntimeValue v = RuntimeValue::list(std::move(mixed));
    const auto& held = *v.get_if<RuntimeList>();
    const std::string& inner_text = *held[8].get_if<RuntimeList>()->at(1).get_if<std::string>();
    const uint64_t expected = kValue                                      // the list itself
                              + 10 * kValue                                // its elements
                              + text(*held[7].get_if<std::string>())      // the long text
                              + 2 * kValue + text(inner_text)             // the inner list
                              + 2 * sizeof(float);                        // the vector
    EXPECT_EQ(held_value_bytes(v), expected);

    // A long list of numbers: one value each, nothing more.
    RuntimeList numbers;
    for (int i = 0; i < 100000; ++i) numbers.push_back(RuntimeValue::integer(i));
    EXPECT_EQ(held_value_bytes(RuntimeValue::list(std::move(numbers))), kValue * 100001);
}

}  // namespace
}  // namespace korvel::walker
