/*
 * Reads the flush build's settings from environment variables on each call and keeps no state
 * between calls. The gate timeout and the trace flag come back as plain values, while the two byte
 * limits return a precondition error on malformed text.
 */
#include "storage/build/flush_settings.h"

#include <optional>
#include <string>

#include "core/env.h"
#include "core/utf8.h"

namespace korvel::flush {
namespace {

// A set variable must be UTF-8 and a decimal integer; unset gives none.
StorageResult<std::optional<uint64_t>> read_decimal(const char* name) {
    env::Value raw = env::get(name);
    if (!raw) return std::optional<uint64_t>();
    if (!utf8::is_valid(*raw)) return err(StorageError::precondition(std::string(name) + " is not valid UTF-8"));
    auto v = env::parse_exact_u64(*raw);
    if (!v.ok())
        return err(StorageError::precondition("invalid " + std::string(name) + "=" + *raw + ": " + v.error()));
    return std::optional<uint64_t>(*v);
}

}  // namespace

uint64_t gate_timeout() {
    constexpr uint64_t kDefault = 600;
    const uint64_t v = env::u64_or(env::get("KORVEL_FLUSH_BUILD_GATE_TIMEOUT_SECS"), kDefault);
    // A parsed 0 is replaced by 600 here, since the fallback in u64_or does not cover it.
    return v != 0 ? v : kDefault;
}

StorageResult<uint64_t> sidecar_sort_memory_bytes() {
    constexpr uint64_t kMin = 65536;
    auto v = KORVEL_TRY(read_decimal("KORVEL_SIDECAR_SORT_MEMORY_BYTES"));
    // 8u << 20 is 8388608 bytes.
    if (!v) return uint64_t{8u << 20};
    // 65535 is rejected and 65536 accepted; a small value is an error, not raised to the minimum.
    if (*v < kMin)
        return err(StorageError::precondition("external pair sort memory must be at least " +
                                              std::to_string(kMin) + " bytes"));
    return *v;
}

StorageResult<std::optional<uint64_t>> legacy_index_max_bytes() {
    return read_decimal("KORVEL_LEGACY_PROPERTY_INDEX_MAX_BYTES");
}

bool trace_enabled() { return env::flag(env::get("KORVEL_FLUSH_TRACE")); }

}  // namespace korvel::flush
