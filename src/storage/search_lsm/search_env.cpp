/*
 * Looks a limit up, checks it is UTF-8 before trimming and parsing, and turns each failure into
 * the caller's fallback.
 */
#include "storage/search_lsm/search_env.h"

#include "core/utf8.h"

namespace korvel::search_env {

uint64_t u64_or_default(const char* name, uint64_t fallback, const env::Lookup& env) {
    const env::Value raw = env(name);
    if (!raw || !utf8::is_valid(*raw)) return fallback;
    auto parsed = env::parse_exact_u64(env::trim_unicode_space(*raw));
    return parsed ? *parsed : fallback;
}

}  // namespace korvel::search_env
