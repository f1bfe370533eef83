// Random manifests over every record, variant and value extreme must come back equal and be
// written again byte for byte.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "storage/manifest/manifest.h"

namespace korvel {
namespace {

// Builds random manifests from one seeded engine: the small draws at the top (numbers, texts,
// times) feed the record makers below, and manifest() combines those into a whole. Fields are
// drawn independently, so a record need not make sense as data, only survive writing and reading.
// Values that to_json refuses, such as non-finite floats or empty property names, must be kept out
// here, or the round trip fails on the generator's account.
class Gen {
public:
    explicit Gen(uint64_t seed) : rng_(seed) {}

    // Four draws in five go to edge values or small numbers, since a uniform 64-bit draw would
    // practically never hit 0 or the maximum. The narrowing callers inherit the edges: the maximum
    // becomes 4294967295 in u32(), -1 in i64(), 65535 as uint16_t and 255 as uint8_t.
    uint64_t u64() {
        switch (rng_() % 5) {
            case 0: return 0;
            case 1: return std::numeric_limits<uint64_t>::max();
            case 2: return std::numeric_limits<uint64_t>::max() - 1;
            case 3: return rng_() % 1000;
            default: return rng_();
        }
    }
    uint32_t u32() { return static_cast<uint32_t>(u64()); }
    int64_t i64() { return static_cast<int64_t>(u64()); }
    bool coin() { return rng_() % 2 == 0; }
    // Gives 0 to n - 1. n must not be zero, because the modulo would then be undefined.
    size_t below(size_t n) { return static_cast<size_t>(rng_() % n); }

