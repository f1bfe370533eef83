// The bounds-checked cursor every decoder reads untrusted bytes through. A read either returns
// its value and advances, or returns nothing and leaves the position where it was; the caller
// names the failure in its format's own words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/little_endian.h"

namespace korvel {

class ByteCursor {
public:
    explicit ByteCursor(std::string_view in, size_t position = 0)
        : in_(in), pos_(position <= in.size() ? position : in.size()) {}

    size_t position() const { return pos_; }
    size_t remaining() const { return in_.size() - pos_; }
    bool at_end() const { return pos_ == in_.size(); }
    // True when n more bytes are there (n from outside may be any size).
    bool has(uint64_t n) const { return n <= remaining(); }
    // The bytes read since position `from` (at most the current position).
    std::string_view since(size_t from) const { return in_.substr(from, pos_ - from); }

    std::optional<uint8_t> u8() {
        if (!has(1)) return std::nullopt;
        return static_cast<uint8_t>(in_[pos_++]);
    }
    std::optional<uint16_t> u16() { return fixed<uint16_t>(); }
    std::optional<uint32_t> u32() { return fixed<uint32_t>(); }
    std::optional<uint64_t> u64() { return fixed<uint64_t>(); }

    // The next n bytes, as a view into the input.
    std::optional<std::string_view> take(uint64_t n) {
        if (!has(n)) return std::nullopt;
        std::string_view out = in_.substr(pos_, static_cast<size_t>(n));
        pos_ += static_cast<size_t>(n);
        return out;
    }
    bool skip(uint64_t n) {
        if (!has(n)) return false;
        pos_ += static_cast<size_t>(n);
        return true;
    }
    // Moves to an absolute position inside the input (its end included).
    bool seek(uint64_t position) {
        if (position > in_.size()) return false;
        pos_ = static_cast<size_t>(position);
        return true;
    }

private:
    template <class T>
    std::optional<T> fixed() {
        if (!has(sizeof(T))) return std::nullopt;
        const T v = le::load<T>(in_.data() + pos_);
        pos_ += sizeof(T);
        return v;
    }

    std::string_view in_;
    size_t pos_ = 0;
};

}  // namespace korvel
