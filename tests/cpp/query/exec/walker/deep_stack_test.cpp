#include "query/exec/walker/deep_stack.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>

namespace korvel::walker {
namespace {

// What a body throws on the helper thread reaches the caller, as the same exception, instead of
// ending the process; the helper can be used again afterwards.
TEST(DeepStack, WhatTheBodyThrowsComesBackToTheCaller) {
    try {
        run_on_deep_stack([] { throw std::runtime_error("broken assumption"); });
        FAIL() << "nothing was thrown";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "broken assumption");
    }
    EXPECT_THROW(run_on_deep_stack([] { throw std::bad_alloc(); }), std::bad_alloc);
    EXPECT_THROW(run_on_deep_stack([] { throw 7; }), int);
    int ran = 0;
    EXPECT_TRUE(run_on_deep_stack([&] { ++ran; }));
    EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace korvel::walker
