// Result<T, E>: the return type of every fallible operation. Errors are values; no exceptions
// cross module boundaries inside the engine.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace korvel {

// Marks an error as an error, so a Result can tell it from a value even when both have the same
// type.
template <class E>
struct Unexpected {
    E error;
};

// Wraps an error so it converts into any Result whose error type can be built from it.
template <class E>
Unexpected<std::decay_t<E>> err(E&& e) {
    return Unexpected<std::decay_t<E>>{std::forward<E>(e)};
}

// Holds the value at index 0 or the error at index 1. Reading the side that is not there trips the
// assert; with asserts compiled out, std::get throws std::bad_variant_access instead.
template <class T, class E>
class [[nodiscard]] Result {
public:
    using value_type = T;
    using error_type = E;

    // Implicit, so a function can simply return its value. Result itself is excluded to leave
    // copying and moving to their own constructors. The alternative is chosen by index because T
    // and E may be the same type.
    template <class U = T,
              std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                   !std::is_same_v<std::decay_t<U>, Result>,
                               int> = 0>
    Result(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
    template <class G, std::enable_if_t<std::is_constructible_v<E, G&&>, int> = 0>
    Result(Unexpected<G>&& u) : v_(std::in_place_index<1>, E(std::move(u.error))) {}
    // Copies the error, for an Unexpected that is const or still in use by the caller.
    template <class G, std::enable_if_t<std::is_constructible_v<E, const G&>, int> = 0>
    Result(const Unexpected<G>& u) : v_(std::in_place_index<1>, E(u.error)) {}

    bool ok() const { return v_.index() == 0; }
    // For a Result<bool>, `if (r)` asks whether the operation succeeded, not what it answered.
    explicit operator bool() const { return ok(); }

    T& value() & { assert(ok()); return std::get<0>(v_); }
    const T& value() const& { assert(ok()); return std::get<0>(v_); }
    // The reference points into this Result, so one taken from a temporary is valid only until the
    // full expression ends.
    T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
    E& error() & { assert(!ok()); return std::get<1>(v_); }
    const E& error() const& { assert(!ok()); return std::get<1>(v_); }
    E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

private:
    std::variant<T, E> v_;
};

// With no value to store, monostate takes index 0. A default-constructed object is therefore a
// success, which is what `return {};` relies on.
template <class E>
class [[nodiscard]] Result<void, E> {
public:
    using value_type = void;
    using error_type = E;

    Result() = default;
    template <class G, std::enable_if_t<std::is_constructible_v<E, G&&>, int> = 0>
    Result(Unexpected<G>&& u) : e_(std::in_place_index<1>, E(std::move(u.error))) {}
    template <class G, std::enable_if_t<std::is_constructible_v<E, const G&>, int> = 0>
    Result(const Unexpected<G>& u) : e_(std::in_place_index<1>, E(u.error)) {}

    bool ok() const { return e_.index() == 0; }
    explicit operator bool() const { return ok(); }
    // Returns nothing, but lets KORVEL_TRY end in value() for void results as well.
    void value() const { assert(ok()); }
    E& error() & { assert(!ok()); return std::get<1>(e_); }
    const E& error() const& { assert(!ok()); return std::get<1>(e_); }
    E&& error() && { assert(!ok()); return std::get<1>(std::move(e_)); }

private:
    std::variant<std::monostate, E> e_;
};

}  // namespace korvel

// Evaluates a Result; on error returns it from the enclosing function (converting the error
// type where a conversion exists), otherwise yields the value.
#define KORVEL_TRY(expr)                                                  \
    ({                                                                    \
        auto&& korvel_try_r_ = (expr);                                    \
        if (!korvel_try_r_) {                                             \
            return ::korvel::Unexpected{std::move(korvel_try_r_).error()}; \
        }                                                                 \
        std::move(korvel_try_r_).value();                                 \
    })
