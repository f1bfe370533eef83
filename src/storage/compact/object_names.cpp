/*
 * Builds the id digits and relative paths for compaction's objects, using string work alone.
 */
#include "storage/compact/object_names.h"

namespace korvel::compact {

std::string simple_hex(const uuid::Bytes& id) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(32);
    for (uint8_t b : id) {
        // The high half goes first: byte 0x3f becomes "3f".
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

std::string relative_sst_path(uint32_t level, std::string_view name) {
    return "sst/level" + std::to_string(level) + "/" + std::string(name);
}

}  // namespace korvel::compact