    // Joins zero to five pieces, so the empty string occurs. Each piece is a complete UTF-8
    // sequence of one to four bytes, which keeps every concatenation valid; half a sequence as a
    // piece would make to_json refuse the manifest. The quote, backslash and control characters
    // are there to exercise JSON escaping.
    std::string text() {
        static const std::string_view pieces[] = {"a", "Z", "\"", "\\", "/", "\x01", "\x1f", "\t",
                                                  "\n", "\x7f", "\xc3\xa9", "\xe2\x82\xac",
                                                  "\xf0\x9f\x98\x80", " ", "{", "]"};
        std::string s;
        for (size_t n = below(6); n > 0; --n) s += pieces[below(std::size(pieces))];
        return s;
    }
    // Zero to four arbitrary bytes, usually not valid UTF-8, so this is only for fields that hold
    // binary data and not for those filled by text().
    std::string bytes() {
        std::string s;
        for (size_t n = below(5); n > 0; --n) s.push_back(static_cast<char>(rng_()));
        return s;
    }
    // Draws a bit pattern rather than a number in a range, which reaches subnormals, both zeros
    // and the largest magnitudes alike. NaN and the infinities are drawn again because the writer
    // refuses them; they are one pattern in 256, so the loop ends quickly.
    float finite_f32() {
        for (;;) {
            float f = std::bit_cast<float>(static_cast<uint32_t>(rng_()));
            if (std::isfinite(f)) return f;
        }
    }
    // Same method as finite_f32() on 64 bits, where one pattern in 2048 is rejected.
    double finite_f64() {
        for (;;) {
            double d = std::bit_cast<double>(rng_());
            if (std::isfinite(d)) return d;
        }
    }
    uuid::Bytes id() {
        uuid::Bytes b;
        for (auto& x : b) x = static_cast<uint8_t>(rng_());
        return b;
    }
    NodeId key() {
        NodeId k;
        k.bytes = id();
        return k;
    }
    Timestamp time() {
        // Mostly years 0 through 9999, now and then any instant the counter holds (signed
        // years); any nanosecond, now and then a leap second.
        int64_t secs = below(8) == 0 ? i64()
                                     : static_cast<int64_t>(rng_() % 315537897600ull) - 62167219200;
        uint32_t nanos = static_cast<uint32_t>(rng_() % 1'000'000'000);
        // Rounds the fraction down so that lengths of zero, three, six and nine digits all occur:
        // 123456789 becomes 0, 123000000, 123456000 or stays as it is.
        switch (below(4)) {
            case 0: nanos = 0; break;
            case 1: nanos -= nanos % 1'000'000; break;
            case 2: nanos -= nanos % 1000; break;
            default: break;
        }
        // The step below can add up to 59 seconds, so instants too close to the top of the range
        // are left alone to avoid signed overflow. It never subtracts, so the bottom needs no such
        // guard.
        if (below(20) == 0 && secs < std::numeric_limits<int64_t>::max() - 60) {
            // Adding 60 before the second modulo makes the remainder non-negative for times before
            // 1970. For 125 the remainder is 5, so 54 is added and gives 179, second 59 of the
            // same minute; -1 has remainder 59 and stays.
            secs -= ((secs % 60) + 60) % 60 - 59;  // second 59 of its minute
            // A leap second is held as second 59 with a nanosecond count of one billion or more.
            // The sum stays below two billion, which fits in 32 bits.
            nanos += 1'000'000'000;
        }
        return Timestamp{secs, nanos};
    }
    template <class T, class F>
    std::optional<T> maybe(F&& make) {
        // make runs only when a value is wanted, so an absent value uses up just the one coin
        // draw.
        if (coin()) return std::nullopt;
        return make();
    }
    template <class F>
    auto list(F&& make) {
        // The element type comes from what make returns; decltype does not call it, so no draw is
        // spent there. Lists have zero to three elements.
        std::vector<decltype(make())> v;
        for (size_t n = below(4); n > 0; --n) v.push_back(make());
        return v;
    }

    std::optional<StatScalar> stat() {
        switch (below(11)) {
            case 0: return StatScalar::boolean(coin());
            // Narrowing before the call keeps the value within 32 bits, which the writer demands
            // of its 32-bit statistics.
            case 1: return StatScalar::int32(static_cast<int32_t>(i64()));
            case 2: return StatScalar::int64(i64());
            case 3: return StatScalar::float32(finite_f32());
            case 4: return StatScalar::float64(finite_f64());
            case 5: return StatScalar::utf8(text());
            case 6: return StatScalar::large_utf8(text());
            case 7: return StatScalar::binary(bytes());
            case 8: return StatScalar::date32(static_cast<int32_t>(i64()));
            case 9: return StatScalar::timestamp_micros(i64());
            // The eleventh outcome is an absent statistic. Callers draw minimum and maximum
            // separately, so one may be absent, or the two may differ in kind.
            default: return std::nullopt;
        }
    }

    PropertyDef property() {
        // A fixed list instead of text(), because to_json refuses empty and reserved property
        // names. Names may repeat within one record.
        static const char* names[] = {"a", "_", "prop", "score", "name\xc3\xa9", "x y"};
        DataType t = DataType::of(static_cast<DataType::Kind>(below(13)));
        // Only vector types get a dimension; the others keep the one DataType::of() gave them.
        if (t.is_vector()) t.dim = u32();
        return PropertyDef{names[below(std::size(names))], t, coin(), coin(), coin()};
    }

    Schema schema() {
        Schema s;
        s.version = u64();
        for (size_t n = below(4); n > 0; --n) {
            std::string name = text();
            // Key and record share one drawn name. When the same text comes up twice the later
            // record replaces the earlier, so the map can end up with fewer than n entries.
            s.labels[name] = LabelDef{name, list([&] { return property(); })};
        }
        for (size_t n = below(3); n > 0; --n) {
            std::string name = text();
            s.edge_types[name] = EdgeTypeDef{name, text(), text(), list([&] { return property(); })};
        }
        s.constraints = list([&] {
            return Constraint{text(), text(), list([&] { return text(); }), ConstraintKind::Unique};
        });
        return s;
    }

    KindSpecificStats kind_stats() {
        switch (below(4)) {
            case 0: return KindSpecificStats{NodesStats{u64()}};
            case 1: {
                EdgesStats e{u64(), u64(), {}};
                // Bucket counts, maximum and sum are drawn apart from each other; the histogram
                // does not have to add up.
                for (auto& c : e.degree_histogram.counts) c = u32();
                e.degree_histogram.max_degree = u64();
                e.degree_histogram.sum_degree = u64();
                return KindSpecificStats{e};
            }
            case 2:
                return KindSpecificStats{VectorGraphStats{u32(), text(), u64(), u64(), u64(), finite_f32(), u32()}};
            default: return KindSpecificStats{TextIndexStats{u64(), u64(), u64()}};
        }
    }

    std::optional<PagedPropertyIndexDescriptor> paged() {
        return maybe<PagedPropertyIndexDescriptor>([&] { return PagedPropertyIndexDescriptor{text(), u64()}; });
    }

    SstDescriptor sst() {
        SstDescriptor d;
        d.id = id();
        // A cast like this covers the values 0 up to the bound less one. An enumerator numbered
        // beyond the bound is not drawn until the bound is raised.
        d.kind = static_cast<SstKind>(below(5));
        d.scope = text();
        d.level = u32();
        d.path = text();
        d.size_bytes = u64();
        d.row_count = u64();
        d.created_at = time();
        // The lower and upper keys, sequence numbers and schema versions are independent draws, so
        // a minimum can lie above its maximum and must still come back unchanged.
        d.min_key = key();
        d.max_key = key();
        d.min_lsn = u64();
        d.max_lsn = u64();
        d.schema_version_min = u64();
        d.schema_version_max = u64();
        d.property_stats = list([&] {
            return PropertyColumnStats{text(), u64(), stat(), stat(), maybe<std::string>([&] { return bytes(); })};
        });
        d.kind_specific = kind_stats();
        d.bloom = maybe<BloomDescriptor>([&] {
            return BloomDescriptor{text(), u32(), u64(), static_cast<uint8_t>(u64()), u32(), u64()};
        });
        d.unique_property_indices = list([&] {
            return UniquePropertyIndexDescriptor{text(), text(), u64(), u64(),
                                                 static_cast<SidecarFormat>(below(2)), paged(), coin()};
        });
        d.equality_property_indices = list([&] {
            return EqualityIndexDescriptor{text(), text(), u64(), u64(),
                                           static_cast<EqualityKeyEncoding>(below(2)), coin(),
                                           static_cast<SidecarFormat>(below(2)), paged(), coin()};
        });
        d.label_index = maybe<LabelIndexDescriptor>([&] {
            return LabelIndexDescriptor{text(), u64(), u64(), u64(), static_cast<SidecarFormat>(below(2)),
                                        list([&] { return std::pair<uint32_t, uint64_t>{u32(), u64()}; })};
        });
        d.node_locator = maybe<NodeLocatorDescriptor>([&] {
            return NodeLocatorDescriptor{
                text(), u64(), u64(), maybe<NodePropertyPagesDescriptor>([&] {
                    return NodePropertyPagesDescriptor{id(), id(), text(), u64(), static_cast<uint16_t>(u64()),
                                                       u64(), u64(), u32(), u32(), u64()};
                })};
        });
        d.per_label_property_stats = list([&] {
            return PerLabelPropertyStat{u32(), text(), u64(), stat(), stat(), maybe<std::string>([&] { return bytes(); })};
        });
        return d;
    }

    SearchStatValue stat_value() {
        return coin() ? SearchStatValue::of_absolute(u64()) : SearchStatValue::of_delta(i64());
    }

    SearchLsmState search_state() {
        SearchLsmState s;
        s.index_name = text();
        s.kind = static_cast<SearchIndexKind>(below(2));
        s.catalog_signature = text();
        s.generation_id = id();
        s.status = static_cast<SearchLsmStatus>(below(2));
        s.next_event_seq = u64();
        s.base_frontier = maybe<uint64_t>([&] { return u64(); });
        // Makes a fresh list at each call; segments, proven empty ranges and coverage all use it.
        auto ranges = [&] { return list([&] { return SearchEventRange{u64(), u64()}; }); };
        s.segments = list([&] {
            SearchSegmentRef r;
            r.sst_id = id();
            r.role = static_cast<SearchSegmentRole>(below(2));
            r.format = static_cast<SearchSegmentFormat>(below(5));
            r.payload = static_cast<SearchPayloadMode>(below(2));
            r.event_ranges = ranges();
            r.min_lsn = u64();
            r.max_lsn = u64();
            r.mutation_count = u64();
            r.live_payload_count = u64();
            r.suppress_count = u64();
            r.content_xxh3 = u64();
            r.complete_filter_properties = list([&] { return text(); });
            // The first case leaves stats as constructed, so segments without statistics are
            // covered too. The choice does not depend on s.kind.
            switch (below(3)) {
                case 0: break;
                case 1: r.stats = SearchSegmentStats::vector(stat_value()); break;
                default: r.stats = SearchSegmentStats::text(stat_value(), stat_value(), u64()); break;
            }
            r.equal_lsn_conflict_count = u64();
            return r;
        });
        s.proven_empty_event_ranges = ranges();
        s.coverage = list([&] {
            // As with the segment statistics, case 0 keeps the default-constructed disposition.
            CoverageDisposition d;
            switch (below(4)) {
                case 0: break;
                case 1: d = CoverageDisposition::segment(); break;
                case 2: d = CoverageDisposition::proven_empty(static_cast<uint16_t>(u64()), u64()); break;
                default: d = CoverageDisposition::logical_rewrite(u64()); break;
            }
            return SearchCoverage{id(), u64(), ranges(), d};
        });
        s.compat_barrier_sst_id = maybe<uuid::Bytes>([&] { return id(); });
        s.equal_lsn_conflict_count = u64();
        return s;
    }

    Manifest manifest() {
        Manifest m;
        m.version = u64();
        m.epoch = u64();
        m.writer_id = id();
        m.created_at = time();
        m.schema = schema();
        m.ssts = list([&] { return sst(); });
        m.wal_segments = list([&] {
            return WalSegmentDescriptor{u64(), text(), u64(), maybe<uint64_t>([&] { return u64(); })};
        });
        m.label_dict = LabelDict(list([&] { return text(); }));
        m.vector_indexes = list([&] {
            return VectorIndexDescriptor{text(), text(), text(), u32(), static_cast<Metric>(below(3)),
                                         u64(), u64(), finite_f32(), static_cast<Quantization>(below(2))};
        });
        m.text_indexes = list([&] { return TextIndexDescriptor{text(), text(), list([&] { return text(); })}; });
        m.search_index_builds = list([&] {
            return SearchIndexBuildState{static_cast<SstKind>(below(5)), text(), text(), u64()};
        });
        m.search_lsm = list([&] { return search_state(); });
        return m;
    }

private:
    // The only state of the generator. Each draw moves it on, so adding, removing or reordering a
    // draw changes everything produced later from the same seed.
    std::mt19937_64 rng_;
};

// The seed is fixed, so a failure comes back on the next run. Comparing the second text with the
// first, besides the values, shows that reading lost nothing the writer puts out. The checks are
// ASSERTs because each later line dereferences the earlier result.
TEST(ManifestRandom, RoundTripsByteExact) {
    Gen gen(20261214);
    for (int i = 0; i < 300; ++i) {
        const Manifest m = gen.manifest();
        auto text = m.to_json();
        ASSERT_TRUE(text.ok()) << text.error().message;
        auto back = Manifest::from_json(*text);
        ASSERT_TRUE(back.ok()) << back.error().message << "\n" << *text;
        ASSERT_EQ(*back, m) << *text;
        auto again = back->to_json();
        ASSERT_TRUE(again.ok());
        ASSERT_EQ(*again, *text);
    }
}


// A writer's kept table-list text across random successions of lists (tables kept, dropped, added,
// repeated, moved, edited in place, zero bounds flipping sign) gives the plain bytes every time.
TEST(ManifestRandom, KeptTableListTextFollowsEveryList) {
    Gen gen(20261217);
    // The two-argument to_json needs this as well, but the segment list stays the same throughout,
    // so only the table list puts the reuse to the test.
    WalListText kept_segments;
    SstListText kept;
    Manifest m = gen.manifest();
    std::vector<SstDescriptor> pool = m.ssts;  // tables a later list may bring back
    for (int step = 0; step < 400; ++step) {
        std::vector<SstDescriptor> next;
        for (const auto& d : m.ssts) {
            // Each table is dropped, doubled, edited or flipped with one chance in eight each, and
            // kept as it is in the remaining four.
            switch (gen.below(8)) {
                case 0: break;  // dropped
                case 1: next.push_back(d); next.push_back(d); break;
                case 2: {
                    SstDescriptor e = d;
                    // The id stays while the content changes, so text looked up by id alone would
                    // be stale.
                    e.row_count += 1;
                    next.push_back(std::move(e));
                    break;
                }
                case 3: {
                    SstDescriptor e = d;
                    // 0.0 and -0.0 compare equal, so a check by == would take the table for
                    // unchanged even where the plain write tells the two zeros apart.
                    for (auto& st : e.property_stats)
                        if (st.min) st.min->f = gen.coin() ? 0.0 : -0.0;
                    for (auto& st : e.per_label_property_stats)
                        if (st.max) st.max->f = gen.coin() ? 0.0 : -0.0;
                    next.push_back(std::move(e));
                    break;
                }
                default: next.push_back(d); break;
            }
        }
        // The + 1 allows insertion at the end and keeps below() from getting zero when the list is
        // empty.
        if (gen.coin()) next.insert(next.begin() + static_cast<long>(gen.below(next.size() + 1)), gen.sst());
        if (!pool.empty() && gen.below(4) == 0) next.push_back(pool[gen.below(pool.size())]);
        if (next.size() > 1 && gen.below(4) == 0) std::swap(next.front(), next.back());
        // New and returning tables add about three quarters of a table per step on average, so
        // without this cap the list would keep growing over the 400 steps.
        if (next.size() > 12) next.resize(12);
        // Has to come before next is moved into the manifest.
        for (const auto& d : next) pool.push_back(d);
        // Drops the 32 oldest entries once there are more than 64, which leaves at least 33 to
        // choose from.
        if (pool.size() > 64) pool.erase(pool.begin(), pool.begin() + 32);
        m.ssts = std::move(next);
        // The plain write takes no kept text and so serves as the reference for each step.
        auto plain = m.to_json();
        ASSERT_TRUE(plain.ok()) << plain.error().message;
        // Both kept texts live across all steps, so an error in updating them at one step can show
        // up at a later one.
        auto reused = m.to_json(kept_segments, &kept);
        ASSERT_TRUE(reused.ok()) << reused.error().message;
        ASSERT_EQ(*reused, *plain) << "step " << step;
    }
}

}  // namespace
}  // namespace korvel
