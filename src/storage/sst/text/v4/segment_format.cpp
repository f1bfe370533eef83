/*
 * Turns the segment's records into bytes and reads term directory entries back. Each record's
 * fields are listed in one order and run twice, first through a size pass that enforces a byte
 * limit, then through a write pass into a string reserved at that size. Records, the footer and
 * the content digest's input all take this path, so measured and written bytes follow the same
 * field order. The rest checks base statistics and gives varint faults this format's messages. No
 * state is kept between calls.
 */
#include "storage/sst/text/v4/segment_format.h"
#include "storage/sst/text/v4/errors.h"

#include "core/hash.h"
#include "storage/sst/search_delta/filter_posting.h"
#include "storage/sst/search_delta/search_delta_constants.h"

namespace korvel::text_v4 {

using search_delta::footer_codec::SizePass;
using search_delta::footer_codec::WritePass;

// Acts as the larger of budget / 8 and 4096. Integer division already gives 4096 for 32,768 to
// 32,775, so the switch leaves no gap: 32,775 yields 4096 and 32,776 yields 4097.
uint64_t per_record_budget(uint64_t build_budget) {
    return build_budget > 32775 ? build_budget / 8 : 4096;
}

namespace codec {
namespace {

// The field order here is the wire order, and both passes share it through the template. Four u64
// make a region reference 32 bytes.
template <class Sink>
void walk(Sink& s, const TextV4RegionRef& v) {
    s.u64(v.offset);
    s.u64(v.length);
    s.u64(v.count);
    s.u64(v.digest);
}

// The fields before the block reference take 8 + 8 + 4 + 4 + 4 = 28 bytes, half of the 56-byte
// record.
template <class Sink>
void walk(Sink& s, const TextV4PostingBlockMeta& v) {
    s.u64(v.first_ordinal);
    s.u64(v.last_ordinal);
    s.u32(v.posting_count);
    s.u32(v.max_tf);
    s.u32(v.min_len);
    search_delta::footer_codec::encode(s, v.block);
}

// Must stay below the posting block overload: argument-dependent lookup does not search this
// unnamed namespace, so the call in the loop finds only overloads declared earlier.
template <class Sink>
void walk(Sink& s, const TextV4TermDirectoryEntry& v) {
    s.bytes(v.term);
    s.i64(v.df);
    s.u64(v.live_df);
    s.count(v.blocks.size());
    for (const auto& b : v.blocks) walk(s, b);
}

}  // namespace

void encode(SizePass& s, const TextV4RegionRef& v) { walk(s, v); }
void encode(WritePass& w, const TextV4RegionRef& v) { walk(w, v); }
void encode(SizePass& s, const TextV4PostingBlockMeta& v) { walk(s, v); }
void encode(WritePass& w, const TextV4PostingBlockMeta& v) { walk(w, v); }
void encode(SizePass& s, const TextV4TermDirectoryEntry& v) { walk(s, v); }
void encode(WritePass& w, const TextV4TermDirectoryEntry& v) { walk(w, v); }
// The count is written even for an empty list, so an empty dictionary block still encodes to 8
// bytes. The write overload repeats this body by hand, and the two must change together or the
// measured size no longer matches the output.
void encode(SizePass& s, const std::vector<TextV4TermDirectoryEntry>& v) {
    s.count(v.size());
    for (const auto& e : v) walk(s, e);
}
void encode(WritePass& w, const std::vector<TextV4TermDirectoryEntry>& v) {
    w.count(v.size());
    for (const auto& e : v) walk(w, e);
}

}  // namespace codec

namespace {

StorageError encode_failed(std::string_view label, std::string_view why) {
    return StorageError::invariant(std::string(label) + " encode failed: " + std::string(why));
}
StorageError wire_limit(std::string_view label) {
    return StorageError::invariant(std::string(label) + " exceeds its wire limit");
}

// Runs `fields` over a size pass under `limit`, then a write pass into an exact buffer.
template <class F>
StorageResult<std::string> two_pass(uint64_t limit, std::string_view label, F&& fields) {
    // The callback runs once per pass, so it must emit the same fields both times and change
    // nothing it reads. An oversized record fails here, before any output is allocated.
    SizePass size(limit);
    fields(size);
    auto total = size.total();
    if (!total) return err(encode_failed(label, total.error().message));
    std::string out;
    out.reserve(*total);
    WritePass write(out);
    fields(write);
    // Refuses an encoding of zero bytes as well as one past the limit.
    if (out.empty() || out.size() > limit) return err(wire_limit(label));
    return out;
}

// Region references need the qualified codec::encode, because the using declaration brings in only
// the shared records' overloads. Reordering these calls changes the footer's wire form.
template <class Sink>
void footer_fields(Sink& s, const TextV4Footer& f) {
    using search_delta::footer_codec::encode;
    s.u16(f.version);
    encode(s, f.binding);
    s.i64(f.base_doc_count);
    s.i64(f.base_total_len);
    codec::encode(s, f.document_table);
    codec::encode(s, f.postings);
    encode(s, f.sparse_dictionary);
    encode(s, f.filter_directory);
}

}  // namespace

template <class T>
StorageResult<std::string> encode_record(const T& record, uint64_t limit, std::string_view label) {
    // Both encode overload sets are made visible, so one body serves this format's records and the
    // shared ones.
    return two_pass(limit, label, [&](auto& s) {
        using search_delta::footer_codec::encode;
        using codec::encode;
        encode(s, record);
    });
}
// The template's body is visible only in this source file, so a further record type needs its own
// instantiation here or its callers fail to link.
template StorageResult<std::string> encode_record(const TextV4TermDirectoryEntry&, uint64_t, std::string_view);
template StorageResult<std::string> encode_record(const TextV4PostingBlockMeta&, uint64_t, std::string_view);
template StorageResult<std::string> encode_record(const std::vector<TextV4TermDirectoryEntry>&, uint64_t,
                                                  std::string_view);

// Reads fields in exactly the order the entry's walk writes them, so a change to one needs the
// same change in the other. Ordinal order, counts and offsets are not compared here; this only
// parses.
CodecResult<TextV4TermDirectoryEntry> decode_term_entry(search_delta::footer_codec::FooterReader& r) {
    TextV4TermDirectoryEntry e;
    e.term = KORVEL_TRY(r.string());
    e.df = KORVEL_TRY(r.i64());
    e.live_df = KORVEL_TRY(r.u64());
    e.blocks = KORVEL_TRY(r.list<TextV4PostingBlockMeta>([](search_delta::footer_codec::FooterReader& in)
                                                              -> CodecResult<TextV4PostingBlockMeta> {
        TextV4PostingBlockMeta m;
        m.first_ordinal = KORVEL_TRY(in.u64());
        m.last_ordinal = KORVEL_TRY(in.u64());
        m.posting_count = KORVEL_TRY(in.u32());
        m.max_tf = KORVEL_TRY(in.u32());
        m.min_len = KORVEL_TRY(in.u32());
        m.block = KORVEL_TRY(search_delta::footer_codec::decode_block_ref(in));
        return m;
    }));
    return e;
}

// Runs the size pass alone, without building the bytes, and passes on the codec's own error where
// encode_footer would wrap it with a label.
korvel::CodecResult<uint64_t> footer_serialized_size(const TextV4Footer& footer) {
    SizePass size(kMaxFooter);
    footer_fields(size, footer);
    return size.total();
}

StorageResult<std::string> encode_footer(const TextV4Footer& footer) {
    return two_pass(kMaxFooter, "text v4 footer", [&](auto& s) { footer_fields(s, footer); });
}

StorageResult<uint64_t> content_digest(const search_delta::SearchVersionTableRef& table, int64_t base_doc_count,
                                       int64_t base_total_len, const TextV4RegionRef& document_table,
                                       const TextV4RegionRef& postings,
                                       const std::vector<TextV4DictionaryBlockRef>& sparse_dictionary,
                                       const std::vector<FilterPropertyRef>& filter_directory) {
    std::string bytes = KORVEL_TRY(two_pass(kMaxFooter, "text v4 content digest", [&](auto& s) {
        using search_delta::footer_codec::encode;
        // The label and tag come first, so the hashed bytes differ from a plain run of the same
        // fields. The footer's version is not hashed.
        s.bytes(search_delta::kTextV4ContentDigestLabel);
        s.u16(search_delta::kTextV4ContentDigestTag);
        encode(s, table);
        s.i64(base_doc_count);
        s.i64(base_total_len);
        codec::encode(s, document_table);
        codec::encode(s, postings);
        encode(s, sparse_dictionary);
        encode(s, filter_directory);
    }));
    return nonzero_digest(xxh3_64(bytes));
}

StorageResult<void> check_base_statistics(bool delta, int64_t base_doc_count, int64_t base_total_len) {
    // A delta holds signed changes, so a count of -3 passes there but fails in a base segment;
    // zero passes in both.
    if (delta) return {};
    if (base_doc_count < 0) {
        return err(StorageError::invariant("text v4 base document count is negative or exceeds u64"));
    }
    if (base_total_len < 0) {
        return err(StorageError::invariant("text v4 base total length is negative or exceeds u64"));
    }
    return {};
}

StorageResult<uint64_t> decode_sparse_varint(std::string_view bytes, size_t& pos) {
    auto v = search_delta::decode_varint(bytes, pos);
    if (v) return *v;
    switch (v.error()) {
        case search_delta::VarintFault::Truncated: return err(invariant("text v4 sparse varint is truncated"));
        case search_delta::VarintFault::TooLong: return err(invariant("text v4 sparse varint is too long"));
        case search_delta::VarintFault::Overflows: return err(invariant("text v4 sparse varint overflows"));
        // Leaves the switch for the shared return below, so the function returns on every path.
        case search_delta::VarintFault::NotCanonical: break;
    }
    return err(invariant("text v4 sparse varint is not canonical"));
}

}  // namespace korvel::text_v4
