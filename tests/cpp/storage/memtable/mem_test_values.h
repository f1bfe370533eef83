// Small values for memtable and WAL-entry tests.
#pragma once

#include <memory>
#include <string>

#include "storage/memtable/memtable.h"

namespace korvel::testing {

// A NodeId whose 16 bytes are all `b`.
inline NodeId filled_id(uint8_t b) {
    NodeId id;
    id.bytes.fill(b);
    return id;
}

inline RecordBytes record_bytes(std::string s) {
    return std::make_shared<const std::string>(std::move(s));
}

}  // namespace korvel::testing
