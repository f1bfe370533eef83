#include "storage/sst/paged_index/paged_lookup.h"

#include <gtest/gtest.h>

#include <random>

#include "core/hash.h"
#include "core/query_deadline.h"
#include "paged_test_util.h"
#include "storage/flush/check_counter.h"
#include "storage/sst/paged_index/index_probes.h"
#include "storage/sst/paged_index/node_locator.h"

namespace korvel {
namespace {

using namespace paged_test;
using paged_index::kPageSize;

std::map<std::string, std::string> equality_entries(int n, size_t postings) {
    std::map<std::string, std::string> m;
    for (int i = 0; i < n; ++i) {
        std::string v;
        for (size_t p = 0; p < postings; ++p) v += node_key(uint64_t(i) * 100 + p);
        m["key" + std::to_string(1000 + i)] = v;
    }
    return m;
}

void set_u32(std::string& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Rewrites a page's checksum after a test damaged its content, as a forger would.
void reseal_page(std::string& obj, uint32_t id) {
    std::string page = obj.substr(64 + kPageSize * id, kPageSize);
    set_u32(page, 12, paged_index::page_crc(page, true));
    obj.replace(64 + kPageSize * id, kPageSize, page);
}

// Random key sets built both ways give identical bytes and answer every present and absent key
// as an ordered map does, read or kept. In half the rounds every key starts with one long text,
// as the keys of one property do, and keys below, above and inside that text are asked too. The
// last rounds give every key (and inline value) one length, as ids have: leaves of one shape.
TEST(PagedLookupTest, RandomIndexesMatchAnOrderedModel) {
    std::mt19937_64 rng(1214);
    for (int round = 0; round < 16; ++round) {
        const bool one_shape = round >= 12;
        const std::string shared = round % 2 == 1 ? "s:user-shared-prefix/" : "";
        const PagedIndexKind kind = round % 3 == 0 ? PagedIndexKind::Unique
                                  : round % 3 == 1 ? PagedIndexKind::Equality
                                                   : PagedIndexKind::EdgePoint;
        std::map<std::string, std::string> model;
        const int n = static_cast<int>(rng() % (round < 6 ? 300 : 5000));
        const size_t max_key = round % 4 == 0 ? 300 : 24;
        while (static_cast<int>(model.size()) < n) {
            std::string k(one_shape ? 12 : 1 + rng() % max_key, '\0');
            for (auto& c : k) c = static_cast<char>(rng() % 4 == 0 ? 0xFF : 'a' + rng() % 3);
            k = shared + k;
            std::string v(paged_kind_is_external(kind) ? rng() % 100 : one_shape ? 8 : rng() % 40, '\0');
            for (auto& c : v) c = static_cast<char>(rng());
            model[k] = v;
        }
        std::string mem = build(kind, model, false);
        std::string spooled = build(kind, model, true);
        ASSERT_EQ(mem, spooled) << "round " << round;

        std::vector<std::string> probes;
        for (const auto& [k, _] : model) {
            probes.push_back(k);
            probes.push_back(k + "\x01");
            if (k.size() > 1) probes.push_back(k.substr(0, k.size() - 1));
        }
        probes.push_back("");
        probes.push_back(std::string(400, '\xFF'));
        for (std::string p : {"s", "s:user-shared", "s:user-shared-prefix/", "s:user-shared-prefix.", "s:user-shared-prefix0",
                              "s:user-shared-prefiy", "s:user-shared-prefix/\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"})
            probes.push_back(p);
        auto src = pinned_source(mem);
        // Later passes route through the pages the first one kept with the source: the second
        // walks them, the third searches their decoded separators.
        for (int pass = 0; pass < 3; ++pass) {
            auto got = paged_index::lookup(std::nullopt, src, probes, 0, kind);
            ASSERT_TRUE(got.ok()) << got.error().message();
            EXPECT_EQ(got->values, model) << "round " << round << " pass " << pass;
            EXPECT_EQ(got->report.entry_count, model.size());
        }
    }
}

// Every single-byte change of a small object ends in an error or in the right answer: an
// external-value index, an inline one, and the record index embedded behind a node locator.
TEST(PagedLookupTest, EveryFlippedByteFailsOrAnswersRight) {
    struct Case {
        const char* name;
        PagedIndexKind kind;
        std::string object;
        uint64_t base;
        std::map<std::string, std::string> model;
    };
    std::vector<Case> cases;
    {
        auto m = equality_entries(200, 1);
        cases.push_back({"equality", PagedIndexKind::Equality, build(PagedIndexKind::Equality, m, false), 0, m});
    }
    {
        std::map<std::string, std::string> m;
        for (int i = 0; i < 300; ++i) m["u" + std::to_string(i)] = node_key(i);
        cases.push_back({"unique", PagedIndexKind::Unique, build(PagedIndexKind::Unique, m, true), 0, m});
    }
    {
        NodeLocatorBuilder nb;
        std::map<std::string, std::string> m;
        for (uint64_t i = 0; i < 150; ++i) {
            std::string rec = ExactNodeRecord::encode_tombstone(i + 1);
            m[node_key(i)] = rec;
            ASSERT_TRUE(nb.push_node(*NodeId::from_bytes(node_key(i)), rec).ok());
        }
        auto parts = std::move(nb).finish_sidecars();
        ASSERT_TRUE(parts.ok());
        std::string obj = *parts->read_all();
        const uint64_t base = PagedIndexHeader::decode(obj, PagedIndexKind::NodeLocator)->value_region_offset;
        cases.push_back({"node records", PagedIndexKind::NodeRecord, obj, base, m});
    }
    for (const auto& c : cases) {
        std::vector<std::string> keys;
        for (const auto& [k, _] : c.model) keys.push_back(k);
        keys.push_back("absent");
        ProbedBytesSource src(c.object);
        auto intact = paged_index::lookup(std::nullopt, src, keys, c.base, c.kind);
        ASSERT_TRUE(intact.ok() && intact->values == c.model) << c.name;
        for (size_t at = 0; at < c.object.size(); ++at) {
            src.bytes()[at] ^= 0x5A;
            auto got = paged_index::lookup(std::nullopt, src, keys, c.base, c.kind);
            if (got.ok()) {
                ASSERT_EQ(got->values, c.model) << c.name << " byte " << at;
            }
            src.bytes()[at] ^= 0x5A;
        }
    }
}

TEST(PagedLookupTest, BatchesDeduplicateAndReportTheirReads) {
    std::string obj = build(PagedIndexKind::Equality, equality_entries(400, 3), false);
    auto src = pinned_source(obj);
    PagedIndexHeader h = *PagedIndexHeader::decode(obj, PagedIndexKind::Equality);
    ASSERT_GE(h.page_count, 3u);

    auto none = paged_index::lookup(std::nullopt, src, {}, 0, PagedIndexKind::Equality);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->values.empty());
    EXPECT_EQ(none->report.pages_read, 0u);
    EXPECT_EQ(none->report.bytes_read, 64u);
    EXPECT_EQ(none->report.entry_count, 400u);

    auto dup = paged_index::lookup(std::nullopt, src, {"key1007", "key1007", "key1007", "zzz"}, 0,
                                   PagedIndexKind::Equality);
    ASSERT_TRUE(dup.ok());
    ASSERT_EQ(dup->values.size(), 1u);
    EXPECT_EQ(dup->values.at("key1007").size(), 48u);
    EXPECT_EQ(dup->report.pages_read, 3u);  // the root once, then the leaves of key1007 and of zzz
    EXPECT_EQ(dup->report.value_bytes, 48u);
    EXPECT_EQ(dup->report.bytes_read, 64 + 3 * kPageSize + 48);

    // One request per tree level and one for all values, however many keys and pages.
    std::vector<std::string> all;
    for (int i = 0; i < 400; ++i) all.push_back("key" + std::to_string(1000 + i));
    ProbedBytesSource counting(obj);
    auto every = paged_index::lookup(std::nullopt, counting, all, 0, PagedIndexKind::Equality);
    ASSERT_TRUE(every.ok());
    EXPECT_EQ(every->values.size(), 400u);
    EXPECT_EQ(counting.batches, 2 + 1);  // root level, leaf level, values
    EXPECT_EQ(every->report.pages_read, h.page_count);
}

// The sink sees each found key once, ascending, whatever order and repeats the keys came in;
// its error ends the lookup; a lookup that fails a check hands it nothing.
TEST(PagedLookupTest, EachFoundKeyReachesTheSinkOnceAscending) {
    const auto model = equality_entries(400, 3);
    const std::string obj = build(PagedIndexKind::Equality, model, false);
    const PagedIndexHeader h = *PagedIndexHeader::decode(obj, PagedIndexKind::Equality);
    const std::vector<std::string_view> keys{"key1300", "key1007", "zzz", "key1007", "key1100", "key1000", "key1399"};
    const std::vector<std::string> want{"key1000", "key1007", "key1100", "key1300", "key1399"};
    std::string damaged = obj;
    damaged[h.value_region_offset] ^= 0x5A;  // in the posting of key1000

    struct Case {
        const char* name;
        const std::string& object;
        size_t fail_at;  // the sink's call that fails; SIZE_MAX: none
        std::string message;
        std::vector<std::string> seen;
    } cases[] = {
        {"intact", obj, SIZE_MAX, "", want},
        {"sink fails", obj, 1, invariant("sink says no"), {"key1000", "key1007"}},
        {"damaged value", damaged, SIZE_MAX, invariant("paged-index external-value checksum mismatch"), {}},
    };
    for (const auto& c : cases) {
        ProbedBytesSource src(c.object);
        std::vector<std::string> seen;
        auto sink = [&](std::string_view key, std::string_view value) -> StorageResult<void> {
            seen.emplace_back(key);
            EXPECT_EQ(value, model.at(std::string(key))) << c.name;
            if (seen.size() == c.fail_at + 1) return err(StorageError::invariant("sink says no"));
            return {};
        };
        auto got = paged_index::lookup_each(std::nullopt, src, keys, 0, PagedIndexKind::Equality, sink);
        EXPECT_EQ(got.ok() ? "" : got.error().message(), c.message) << c.name;
        EXPECT_EQ(seen, c.seen) << c.name;
    }
}

// A lookup of many keys looks at the limits every few thousand keys it routes, on every level:
// cut at any look it fails as cancelled having handed the sink nothing, and a lookup of a few
// keys looks only at its levels. The whole lookup then answers every key.
TEST(PagedLookupTest, ManyKeysAreCutAtEveryCheckBeforeTheSink) {
    constexpr uint64_t kEntries = 30000;
    std::map<std::string, std::string> model;
    for (uint64_t n = 0; n < kEntries; ++n) model[node_key(2 * n)] = "v" + std::to_string(n);
    const std::string obj = build(PagedIndexKind::Unique, model, false);
    const PagedIndexHeader h = *PagedIndexHeader::decode(obj, PagedIndexKind::Unique);
    ASSERT_GE(h.page_count - h.leaf_count, 2u);  // a root above internal pages above the leaves
    // Every present key and as many absent ones, descending: routes cross many pages.
    std::vector<std::string> wanted;
    for (uint64_t n = 2 * kEntries; n-- > 0;) wanted.push_back(node_key(n));
    const std::vector<std::string_view> keys(wanted.begin(), wanted.end());
    const std::vector<std::string_view> few(keys.end() - 3, keys.end());
    auto src = pinned_source(obj);

    std::map<std::string, std::string> seen;
    auto sink = [&](std::string_view key, std::string_view value) -> StorageResult<void> {
        seen.emplace(key, value);
        return {};
    };
    auto lookup = [&](uint64_t at, std::span<const std::string_view> asked, uint64_t& checks) {
        CancelToken token;
        const korvel::testing::CheckCounter counter(token, at);
        const query_deadline::CancelScope installed(token);
        auto got = paged_index::lookup_each(std::nullopt, src, asked, 0, PagedIndexKind::Unique, sink);
        checks = counter.checks();
        return got;
    };
    uint64_t whole_checks = 0, few_checks = 0;
    ASSERT_TRUE(lookup(0, few, few_checks).ok());
    seen.clear();
    uint64_t cut = 0;
    for (uint64_t at = 1;; ++at) {
        SCOPED_TRACE("cancelled at check " + std::to_string(at));
        ASSERT_LT(at, 1000u) << "the lookup never ends";
        uint64_t checks = 0;
        auto got = lookup(at, keys, checks);
        if (got.ok()) {
            EXPECT_EQ(seen, model);
            whole_checks = checks;
            break;
        }
        ASSERT_EQ(got.error().message(), StorageError(storage_error::Cancelled{}).message());
        ASSERT_TRUE(seen.empty());
        ++cut;
    }
    // The start, each level and the values; then one more per slice of routed keys.
    EXPECT_LE(few_checks, 6u) << "levels only";
    EXPECT_GE(whole_checks, few_checks + kEntries / 4096);
    EXPECT_LE(whole_checks, few_checks + 3 * (2 * kEntries / 4096 + 1));
    EXPECT_EQ(cut, whole_checks);
}

// A source that keeps memos gives later lookups the header and root the first one checked;
// nothing that failed its check is kept, and each kind of index has its own.
TEST(PagedLookupTest, CheckedHeaderAndRootAreKeptWithTheSource) {
    const std::string obj = build(PagedIndexKind::Equality, equality_entries(400, 1), false);
    const PagedIndexHeader h = *PagedIndexHeader::decode(obj, PagedIndexKind::Equality);
    ASSERT_GE(h.page_count, 3u);
    ProbedBytesSource src(obj);
    src.kept = std::make_shared<SourceMemos>();
    auto lookup = [&](const std::string& key, PagedIndexKind kind = PagedIndexKind::Equality) {
        return paged_index::lookup(std::nullopt, src, {key}, 0, kind);
    };
    struct Damage {
        size_t at;
        std::string error;
    } damages[] = {
        {10, invariant("paged-index header checksum mismatch")},
        {64 + kPageSize * h.root_page + 100, invariant("paged-index page checksum mismatch")},
    };
    for (const auto& d : damages) {
        src.bytes()[d.at] ^= 0x5A;
        EXPECT_EQ(message_of(lookup("key1007")), d.error);
        src.bytes()[d.at] ^= 0x5A;
    }
    src.calls = 0;
    auto first = lookup("key1007");
    ASSERT_TRUE(first.ok()) << first.error().message();
    // The root, whose failed check kept nothing, a leaf and a value: the header was kept by the
    // lookup that found the root damaged.
    EXPECT_EQ(src.calls, 3);
    src.calls = 0;
    auto second = lookup("key1300");
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(src.calls, 2);  // leaf and value
    EXPECT_EQ(second->values.at("key1300"), node_key(30000));
    // Reports count what the lookup used, kept or read.
    EXPECT_EQ(second->report.pages_read, first->report.pages_read);
    EXPECT_EQ(second->report.bytes_read, first->report.bytes_read);
    EXPECT_EQ(second->report.entry_count, 400u);
    EXPECT_EQ(message_of(lookup("key1007", PagedIndexKind::Unique)),
              invariant("paged-index kind mismatch: expected Unique, got Equality"));
}

// Internal pages below the root are kept like the root once a lookup has checked them, so later
// lookups read only leaves and values; a damaged page is refused before it could be kept, and
// a leaf is checked again on every read.
TEST(PagedLookupTest, CheckedInternalPagesAreKeptAndLeavesAreNot) {
    const int n = 60000;
    const std::string obj = build(PagedIndexKind::Equality, equality_entries(n, 1), false);
    const PagedIndexHeader h = *PagedIndexHeader::decode(obj, PagedIndexKind::Equality);
    auto page_of_type = [&](uint8_t type) {
        for (uint32_t id = 0; id < h.page_count; ++id)
            if (id != h.root_page && static_cast<uint8_t>(obj[64 + kPageSize * id]) == type) return id;
        ADD_FAILURE() << "no page of type " << int(type);
        return h.root_page;
    };
    const uint32_t internal = page_of_type(paged_index::kInternalPage);
    const uint32_t leaf = page_of_type(paged_index::kLeafPage);
    std::vector<std::string> all;
    for (int i = 0; i < n; ++i) all.push_back("key" + std::to_string(1000 + i));
    ProbedBytesSource src(obj);
    src.kept = std::make_shared<SourceMemos>();
    auto lookup_all = [&] { return paged_index::lookup(std::nullopt, src, all, 0, PagedIndexKind::Equality); };

    // Three levels: the root routes to every other internal page.
    const uint32_t inner = h.page_count - h.leaf_count;
    ASSERT_GE(inner, 3u);
    ASSERT_EQ(*paged_index::read_u32_at(std::string_view(obj).substr(64 + kPageSize * h.root_page, kPageSize), 4),
              inner - 1);
    // A damaged page is refused and not kept; pages checked before it may be. The damaged
    // internal page is the first of its level, so none of that level is kept.
    for (uint32_t damaged : {h.root_page, internal}) {
        src.bytes()[64 + kPageSize * damaged + 200] ^= 0x5A;
        EXPECT_EQ(message_of(lookup_all()), invariant("paged-index page checksum mismatch")) << damaged;
        src.bytes()[64 + kPageSize * damaged + 200] ^= 0x5A;
    }
    // The kept root, then the internal pages too.
    for (uint32_t pages : {h.leaf_count + inner - 1, h.leaf_count}) {
        src.calls = 0;
        auto got = lookup_all();
        ASSERT_TRUE(got.ok()) << got.error().message();
        EXPECT_EQ(got->values.size(), size_t(n));
        EXPECT_EQ(got->values.at("key1300"), node_key(30000));
        EXPECT_EQ(got->report.pages_read, h.page_count);
        EXPECT_EQ(src.calls, static_cast<int>(pages) + n);  // pages, then one value per key
    }
    src.bytes()[64 + kPageSize * leaf + 200] ^= 0x5A;
    EXPECT_EQ(message_of(lookup_all()), invariant("paged-index page checksum mismatch"));
}

// A checked leaf whose entries share one shape is searched by position; answers and errors are
// the ones a walk from the first entry gives, also where the shape, the count or a length field
// disagrees with the entries the page really holds. Each object is one leaf that is its root.
TEST(PagedLookupTest, LeafSearchAnswersAsTheWalk) {
    using Entries = std::vector<std::pair<std::string, std::string>>;
    auto u16 = [](size_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; };
    auto body_of = [&](const Entries& entries) {
        std::string b;
        for (const auto& [k, v] : entries) b += u16(k.size()) + k + u16(v.size()) + v;
        return b;
    };
    auto object = [](uint32_t count, const std::string& body) {
        PagedIndexHeader h;
        h.kind = PagedIndexKind::Unique;
        h.page_count = 1;
        h.leaf_count = 1;
        h.entry_count = count;
        h.value_region_offset = 64 + kPageSize;
        return h.encode() + *paged_index::build_page(true, paged_index::kLeafPage, count, paged_index::kNoPage, body);
    };
    Entries ten;  // key00 .. key09, 12 bytes each
    for (int i = 0; i < 10; ++i) ten.emplace_back("key0" + std::to_string(i), "v0" + std::to_string(i));
    Entries odd_middle = ten;  // the sixth entry one byte longer: entries after it are off the stride
    odd_middle[5] = {"key050", "v05"};
    const Entries mixed{{"a", ""}, {"bb", "1"}, {"bc", "12345"}, {"ccc", ""}, {"d", "x"}};
    std::string cut = body_of(ten);
    cut.replace(6 * 12, 2, u16(4050));  // the seventh key claims more bytes than the page has

    const std::string one = object(10, body_of(ten));
    struct Case {
        const char* name;
        std::string object;
        std::vector<std::string> keys;
        std::map<std::string, std::string> found;
        std::string error;
    } cases[] = {
        {"first entry", one, {"key00"}, {{"key00", "v00"}}, ""},
        {"last entry", one, {"key09"}, {{"key09", "v09"}}, ""},
        {"below every key", one, {"a", "key", "key0"}, {}, ""},
        {"above every key", one, {"key0:", "key10", "z"}, {}, ""},
        {"between keys, other lengths", one, {"key035", "key04\x01", "key0"}, {}, ""},
        {"several keys", one, {"key07", "key01", "key011", "key04", "key09"},
         {{"key01", "v01"}, {"key04", "v04"}, {"key07", "v07"}, {"key09", "v09"}}, ""},
        {"single entry", object(1, body_of({{"only", "v"}})), {"only", "onl", "onlz"}, {{"only", "v"}}, ""},
        {"mixed shapes", object(5, body_of(mixed)), {"a", "bc", "d", "b"},
         {{"a", ""}, {"bc", "12345"}, {"d", "x"}}, ""},
        {"odd entry after the key", object(10, body_of(odd_middle)), {"key02"}, {{"key02", "v02"}}, ""},
        {"odd entry before the key", object(10, body_of(odd_middle)), {"key050", "key08"},
         {{"key050", "v05"}, {"key08", "v08"}}, ""},
        {"count below the entries held", object(6, body_of(ten)), {"key05", "key08"}, {{"key05", "v05"}}, ""},
        // The padding after the ten entries reads as empty entries, which fit the page.
        {"count past the entries, within the page", object(300, body_of(ten)), {"key03", "key09"},
         {{"key03", "v03"}, {"key09", "v09"}}, ""},
        {"count past the page, key before the end", object(2000, body_of(ten)), {"key03"}, {{"key03", "v03"}}, ""},
        {"count past the page, key after the end", object(2000, body_of(ten)), {"key99"}, {},
         "truncated paged-index u16"},
        {"cut entry after the key", object(10, cut), {"key05"}, {{"key05", "v05"}}, ""},
        {"cut entry before the key", object(10, cut), {"key02", "key08"}, {}, "truncated paged-index page"},
    };
    for (const auto& c : cases) {
        ProbedBytesSource src(c.object);
        auto got = paged_index::lookup(std::nullopt, src, c.keys, 0, PagedIndexKind::Unique);
        EXPECT_EQ(message_of(got), c.error.empty() ? "" : invariant(c.error)) << c.name;
        if (got.ok()) {
            EXPECT_EQ(got->values, c.found) << c.name;
        }
    }
}

TEST(PagedLookupTest, ValueCapCutsWithoutVerifying) {
    std::map<std::string, std::string> m{{"a", ""}, {"b", std::string(16, 'b')}, {"c", std::string(48, 'c')}};
    std::string obj = build(PagedIndexKind::Equality, m, false);
    // Damage the stored value of "c" past byte 32: a cut read never sees it.
    obj[obj.size() - 1] ^= 1;
    ProbedBytesSource src(obj);
    auto cut = paged_index::lookup(uint64_t{32}, src, {"a", "b", "c"}, 0, PagedIndexKind::Equality);
    ASSERT_TRUE(cut.ok()) << cut.error().message();
    EXPECT_EQ(cut->values.at("a"), "");
    EXPECT_EQ(cut->values.at("b"), m["b"]);
    EXPECT_EQ(cut->values.at("c"), std::string(32, 'c'));
    EXPECT_TRUE(cut->report.value_cap_hit);
    EXPECT_EQ(cut->report.value_bytes, 64u);
    auto whole = paged_index::lookup(std::nullopt, src, {"c"}, 0, PagedIndexKind::Equality);
    EXPECT_EQ(message_of(whole), invariant("paged-index external-value checksum mismatch"));

    auto zero = paged_index::lookup(uint64_t{0}, src, {"a", "b"}, 0, PagedIndexKind::Equality);
    ASSERT_TRUE(zero.ok());
    EXPECT_EQ(zero->values.at("b"), "");
    EXPECT_TRUE(zero->report.value_cap_hit);
}

TEST(PagedLookupTest, FaultsEndInTheirOwnErrors) {
    std::string eq = build(PagedIndexKind::Equality, equality_entries(400, 1), false);
    std::string uq = build(PagedIndexKind::Unique, {{"k", node_key(1)}}, false);
    const PagedIndexHeader h = *PagedIndexHeader::decode(eq, PagedIndexKind::Equality);

    std::string v1 = uq;
    v1[7] = '1';
    set_u32(v1, 44, 0);
    std::string short_obj = eq.substr(0, 64 + kPageSize * h.root_page + 100);
    std::string bad_type = eq;
    bad_type[64 + kPageSize * h.root_page] = 7;
    reseal_page(bad_type, h.root_page);
    std::string empty_internal = eq;
    set_u32(empty_internal, 64 + kPageSize * h.root_page + 4, 0);
    reseal_page(empty_internal, h.root_page);
    // The root names itself as its only child: a forged cycle must end, not loop.
    std::string cycle = eq;
    {
        std::string body = std::string("\x03\x00", 2) + "zzz";
        std::string page = *paged_index::build_page(true, 1, 1, paged_index::kNoPage, body + "\0\0\0\0");
        set_u32(page, 16 + 5, h.root_page);
        set_u32(page, 12, paged_index::page_crc(page, true));
        cycle.replace(64 + kPageSize * h.root_page, kPageSize, page);
    }

    struct Case {
        const char* name;
        std::string obj;
        PagedIndexKind kind;
        bool drop_last;
        std::string message;
    } cases[] = {
        {"v1", v1, PagedIndexKind::Unique, false,
         "paged-index V1 has no complete integrity envelope; use the authoritative fallback"},
        {"unique as equality", uq, PagedIndexKind::Equality, false,
         "paged-index kind mismatch: expected Equality, got Unique"},
        {"page type", bad_type, PagedIndexKind::Equality, false, "invalid paged-index page kind 7"},
        {"empty internal", empty_internal, PagedIndexKind::Equality, false, "empty paged-index internal page"},
        {"cycle", cycle, PagedIndexKind::Equality, false, "paged-index descent is deeper than the tree can be"},
        {"missing page buffer", eq, PagedIndexKind::Equality, true, "short paged-index page " + std::to_string(h.root_page)},
    };
    for (const auto& c : cases) {
        ProbedBytesSource src(c.obj);
        src.drop_last = c.drop_last;
        auto got = paged_index::lookup(std::nullopt, src, {"key1001"}, 0, c.kind);
        EXPECT_EQ(message_of(got), invariant(c.message)) << c.name;
    }
    // A range cache refusing a read past the object passes its error through.
    auto trimmed = pinned_source(short_obj);
    EXPECT_FALSE(paged_index::lookup(std::nullopt, trimmed, {"key1001"}, 0, PagedIndexKind::Equality).ok());

    // 4097 bytes are as wrong as 4095.
    class LongPages : public ProbedBytesSource {
    public:
        using ProbedBytesSource::ProbedBytesSource;
        StorageResult<void> read_ranges(std::span<const ByteRange> r, std::span<SharedBytes> out) const override {
            KORVEL_TRY(ProbedBytesSource::read_ranges(r, out));
            for (auto& b : out) b = SharedBytes(std::string(b.view()) + "x");
            return {};
        }
    } long_pages(eq);
    EXPECT_EQ(message_of(paged_index::lookup(std::nullopt, long_pages, {"key1001"}, 0, PagedIndexKind::Equality)),
              invariant("short paged-index page " + std::to_string(h.root_page)));
    // A value cut short is refused, also where a capped read checks no checksum.
    class ShortValues : public ProbedBytesSource {
    public:
        using ProbedBytesSource::ProbedBytesSource;
        StorageResult<void> read_ranges(std::span<const ByteRange> r, std::span<SharedBytes> out) const override {
            KORVEL_TRY(ProbedBytesSource::read_ranges(r, out));
            for (auto& b : out)
                if (b.size() != kPageSize) b = b.slice(0, b.size() - 1);
            return {};
        }
    } short_values(eq);
    EXPECT_EQ(message_of(paged_index::lookup(uint64_t{8}, short_values, {"key1001"}, 0, PagedIndexKind::Equality)),
              invariant("paged range source returned 7 bytes for a value of 8"));

    {
        query_deadline::Scope past(query_deadline::Clock::now() - std::chrono::seconds(1));
        ProbedBytesSource src(eq);
        auto got = paged_index::lookup(std::nullopt, src, {"key1001"}, 0, PagedIndexKind::Equality);
        ASSERT_FALSE(got.ok());
        EXPECT_TRUE(got.error().is<storage_error::Timeout>());
        EXPECT_EQ(src.calls, 0);
    }
}

TEST(IndexProbesTest, EqualityAndUniqueProbesTurnValuesIntoNodeIds) {
    std::map<std::string, std::string> eqm{{"e", ""}, {"i:0001", node_key(1) + node_key(2)}, {"s", node_key(3)}};
    auto eq = pinned_source(build(PagedIndexKind::Equality, eqm, true));
    auto all = EqualityIndex::lookup_entry(eq, {"i:0001", "e", "missing"});
    ASSERT_TRUE(all.ok());
    ASSERT_EQ(all->postings.size(), 2u);
    EXPECT_TRUE(all->postings.at("e").empty());
    EXPECT_EQ(all->postings.at("i:0001"), (std::vector<NodeId>{*NodeId::from_bytes(node_key(1)),
                                                               *NodeId::from_bytes(node_key(2))}));
    auto one = EqualityIndex::lookup(uint64_t{1}, eq, {"i:0001", "s"});
    ASSERT_TRUE(one.ok());
    EXPECT_EQ(one->postings.at("i:0001").size(), 1u);
    EXPECT_TRUE(one->report.value_cap_hit);
    auto huge = EqualityIndex::lookup(uint64_t{1} << 60, eq, {"i:0001"});
    ASSERT_TRUE(huge.ok());
    EXPECT_FALSE(huge->report.value_cap_hit);
    auto zero = EqualityIndex::lookup(uint64_t{0}, eq, {"i:0001", "e"});
    ASSERT_TRUE(zero.ok());
    EXPECT_TRUE(zero->postings.at("i:0001").empty());
    EXPECT_TRUE(zero->report.value_cap_hit);

    auto uq = pinned_source(build(PagedIndexKind::Unique, {{"a", node_key(9)}, {"b", node_key(8)}}, false));
    auto owners = UniqueIndex::lookup(uq, {"b", "c"});
    ASSERT_TRUE(owners.ok());
    ASSERT_EQ(owners->owners.size(), 1u);
    EXPECT_EQ(owners->owners.at("b"), *NodeId::from_bytes(node_key(8)));

    struct Case {
        const char* name;
        PagedIndexKind kind;
        std::map<std::string, std::string> entries;
        std::string message;
    } cases[] = {
        {"24-byte posting", PagedIndexKind::Equality, {{"k", std::string(24, 'x')}},
         "equality paged-index posting is not NodeId-aligned"},
        {"equality key", PagedIndexKind::Equality, {{"k\xff", node_key(1)}},
         "equality index key utf8: invalid utf-8 sequence of 1 bytes from index 1"},
        {"32-byte unique", PagedIndexKind::Unique, {{"k", std::string(32, 'x')}}, "unique paged-index value is not 16 bytes"},
        {"value before key", PagedIndexKind::Unique, {{"k\xff", "x"}}, "unique paged-index value is not 16 bytes"},
        {"unique key", PagedIndexKind::Unique, {{"k\xc3", node_key(1)}},
         "unique index key utf8: incomplete utf-8 byte sequence from index 1"},
    };
    for (const auto& c : cases) {
        auto src = pinned_source(build(c.kind, c.entries, false));
        std::vector<std::string> keys{c.entries.begin()->first};
        auto got = c.kind == PagedIndexKind::Unique ? message_of(UniqueIndex::lookup(src, keys))
                                                    : message_of(EqualityIndex::lookup_entry(src, keys));
        EXPECT_EQ(got, invariant(c.message)) << c.name;
    }
}

}  // namespace
}  // namespace korvel
