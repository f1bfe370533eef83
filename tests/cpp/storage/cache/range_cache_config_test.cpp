/*
 * Checks how the range cache settings are read from the environment and a RAM budget, which inputs
 * are refused, and with what exact text. The cases lay a few variables over an environment cleared
 * of the rest, call from_env_with_ram while that environment is installed, and compare either the
 * resulting fields or the error text. An accepted read can still yield no configuration, so
 * success and presence are separate checks. The last test covers how cache errors turn into
 * storage errors and which of them count as corruption.
 */
#include "storage/cache/range_cache_config.h"

#include <gtest/gtest.h>

#include "storage/cache/env_vars.h"
#include "storage/spool/scoped_env.h"

namespace korvel {
namespace {

using testing::ScopedEnv;
using Vars = testing::EnvVars;

// Names all seven settings as unset and lays the overrides on top, so a value exported in the
// shell that runs the tests cannot change a result. A setting added to the configuration needs its
// name here as well.
Vars clean(Vars overrides = {}) {
    return testing::unset_all({"KORVEL_NVME_CACHE_PATH", "KORVEL_NVME_CACHE_MAX_BYTES", "KORVEL_RANGE_CACHE_MAX_ENTRY_BYTES",
          "KORVEL_RANGE_CACHE_PAGE_BYTES", "KORVEL_NVME_CACHE_BLOCK_BYTES",
          "KORVEL_NVME_CACHE_WRITE_BUFFER_BYTES", "KORVEL_RANGE_CACHE_NAMESPACE"},
                              overrides);
}

const std::string kPrefix = "invalid immutable range cache configuration: ";

// Reads the configuration under `vars` with the RAM budget; returns the error text or "".
std::string error_of(const Vars& vars, uint64_t ram) {
    // Has to stand before the read and live through it, because from_env_with_ram takes its input
    // from the process environment.
    ScopedEnv env(clean(vars));
    auto got = RangeCacheConfig::from_env_with_ram(ram);
    // A result without a configuration also gives the empty string, so "" means not refused rather
    // than cache enabled.
    return got.ok() ? "" : got.error().display();
}

TEST(RangeCacheConfig, MemoryOnlyDefaults) {
    ScopedEnv env(clean());
    auto got = RangeCacheConfig::from_env_with_ram(22605091);
    ASSERT_TRUE(got.ok()) << got.error().display();
    // Success alone would also hold for a disabled cache, so the optional inside is checked before
    // it is dereferenced.
    ASSERT_TRUE(got.value());
    const RangeCacheConfig& c = *got.value();
    EXPECT_EQ(c.namespace_name, "memory-only");
    EXPECT_TRUE(c.memory_only());
    EXPECT_EQ(c.max_entry_bytes, 4194304u);
    EXPECT_EQ(c.page_bytes, 262144u);
    EXPECT_EQ(c.nvme_block_bytes, 0u);
    EXPECT_EQ(c.nvme_write_buffer_bytes, 0u);
    EXPECT_EQ(c.disk_index_estimate(), 0u);
}

TEST(RangeCacheConfig, ZeroRamBudgetMeansNoCacheUnlessThePairingIsBroken) {
    {
        // The pair is complete, so the zero budget ends the read before the 999-byte capacity or
        // the unparsable page size is judged. The braces end this environment before error_of
        // installs its own.
        ScopedEnv env(clean({{"KORVEL_NVME_CACHE_PATH", "/nonexistent/x"},
                             {"KORVEL_NVME_CACHE_MAX_BYTES", "999"},
                             {"KORVEL_RANGE_CACHE_PAGE_BYTES", "garbage"}}));
        auto got = RangeCacheConfig::from_env_with_ram(0);
        ASSERT_TRUE(got.ok());
        EXPECT_FALSE(got.value());
    }
    // Half a pair is an error even with a zero budget, so the pairing check comes ahead of the
    // zero-budget exit.
    EXPECT_EQ(error_of({{"KORVEL_NVME_CACHE_PATH", "/x"}}, 0),
              kPrefix + "KORVEL_NVME_CACHE_PATH requires a non-zero KORVEL_NVME_CACHE_MAX_BYTES");
    EXPECT_EQ(error_of({{"KORVEL_NVME_CACHE_MAX_BYTES", "4096"}}, 1 << 20),
              kPrefix + "KORVEL_NVME_CACHE_MAX_BYTES requires KORVEL_NVME_CACHE_PATH");
    // Blank counts as unset.
    EXPECT_EQ(error_of({{"KORVEL_NVME_CACHE_PATH", "   "}}, 1 << 20), "");
}

TEST(RangeCacheConfig, ByteCountTexts) {
    const std::string page = "KORVEL_RANGE_CACHE_PAGE_BYTES";
    for (const char* ok : {"4096", " 4096 ", "+4096"})
        EXPECT_EQ(error_of({{page, ok}}, 1 << 20), "") << ok;
    for (const char* bad : {"4 KiB", "4096B", "-1", "0x1000", "+"})
        EXPECT_EQ(error_of({{page, bad}}, 1 << 20),
                  kPrefix + page + " must be an exact byte count: invalid digit found in string")
            << bad;
    // This is 2^64, one more than a uint64_t holds; it gets its own text instead of wrapping to
    // zero.
    EXPECT_EQ(error_of({{page, "18446744073709551616"}}, 1 << 20),
              kPrefix + page + " must be an exact byte count: number too large to fit in target type");
    // The byte 0xfe cannot occur in UTF-8, so the value fails as text and not as a number.
    EXPECT_EQ(error_of({{page, "\xfe"}}, 1 << 20), kPrefix + page + " is not valid UTF-8");
}

TEST(RangeCacheConfig, ValidationRulesInOrder) {
    const Vars disk = {{"KORVEL_NVME_CACHE_PATH", "/tmp/korvel-nvme"},
                       {"KORVEL_NVME_CACHE_MAX_BYTES", "1073741824"},
                       {"KORVEL_RANGE_CACHE_NAMESPACE", "deploy/bucket"}};
    auto with = [&](Vars extra) {
        Vars v = disk;
        // Assignment replaces a baseline value, and a nullopt unsets the variable, which is how
        // the missing-namespace case is made.
        for (auto& [k, val] : extra) v[k] = val;
        return v;
    };
    // Many numbers sit on the edge of a rule. Eight default blocks of 16777216 make 134217728, so
    // a capacity one byte lower is refused. A block of 2^61 overflows when multiplied by eight,
    // and a write buffer of 2^63 when doubled. The 342 euro signs take three bytes each, 1026 in
    // all, so the namespace limit counts bytes and not characters.
    struct Case {
        Vars vars;
        // The budget also shapes the defaults: at 4000 or 100000 bytes the default page is no
        // longer 262144, and the page-size rules refuse what results. With a disk tier the budget
        // must exceed two write buffers plus the index: 33554432 + 589824 = 34144256 is refused at
        // exactly that budget and accepted with one byte more.
        uint64_t ram;
        std::string error;  // after the prefix; empty: accepted
    } cases[] = {
        {{}, 4000, "range cache page bytes must be at least 4096"},
        {{}, 100000, "range cache page bytes must be aligned to 4096"},
        {{{"KORVEL_RANGE_CACHE_MAX_ENTRY_BYTES", "0"}}, 1 << 20, "range cache max entry bytes must be non-zero"},
        {{{"KORVEL_RANGE_CACHE_MAX_ENTRY_BYTES", "8192"}, {"KORVEL_RANGE_CACHE_PAGE_BYTES", "12288"}},
         1 << 20, "range cache page size 12288 exceeds max entry 8192"},
        {{{"KORVEL_RANGE_CACHE_MAX_ENTRY_BYTES", "2000000"}}, 1 << 20,
         "memory-only max entry 2000000 exceeds RAM budget 1048576"},
        {{{"KORVEL_RANGE_CACHE_NAMESPACE", std::string(1024, 'n')}}, 1 << 20, ""},
        {{{"KORVEL_RANGE_CACHE_NAMESPACE", std::string(1025, 'n')}}, 1 << 20,
         "range cache namespace must be at most 1024 bytes"},
        {{{"KORVEL_RANGE_CACHE_NAMESPACE", [] {
               std::string s;
               for (int i = 0; i < 342; ++i) s += "\u20ac";
               return s;
           }()}},
         1 << 20, "range cache namespace must be at most 1024 bytes"},
        {with({{"KORVEL_RANGE_CACHE_NAMESPACE", std::nullopt}}), 64 << 20,
         "KORVEL_RANGE_CACHE_NAMESPACE is required with KORVEL_NVME_CACHE_PATH; use a stable "
         "deployment+bucket identity"},
        {with({}), 64 << 20, ""},
        {with({{"KORVEL_NVME_CACHE_MAX_BYTES", "4095"}}), 64 << 20, "NVMe cache capacity must be at least 4096 bytes"},
        {with({{"KORVEL_NVME_CACHE_BLOCK_BYTES", "4095"}}), 64 << 20, "NVMe cache block size must be at least 4096 bytes"},
        {with({{"KORVEL_NVME_CACHE_BLOCK_BYTES", "18446744073709551615"}}), 64 << 20, "alignment calculation overflow"},
        {with({{"KORVEL_NVME_CACHE_BLOCK_BYTES", "2305843009213693952"}}), 64 << 20,
         "NVMe block-size calculation overflow"},
        {with({{"KORVEL_NVME_CACHE_MAX_BYTES", "134217727"}}), 64 << 20,
         "NVMe cache capacity 134217727 must hold at least eight blocks (134217728)"},
        {with({{"KORVEL_NVME_CACHE_MAX_BYTES", "134217728"}}), 64 << 20, ""},
        {with({{"KORVEL_NVME_CACHE_BLOCK_BYTES", "4194304"}}), 64 << 20,
         "max entry 4194304 plus serialization headroom exceeds NVMe block size 4194304"},
        {with({{"KORVEL_NVME_CACHE_BLOCK_BYTES", "4198401"}}), 64 << 20, ""},
        {with({{"KORVEL_RANGE_CACHE_MAX_ENTRY_BYTES", "18446744073709547520"},
               {"KORVEL_RANGE_CACHE_PAGE_BYTES", "4096"}}),
         64 << 20, "range cache max-entry calculation overflow"},
        {with({{"KORVEL_NVME_CACHE_WRITE_BUFFER_BYTES", "4095"}}), 64 << 20, "NVMe write buffer must be at least 4096 bytes"},
        {with({{"KORVEL_NVME_CACHE_WRITE_BUFFER_BYTES", "5000"}}), 64 << 20, "NVMe write buffer must be aligned to 4096"},
        {with({{"KORVEL_NVME_CACHE_WRITE_BUFFER_BYTES", "9223372036854775808"}}), 64 << 20,
         "NVMe cache RAM reservation overflows usize"},
        {with({{"KORVEL_NVME_CACHE_WRITE_BUFFER_BYTES", "16777216"}}), 34144256,
         "tiercache's 2 NVMe write buffers reserve 33554432 bytes and its persistent index is "
         "estimated at 589824 bytes; their 34144256-byte total must be smaller than the "
         "range-cache RAM budget 34144256"},
        {with({{"KORVEL_NVME_CACHE_WRITE_BUFFER_BYTES", "16777216"}}), 34144257, ""},
        // Not read in memory-only mode.
        {{{"KORVEL_NVME_CACHE_BLOCK_BYTES", "junk"}, {"KORVEL_NVME_CACHE_WRITE_BUFFER_BYTES", "junk"}}, 1 << 20, ""},
    };
    for (const auto& c : cases) {
        std::string got = error_of(c.vars, c.ram);
        EXPECT_EQ(got, c.error.empty() ? "" : kPrefix + c.error);
    }
}

TEST(RangeCacheConfig, DiskDefaultsAndIndexEstimate) {
    ScopedEnv env(clean({{"KORVEL_NVME_CACHE_PATH", " /tmp/n "},
                         {"KORVEL_NVME_CACHE_MAX_BYTES", "1073741824"},
                         {"KORVEL_RANGE_CACHE_NAMESPACE", "ns"}}));
    auto got = RangeCacheConfig::from_env_with_ram(64 << 20);
    ASSERT_TRUE(got.ok()) << got.error().display();
    const RangeCacheConfig& c = *got.value();
    // The spaces around the path in the environment are trimmed.
    EXPECT_EQ(*c.nvme_path, "/tmp/n");
    EXPECT_EQ(c.max_entry_bytes, 4194304u);
    EXPECT_EQ(c.nvme_block_bytes, 16777216u);
    EXPECT_EQ(c.nvme_write_buffer_bytes, 16777216u);
    EXPECT_EQ(c.write_buffer_reservation(), 33554432u);
    // 1 GiB holds 4096 pages of 262144 bytes, and 589824 is 144 bytes for each of them.
    EXPECT_EQ(c.disk_index_estimate(), 589824u);
    // RAM entries get the budget less both reservations: 67108864 - 33554432 - 589824 = 32964608.
    EXPECT_EQ(c.ram_tier_bytes(), (64u << 20) - 34144256u);
    // With the fitted default RAM budget the default write buffer stays on the 4096 grid.
    auto fitted = RangeCacheConfig::from_env_with_ram(22605091);
    ASSERT_TRUE(fitted.ok()) << fitted.error().display();
    // A quarter of 22605091 is 5651272, and rounding that down to a multiple of 4096 gives 1379 *
    // 4096 = 5648384. Unrounded, the default would break the alignment rule for write buffers.
    EXPECT_EQ((*fitted.value()).nvme_write_buffer_bytes, 5648384u);
    // Edits a copy directly, past the validation in from_env_with_ram, to reach values whose
    // estimate exceeds 64 bits. The estimate must saturate, since a wrapped one could look small.
    RangeCacheConfig huge = c;
    huge.page_bytes = 1;
    huge.nvme_capacity_bytes = UINT64_MAX;
    EXPECT_EQ(huge.disk_index_estimate(), UINT64_MAX);
}

TEST(RangeCacheError, StorageErrorsReadersSee) {
    auto corrupt = RangeCacheError::response_validation("x").into_store_error("ns/sst/a");
    ASSERT_TRUE(corrupt.is<storage_error::Corrupted>());
    EXPECT_EQ(corrupt.message(), "corrupted artefact at ns/sst/a: invalid authoritative range response: x");
    auto config = RangeCacheError::configuration("bad").into_store_error("ns/sst/a");
    // A configuration mistake says nothing about the object's bytes, so it becomes a store error
    // and not corruption.
    ASSERT_TRUE(config.is<storage_error::ObjectStore>());
    EXPECT_EQ(config.get_if<storage_error::ObjectStore>()->error.message,
              "Generic pinned-object-range error: invalid immutable range cache configuration: bad");
    // A fetch is judged by what it holds: store trouble is not corruption, a loader complaint is.
    EXPECT_FALSE(RangeCacheError::fetch_failed({ObjectStoreError::generic("down")}).is_corruption());
    EXPECT_TRUE(RangeCacheError::fetch_failed({std::string("short")}).is_corruption());
    // A cache error nested in a fetch failure is judged by its own kind, so the check has to look
    // through the shared pointer.
    EXPECT_TRUE(RangeCacheError::fetch_failed(
                    {std::make_shared<const RangeCacheError>(RangeCacheError::invalid_key("k"))})
                    .is_corruption());
    EXPECT_FALSE(RangeCacheError::io_error(IoError{5, "EIO"}).is_corruption());
    EXPECT_EQ(RangeCacheError::length_mismatch("p", 0, 10, 10, 3).display(),
              "range cache value length mismatch for p 0..10: expected 10, found 3");
}

}  // namespace
}  // namespace korvel
