/*
 * Turns environment variables and a RAM budget into a checked range-cache configuration, and works
 * out how much of that budget is left for cached pages. Settings are read as trimmed text or exact
 * byte counts, gaps are filled with defaults that depend on whether a disk tier is configured, and
 * the result must pass validation before it is returned. The same validation guards the
 * memory-only copy derived from a disk configuration, and runs again when a cache is built. The
 * size estimates at the end serve both validation and the sizing of the RAM tier, so the two agree
 * on what the disk tier costs in memory.
 */
#include "storage/cache/range_cache_config.h"

#include <algorithm>

#include "core/env.h"
#include "core/utf8.h"
#include "storage/cache/cache_config.h"
#include "storage/cache/cache_env.h"

namespace korvel {
namespace {

// These clamp instead of wrapping: an oversized setting then shows up as a huge cost or as no RAM
// left, not as a small plausible number.
uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint64_t sat_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }
uint64_t sat_mul(uint64_t a, uint64_t b) { return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b; }

RangeCacheError config_error(std::string m) { return RangeCacheError::configuration(std::move(m)); }

std::string n(uint64_t v) { return std::to_string(v); }

}  // namespace

// An unset variable and one holding only whitespace both come back as an empty optional, so
// callers can't tell them apart. Text that is not valid UTF-8 is an error, not an absent value.
RangeCacheResult<std::optional<std::string>> RangeCacheConfig::env_string(const char* name) {
    auto raw = env::get(name);
    if (!raw) return std::optional<std::string>();
    if (!utf8::is_valid(*raw)) return err(config_error(std::string(name) + " is not valid UTF-8"));
    std::string_view trimmed = env::trim_unicode_space(*raw);
    if (trimmed.empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::string(trimmed));
}

// A blank value counts as unset, but text that does not parse is an error naming the variable, so
// a typo never falls back silently to a default.
RangeCacheResult<std::optional<uint64_t>> RangeCacheConfig::env_bytes(const char* name) {
    auto text = env_string(name);
    if (!text.ok()) return err(std::move(text).error());
    if (!text.value()) return std::optional<uint64_t>();
    auto parsed = env::parse_exact_u64(*text.value());
    if (!parsed.ok())
        return err(config_error(std::string(name) + " must be an exact byte count: " + parsed.error()));
    return std::optional<uint64_t>(parsed.value());
}

// An empty optional means that caching is off, which the process-wide slot remembers; an error
// fails the caller's request and leaves the slot unfilled, so the next call reads the environment
// again.
RangeCacheResult<std::optional<RangeCacheConfig>> RangeCacheConfig::from_env() {
    return from_env_with_ram(CacheConfig::global().ram_page_cache_bytes);
}

