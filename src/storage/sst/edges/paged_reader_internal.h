// Private to the paged edge reader's sources.
#pragma once

#include <cstdint>

namespace korvel::paged_edges {
// Kinds of pieces a reader caches, in the top byte of their cache position.
inline constexpr uint64_t kVerifiedPage = 1, kPropertyDirectory = 2, kDecodedPropertyPage = 3;
inline constexpr unsigned kTagShift = 56;
}  // namespace korvel::paged_edges

// Like KORVEL_TRY, but a "<edges>" corrupted error takes the reader's object label.
#define RELABEL_TRY(reader, expr)                                                        \
    ({                                                                                   \
        auto&& relabel_try_r_ = (expr);                                                  \
        if (!relabel_try_r_) {                                                           \
            return ::korvel::Unexpected{(reader).relabel(std::move(relabel_try_r_).error())}; \
        }                                                                                \
        std::move(relabel_try_r_).value();                                               \
    })
