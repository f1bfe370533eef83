// WalSegmentDescriptor: the manifest's record of one WAL segment object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "storage/manifest/manifest_json.h"

namespace korvel {

struct WalSegmentDescriptor {
    uint64_t seq = 0;                 // sequence number; also names the segment object
    std::string path;                 // object key of the segment
    uint64_t last_lsn = 0;            // LSN of the last record in the segment
    std::optional<uint64_t> xxh3;     // XXH3-64 of the segment bytes, when recorded

    // "seq", "path", "last_lsn", then "xxh3" only when present.
    void serialize(json::Writer& w) const;
    // "xxh3" missing or null reads as absent; the other three are required.
    static json::JsonResult<WalSegmentDescriptor> deserialize(json::Reader& r);

    friend bool operator==(const WalSegmentDescriptor&, const WalSegmentDescriptor&) = default;
};

}  // namespace korvel
