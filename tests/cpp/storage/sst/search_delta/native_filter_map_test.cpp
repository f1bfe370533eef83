/*
 * Checks how a row's filter properties are collected, compared and serialized, and how a spool
 * writer hashes what passes through it. The map tests build small maps with map_of() and compare
 * the serialized form byte by byte, including the order of names and the size limit. The writer
 * test starts from a file that already holds a magic, reserves a zeroed placeholder behind it, and
 * follows position and digest across writes of different sizes before reading the file back.
 */
#include "storage/sst/search_delta/native_filter_map.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>

#include "core/hash.h"
#include "storage/spool/spool_dir.h"
#include "storage/sst/search_delta/hashing_spool_writer.h"

namespace korvel::search_delta {
namespace {

NativeFilterMap map_of(std::initializer_list<std::pair<const std::string, FilterValue>> entries) {
    NativeFilterMap m;
    m.entries = decltype(m.entries)(entries);
    return m;
}

TEST(NativeFilterMap, EqualityIsByNameKindAndPayload) {
    EXPECT_EQ(map_of({{"a", FilterValue::of_i64(1)}}), map_of({{"a", FilterValue::of_i64(1)}}));
    // An i64 and a datetime may hold the same number 1; the kind keeps them apart.
    EXPECT_NE(map_of({{"a", FilterValue::of_i64(1)}}), map_of({{"a", FilterValue::of_datetime(1)}}));
    EXPECT_NE(map_of({{"a", FilterValue::of_i64(1)}}), map_of({{"b", FilterValue::of_i64(1)}}));
    EXPECT_NE(map_of({{"a", FilterValue::of_i64(1)}}), map_of({}));
    EXPECT_EQ(map_of({{"f", FilterValue::of_f64(-0.0)}}), map_of({{"f", FilterValue::of_f64(0.0)}}));
}

TEST(NativeFilterMap, EncodingAndSize) {
    EXPECT_EQ(map_of({}).serialized_size(100).value(), 8u);
    std::string empty;
    map_of({}).serialize(empty);
    EXPECT_EQ(empty, std::string(8, '\0'));

    // Given in the order b, a on purpose: the output must be sorted by name, whatever the order of
    // insertion.
    const auto m = map_of({{"b", FilterValue::of_bool(true)}, {"a", FilterValue::of_str("xy")}});
    std::string out;
    m.serialize(out);
    // count 2; "a" (8 + 1), Str (4) "xy" (8 + 2); "b" (8 + 1), Bool (4) 1.
    const std::string want = std::string("\x02\0\0\0\0\0\0\0", 8) + std::string("\x01\0\0\0\0\0\0\0a", 9) +
                             std::string("\x03\0\0\0", 4) + std::string("\x02\0\0\0\0\0\0\0xy", 10) +
                             std::string("\x01\0\0\0\0\0\0\0b", 9) + std::string("\x00\0\0\0\x01", 5);
    EXPECT_EQ(out, want);
    EXPECT_EQ(m.serialized_size(1000).value(), want.size());
    // The argument is a limit that may be met exactly; one byte less gives an error instead of a
    // size.
    EXPECT_EQ(m.serialized_size(want.size()).value(), want.size());
    EXPECT_FALSE(m.serialized_size(want.size() - 1).ok());
}

TEST(NativeFilterMap, CheckNames) {
    EXPECT_TRUE(map_of({{"a", FilterValue::of_i64(1)}}).check_names().ok());
    auto r = map_of({{"", FilterValue::of_i64(1)}}).check_names();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "invariant violation: native-filter property name is empty");
}

TEST(NativeFilterMap, CollectsOnlyListedPropertiesWithAFilterForm) {
    PropertyMap row;
    row["city"] = Value::str("Oslo");
    row["zero"] = Value::f64(-0.0);
    row["nan"] = Value::f64(std::nan(""));
    row["tags"] = Value::list({Value::str("x")});
    row["unlisted"] = Value::i64(3);
    // "missing" is not in the row, and a NaN or a list has no filter form. These are left out
    // without an error.
    const std::vector<std::string> props = {"city", "missing", "nan", "tags", "zero"};
    const auto got = collect_native_filter_values(props, row);
    EXPECT_EQ(got, map_of({{"city", FilterValue::of_str("Oslo")}, {"zero", FilterValue::of_f64(0.0)}}));
    row["zero"] = Value::f64(0.0);
    EXPECT_EQ(collect_native_filter_values(props, row), got);
}

TEST(HashingSpoolWriter, PlaceholderBufferingAndDigest) {
    auto file = spool::create_spool_file(spool::spool_dir());
    ASSERT_TRUE(file.ok());
    ASSERT_EQ(fs::write_all(file->get(), "MAGIC123"), 0);
    auto w = HashingSpoolWriter::create(std::move(*file), 160);
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(w->start(), 8u);
    std::string all;
    // Small, buffer-crossing and larger-than-buffer writes.
    for (size_t n : {3ul, 24 * 1024ul - 1, 5ul, 70000ul, 1ul}) {
        std::string piece(n, static_cast<char>('a' + n % 26));
        all += piece;
        ASSERT_TRUE(w->write(piece).ok());
        // Position counts bytes that may still sit in the buffer, as well as the magic and the
        // placeholder.
        EXPECT_EQ(w->position(), 8 + 160 + all.size());
    }
    // The digest covers what went through write(); the magic and the placeholder stay out of it.
    EXPECT_EQ(w->digest(), xxh3_64(all));
    EXPECT_EQ(w->written(), all.size());
    auto fd = std::move(*w).into_file();
    ASSERT_TRUE(fd.ok());
    std::string back;
    // One byte more than expected is asked for, so anything trailing the data would show up in the
    // comparison.
    ASSERT_EQ(fs::pread_full(fd->get(), 0, 8 + 160 + all.size() + 1, back), 0);
    EXPECT_EQ(back, "MAGIC123" + std::string(160, '\0') + all);
}

}  // namespace
}  // namespace korvel::search_delta