RangeCacheResult<std::optional<RangeCacheConfig>> RangeCacheConfig::from_env_with_ram(
    uint64_t ram_bytes) {
    using Out = std::optional<RangeCacheConfig>;
    auto path = env_string("KORVEL_NVME_CACHE_PATH");
    if (!path.ok()) return err(std::move(path).error());
    auto capacity = env_bytes("KORVEL_NVME_CACHE_MAX_BYTES");
    if (!capacity.ok()) return err(std::move(capacity).error());
    // Unset and an explicit 0 are the same from here on: 0 without a path is accepted, 0 with a
    // path is refused.
    uint64_t cap = capacity.value().value_or(0);
    if (!path.value() && cap != 0)
        return err(config_error("KORVEL_NVME_CACHE_MAX_BYTES requires KORVEL_NVME_CACHE_PATH"));
    if (path.value() && cap == 0)
        return err(config_error("KORVEL_NVME_CACHE_PATH requires a non-zero KORVEL_NVME_CACHE_MAX_BYTES"));
    // Comes after the path and capacity checks, so a mismatched pair is reported even with a zero
    // RAM budget. The remaining variables are then not read.
    if (ram_bytes == 0) return Out();

    RangeCacheConfig c;
    c.ram_bytes = ram_bytes;
    c.nvme_path = path.value();
    c.nvme_capacity_bytes = cap;
    const bool disk = c.nvme_path.has_value();

    auto max_entry = env_bytes("KORVEL_RANGE_CACHE_MAX_ENTRY_BYTES");
    if (!max_entry.ok()) return err(std::move(max_entry).error());
    // Without a disk the default is capped by the RAM budget, because validation refuses a
    // memory-only entry larger than that budget.
    c.max_entry_bytes = max_entry.value().value_or(disk ? 4194304 : std::min<uint64_t>(ram_bytes, 4194304));
    auto page = env_bytes("KORVEL_RANGE_CACHE_PAGE_BYTES");
    if (!page.ok()) return err(std::move(page).error());
    c.page_bytes = page.value().value_or(std::min<uint64_t>(c.max_entry_bytes, 262144));
    if (disk) {
        auto block = env_bytes("KORVEL_NVME_CACHE_BLOCK_BYTES");
        if (!block.ok()) return err(std::move(block).error());
        c.nvme_block_bytes = block.value().value_or(16777216);
        auto buffer = env_bytes("KORVEL_NVME_CACHE_WRITE_BUFFER_BYTES");
        if (!buffer.ok()) return err(std::move(buffer).error());
        // The default is kept on the 4096-byte grid that validation demands of the buffer;
        // otherwise most RAM budgets (the fitted default among them) would make the default
        // configuration invalid.
        uint64_t fallback = std::min({std::max<uint64_t>(ram_bytes / 4, 4096), ram_bytes, uint64_t{16777216}});
        // A 10000000-byte budget gives 2500000, rounded down to 2498560. The outer max matters
        // when the rounding leaves 0.
        fallback = std::max<uint64_t>(fallback - fallback % kAlign, kAlign);
        c.nvme_write_buffer_bytes = buffer.value().value_or(fallback);
    }
    auto ns = env_string("KORVEL_RANGE_CACHE_NAMESPACE");
    if (!ns.ok()) return err(std::move(ns).error());
    if (ns.value()) {
        c.namespace_name = *ns.value();
    } else if (disk) {
        return err(config_error(
            "KORVEL_RANGE_CACHE_NAMESPACE is required with KORVEL_NVME_CACHE_PATH; use a stable "
            "deployment+bucket identity"));
    } else {
        c.namespace_name = "memory-only";
    }
    auto ok = c.validate();
    if (!ok.ok()) return err(std::move(ok).error());
    return Out(std::move(c));
}

// The fallback when the disk tier cannot be set up. The disk fields must all be zeroed, since
// validation refuses leftovers in a memory-only configuration. With 200000 bytes of RAM, a
// 4194304-byte max entry shrinks to 200000 and a 262144-byte page to 196608, the largest aligned
// size that fits.
RangeCacheResult<RangeCacheConfig> RangeCacheConfig::without_disk() const {
    RangeCacheConfig c = *this;
    c.nvme_path.reset();
    c.nvme_capacity_bytes = 0;
    c.nvme_block_bytes = 0;
    c.nvme_write_buffer_bytes = 0;
    c.max_entry_bytes = std::min(c.max_entry_bytes, c.ram_bytes);
    c.page_bytes = std::min(c.page_bytes, c.max_entry_bytes - c.max_entry_bytes % kAlign);
    auto ok = c.validate();
    if (!ok.ok()) return err(std::move(ok).error());
    return c;
}

