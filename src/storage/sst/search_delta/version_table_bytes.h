// Byte helpers the version table's codec, writer and reader share. Internal to this folder.
#pragma once

#include <cstring>
#include <string_view>

#include "core/error.h"
#include "core/node_id.h"

namespace korvel::search_delta::detail {

// Every fault of the table's structure is an invariant error with a fixed text.
inline StorageError version_fault(std::string_view message) { return StorageError::invariant(message); }

inline NodeId load_node_id(const char* p) {
    NodeId id;
    std::memcpy(id.bytes.data(), p, 16);
    return id;
}

inline void store_node_id(char* out, const NodeId& id) { std::memcpy(out, id.bytes.data(), 16); }

inline bool all_zero(std::string_view bytes) {
    for (char c : bytes)
        if (c != 0) return false;
    return true;
}

}  // namespace korvel::search_delta::detail
