/*
 * Looks up the snapshot interval and parses it separately, so parsing also works on text supplied
 * directly.
 */
#include "storage/recovery/snapshot_setting.h"

#include "core/env.h"

namespace korvel::recovery {

uint64_t parse_snapshot_every(std::optional<std::string_view> raw) {
    return env::u64_or(raw, 0);
}

uint64_t snapshot_every_from_env() {
    return parse_snapshot_every(env::get(kSnapshotEveryVar));
}

}  // namespace korvel::recovery