RangeCacheResult<void> RangeCacheConfig::validate() const {
    if (ram_bytes == 0) return err(config_error("range cache RAM budget must be non-zero"));
    if (max_entry_bytes == 0) return err(config_error("range cache max entry bytes must be non-zero"));
    if (page_bytes < kAlign)
        return err(config_error("range cache page bytes must be at least " + n(kAlign)));
    if (page_bytes % kAlign != 0)
        return err(config_error("range cache page bytes must be aligned to " + n(kAlign)));
    if (page_bytes > max_entry_bytes)
        return err(config_error("range cache page size " + n(page_bytes) + " exceeds max entry " +
                                n(max_entry_bytes)));
    if (namespace_name.empty()) return err(config_error("range cache namespace must not be empty"));
    if (namespace_name.size() > 1024)
        return err(config_error("range cache namespace must be at most 1024 bytes"));

    if (memory_only()) {
        // A leftover write buffer would still be subtracted from the RAM tier, as the reservation
        // does not look at the mode.
        if (nvme_capacity_bytes != 0 || nvme_block_bytes != 0 || nvme_write_buffer_bytes != 0)
            return err(config_error(
                "memory-only range cache must have zero disk capacity, block size, and write buffer"));
        if (max_entry_bytes > ram_bytes)
            return err(config_error("memory-only max entry " + n(max_entry_bytes) +
                                    " exceeds RAM budget " + n(ram_bytes)));
        return {};
    }

    if (nvme_path->empty()) return err(config_error("NVMe cache path must not be empty"));
    if (nvme_capacity_bytes < kAlign)
        return err(config_error("NVMe cache capacity must be at least " + n(kAlign) + " bytes"));
    if (nvme_block_bytes < kAlign)
        return err(config_error("NVMe cache block size must be at least " + n(kAlign) + " bytes"));
    if (nvme_block_bytes % kAlign != 0 && nvme_block_bytes > UINT64_MAX - (kAlign - 1))
        return err(config_error("alignment calculation overflow"));
    // Unlike the page and buffer sizes, an unaligned block is rounded up rather than refused: 5000
    // counts as 8192. Building the cache rounds the same way, so the checks below see the size
    // really used.
    const uint64_t block = (nvme_block_bytes + kAlign - 1) / kAlign * kAlign;
    // Keeps 8 * block below 2^64 in the next check.
    if (block > (uint64_t{1} << 61) - 1) return err(config_error("NVMe block-size calculation overflow"));
    if (nvme_capacity_bytes < 8 * block)
        return err(config_error("NVMe cache capacity " + n(nvme_capacity_bytes) +
                                " must hold at least eight blocks (" + n(8 * block) + ")"));
    if (max_entry_bytes > UINT64_MAX - 4096)
        return err(config_error("range cache max-entry calculation overflow"));
    if (block < max_entry_bytes + 4096)
        return err(config_error("max entry " + n(max_entry_bytes) +
                                " plus serialization headroom exceeds NVMe block size " + n(block)));
    if (nvme_write_buffer_bytes < kAlign)
        return err(config_error("NVMe write buffer must be at least " + n(kAlign) + " bytes"));
    if (nvme_write_buffer_bytes % kAlign != 0)
        return err(config_error("NVMe write buffer must be aligned to " + n(kAlign)));
    const uint64_t estimate = disk_index_estimate();
    if (nvme_write_buffer_bytes > UINT64_MAX / 2 || 2 * nvme_write_buffer_bytes > UINT64_MAX - estimate)
        return err(config_error("NVMe cache RAM reservation overflows usize"));
    const uint64_t reserved = 2 * nvme_write_buffer_bytes;
    // Equality is refused too, so a valid disk configuration leaves the RAM tier at least one
    // byte. The overflow check above must come first, or this sum could wrap and pass.
    if (reserved + estimate >= ram_bytes)
        return err(config_error(std::string(tier::kName) + "'s 2 NVMe write buffers reserve " +
                                n(reserved) + " bytes and its persistent index is estimated at " +
                                n(estimate) + " bytes; their " + n(reserved + estimate) +
                                "-byte total must be smaller than the range-cache RAM budget " +
                                n(ram_bytes)));
    return {};
}

// Allows 128 bytes per page the disk can hold, counting a partial page as whole, plus a fixed
// 65536. A 1 GiB capacity with 262144-byte pages is 4096 pages, hence 589824 bytes.
uint64_t RangeCacheConfig::disk_index_estimate() const {
    if (memory_only() || nvme_capacity_bytes == 0 || page_bytes == 0) return 0;
    uint64_t pages = nvme_capacity_bytes / page_bytes + (nvme_capacity_bytes % page_bytes != 0);
    // From 2^57 pages on, multiplying by 128 would wrap; the maximum returned instead makes
    // validation fail.
    if (pages >= (uint64_t{1} << 57)) return UINT64_MAX;
    return sat_add(pages * 128, 65536);
}

uint64_t RangeCacheConfig::write_buffer_reservation() const {
    return sat_mul(nvme_write_buffer_bytes, 2);
}

// For a memory-only configuration both deductions are 0 and the whole budget remains. With 1 GiB
// of RAM, 16 MiB write buffers and the 589824-byte index above, 1039597568 bytes are left.
uint64_t RangeCacheConfig::ram_tier_bytes() const {
    return sat_sub(sat_sub(ram_bytes, write_buffer_reservation()), disk_index_estimate());
}

}  // namespace korvel
