#include "storage/recovery/snapshot_setting.h"

#include <cstdlib>

namespace korvel::recovery {

uint64_t parse_snapshot_every(std::optional<std::string_view> raw) {
    if (!raw) return 0;
    std::string_view s = *raw;
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return 0;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return 0;
        uint64_t d = static_cast<uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return 0;
        v = v * 10 + d;
    }
    return v;
}

uint64_t snapshot_every_from_env() {
    const char* raw = std::getenv(kSnapshotEveryVar);
    return parse_snapshot_every(raw ? std::optional<std::string_view>(raw) : std::nullopt);
}

}  // namespace korvel::recovery
