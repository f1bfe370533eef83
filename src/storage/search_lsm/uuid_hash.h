// Hashing of 16-byte ids for the search store's id sets and maps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/uuid.h"

namespace korvel::search_lsm {

struct UuidHash {
    size_t operator()(const uuid::Bytes& id) const {
        uint64_t a, b;
        std::memcpy(&a, id.data(), 8);
        std::memcpy(&b, id.data() + 8, 8);
        return static_cast<size_t>(a ^ (b * 0x9e3779b97f4a7c15ULL));
    }
};

}  // namespace korvel::search_lsm
