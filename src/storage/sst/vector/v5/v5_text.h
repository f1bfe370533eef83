// Fills the "{}" holes of a fixed message, in order, with integers or texts.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

namespace korvel::sst::vector::v5 {

namespace text_detail {
inline void append_arg(std::string& out, std::string_view s) { out.append(s); }
inline void append_arg(std::string& out, const std::string& s) { out.append(s); }
inline void append_arg(std::string& out, const char* s) { out.append(s); }
template <class T, std::enable_if_t<std::is_integral_v<T>, int> = 0>
void append_arg(std::string& out, T v) {
    out.append(std::to_string(v));
}
}  // namespace text_detail

// Each argument replaces the leftmost hole left: "{} != {}" with 3 and 5 gives "3 != 5". Only the
// template is searched, so braces inside an argument stay as they are.
template <class... A>
std::string fill(std::string_view tmpl, const A&... args) {
    std::string out;
    out.reserve(tmpl.size() + 16);
    auto next = [&](const auto& arg) {
        const size_t hole = tmpl.find("{}");
        // Arguments beyond the last hole are dropped.
        if (hole == std::string_view::npos) return;
        out.append(tmpl.substr(0, hole));
        text_detail::append_arg(out, arg);
        tmpl.remove_prefix(hole + 2);
    };
    (next(args), ...);
    // Holes that got no argument stay in the message as literal braces.
    out.append(tmpl);
    return out;
}

}  // namespace korvel::sst::vector::v5
