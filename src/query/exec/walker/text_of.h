// Message text from pieces: strings as they are, integers in decimal.
#pragma once

#include <charconv>
#include <concepts>
#include <string>
#include <string_view>

namespace korvel::walker {

namespace detail {
template <class T>
void append_piece(std::string& out, const T& piece) {
    if constexpr (std::integral<T>) {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, piece);
        out.append(buf, r.ptr);
    } else {
        out += std::string_view(piece);
    }
}
}  // namespace detail

template <class... Pieces>
std::string text_of(const Pieces&... pieces) {
    std::string out;
    (detail::append_piece(out, pieces), ...);
    return out;
}

}  // namespace korvel::walker
