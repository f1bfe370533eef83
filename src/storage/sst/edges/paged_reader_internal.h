// Private to the paged edge reader's sources.
#pragma once

// Like KORVEL_TRY, but a "<edges>" corrupted error takes the reader's object label.
#define RELABEL_TRY(reader, expr)                                                        \
    ({                                                                                   \
        auto&& relabel_try_r_ = (expr);                                                  \
        if (!relabel_try_r_) {                                                           \
            return ::korvel::Unexpected{(reader).relabel(std::move(relabel_try_r_).error())}; \
        }                                                                                \
        std::move(relabel_try_r_).value();                                               \
    })
