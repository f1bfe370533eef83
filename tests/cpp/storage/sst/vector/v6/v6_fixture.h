// Builds vector delta segments from mutation streams and reads them back through the checked
// decoders, for the v6 tests.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "storage/sst/vector/v6/v6_builder.h"
#include "storage/sst/vector/v6/v6_decode.h"
#include "storage/sst/vector/v6/v6_footer.h"
#include "storage/sst/search_delta/search_delta_constants.h"
#include "storage/sst/search_delta/version_table.h"
#include "storage/store/byte_source.h"

namespace korvel::vector::v6::testing {

using v6_external::VectorV6BuildContext;
using v6_external::VectorV6BuildLimits;
using v6_external::VectorV6ExternalBuilder;
using v6_external::VectorV6Mutation;
using v6_external::VectorV6Payload;

// Supplies the v6 tests with matching index metadata, real segments and a full read-back. The
// state, descriptor, context and limits helpers give the builder its inputs; build pushes a list
// of steps through it and returns the file's bytes with the manifest entry. decode_all takes those
// bytes the other way, opening the segment and then decoding pages, postings and the version
// table. Both directions use vector_state(), so the lineage recorded at build time agrees when the
// segment is opened.
inline NodeId node(uint64_t n) {
    NodeId id;
    // Writes n big-endian into the last eight bytes, so comparing ids byte by byte follows the
    // order of n: node(255) ends in 00 ff and node(256) in 01 00.
    for (int i = 0; i < 8; ++i) id.bytes[15 - i] = static_cast<uint8_t>(n >> (8 * i));
    id.bytes[0] = 0x01;
    return id;
}

inline SearchLsmState vector_state() {
    SearchLsmState s;
    // Must stay equal to the name in descriptor().
    s.index_name = "emb_idx";
    s.kind = SearchIndexKind::Vector;
    s.catalog_signature = "sig-1";
    s.generation_id[0] = 7;
    s.generation_id[15] = 9;
    return s;
}

inline VectorIndexDescriptor descriptor(uint32_t dim, Metric metric = Metric::Cosine) {
    VectorIndexDescriptor d;
    d.name = "emb_idx";
    d.label = "Doc";
    d.property = "emb";
    d.dim = dim;
    d.metric = metric;
    d.r = 16;
    d.l_build = 32;
    d.alpha = 1.2f;
    return d;
}

inline VectorV6BuildContext context(std::vector<std::string> properties = {}) {
    VectorV6BuildContext c;
    c.event_ranges = {{0, 10}, {12, 20}};
    // The names have to be those the footer's filters end up with, since the open compares the two
    // lists.
    c.complete_filter_properties = std::move(properties);
    c.sst_id[0] = 0xab;
    c.sst_id[15] = 0xcd;
    return c;
}

inline VectorV6BuildLimits limits(uint64_t budget = 67108864) {
    VectorV6BuildLimits l;
    l.memory_budget_bytes = budget;
    return l;
}

// One mutation of a stream: a payload, or a suppression (none).
struct Step {
    NodeId id;
    uint64_t lsn = 1;
    std::optional<VectorV6Payload> payload;
};

inline VectorV6Mutation mutation_of(const Step& s) {
    // A step without a payload keeps this fixed fingerprint; otherwise it is replaced by one
    // computed from the payload.
    VectorV6Mutation m{s.id, s.lsn, search_delta::kCanonicalSuppressionFingerprint};
    if (s.payload) m.fingerprint = v6_external::payload_fingerprint(*s.payload).value();
    return m;
}

// A finished object's bytes and its manifest entry.
struct Built {
    std::string bytes;
    SearchSegmentRef segment;
    v6_external::VectorV6BuildStats stats;
};

inline std::string read_all(int fd) {
    std::string out;
    char buf[65536];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // A read error ends the loop just as the end of the file does. The caller sees a shortened
        // string, which build exposes by comparing its size with the length the builder reported.
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

inline StorageResult<std::optional<Built>> build(const std::vector<Step>& steps, const VectorIndexDescriptor& d,
                                                 VectorV6BuildContext c, VectorV6BuildLimits l,
                                                 std::optional<int64_t> delta = std::nullopt) {
    auto b = KORVEL_TRY(VectorV6ExternalBuilder::create(vector_state(), d, std::move(c), l, delta));
    // Steps are pushed in the order given. A null payload pointer marks a suppression and goes
    // with the fingerprint chosen in mutation_of.
    for (const Step& s : steps) KORVEL_TRY(b.push(mutation_of(s), s.payload ? &*s.payload : nullptr));
    auto finished = KORVEL_TRY(std::move(b).finish());
    // An empty optional means that the builder succeeded but produced no segment, which is
    // different from an error.
    if (!finished) return std::optional<Built>();
    Built out;
    out.bytes = read_all(finished->segment.file.get());
    EXPECT_EQ(out.bytes.size(), finished->segment.length);
    out.segment = finished->segment.segment;
    out.stats = finished->stats;
    return std::optional<Built>(std::move(out));
}

// Everything a reader can decode from an object.
struct Decoded {
    Footer footer;
    std::vector<DecodedPage> pages;
    // property -> value -> rows
    std::map<std::string, std::vector<std::pair<search_delta::FilterValue, std::vector<uint64_t>>>> postings;
    std::vector<search_delta::SearchVersionRecord> versions;
};

inline StorageResult<Decoded> decode_all(const std::string& bytes, const SearchSegmentRef& segment,
                                         const VectorIndexDescriptor& d) {
    auto source = std::make_shared<BytesSource>(SharedBytes(bytes));
    auto opened = KORVEL_TRY(open_segment(*source, vector_state(), segment, d));
    Decoded out;
    out.footer = opened.footer;
    for (const auto& p : opened.footer.pages) {
        // Directory offsets are used only after open_segment has accepted them, that is, with
        // blocks that follow one another without gaps and end at the footer.
        const std::string_view stored = std::string_view(bytes).substr(p.block.offset, p.block.stored_len);
        const std::string raw = KORVEL_TRY(block_fetch_and_decode(stored, p.block, kPageLabel));
        out.pages.push_back(KORVEL_TRY(decode_page(raw, p, opened.footer.dimension)));
    }
    const uint64_t rows = segment.live_payload_count;
    for (const auto& f : opened.footer.filters) {
        auto& list = out.postings[f.property];
        for (const auto& v : f.values) {
            const std::string_view stored = std::string_view(bytes).substr(v.block.offset, v.block.stored_len);
            const std::string raw = KORVEL_TRY(block_fetch_and_decode(stored, v.block, kPostingLabel));
            const auto set = KORVEL_TRY(decode_filter_posting(raw, v.cardinality,
                                                              v.posting == search_delta::FilterPostingKind::Dense, rows));
            std::vector<uint64_t> ords;
            // Asking for each ordinal turns sparse and dense postings into the same ascending
            // list. In the sample, ordinals number the live nodes 0, 1, 3, 4, 5, so "even" gives 0
            // and 3, and "odd" gives 1, 2 and 4.
            for (uint64_t i = 0; i < rows; ++i)
                if (set.contains(i)) ords.push_back(i);
            list.emplace_back(v.value, std::move(ords));
        }
    }
    auto table = KORVEL_TRY(search_delta::SearchVersionTable::open(source, opened.footer.binding.version_table));
    // The footer's checksum does not cover the table's bytes, so damage there has to surface in
    // the table's own checks.
    KORVEL_TRY(table.scrub());
    for (uint64_t p = 0; p < table.directory().size(); ++p) {
        auto records = KORVEL_TRY(table.read_page(p));
        out.versions.insert(out.versions.end(), records.begin(), records.end());
    }
    return out;
}

// Declared ahead of its definition because sample_segment calls it.
inline search_delta::NativeFilterMap filters(
    std::initializer_list<std::pair<const std::string, search_delta::FilterValue>> entries);

// A small valid object: 5 rows of dimension `dim` in pages of 2 (3 pages), a suppression of
// node 2 at LSN 9, live node i at LSN 10 + i; filters "a" (Str "even"/"odd", sparse and dense
// postings) and "b" (Bool true).
inline Built sample_segment(uint32_t dim = 3) {
    auto l = limits();
    // Splits the 5 live rows into pages of 2, 2 and 1, which gives the tests a page boundary and a
    // partly filled last page.
    l.max_rows_per_page = 2;
    std::vector<Step> steps;
    for (uint64_t i = 0; i < 6; ++i) {
        if (i == 2) {
            steps.push_back({node(i), 9, std::nullopt});
            continue;
        }
        VectorV6Payload p;
        // Component j of node i is i + j / 2, so node 3 with three dimensions gets 3, 3.5 and 4.
        for (uint32_t j = 0; j < dim; ++j) p.vector.push_back(static_cast<float>(i) + 0.5f * static_cast<float>(j));
        p.filters = filters({{"a", search_delta::FilterValue::of_str(i % 2 ? "odd" : "even")},
                             {"b", search_delta::FilterValue::of_bool(true)}});
        steps.push_back({node(i), 10 + i, std::move(p)});
    }
    // The first value() unwraps the result, the second the optional segment.
    return build(steps, descriptor(dim), context({"a", "b"}), l).value().value();
}

inline search_delta::NativeFilterMap filters(
    std::initializer_list<std::pair<const std::string, search_delta::FilterValue>> entries) {
    search_delta::NativeFilterMap m;
    m.entries = decltype(m.entries)(entries);
    return m;
}

}  // namespace korvel::vector::v6::testing
