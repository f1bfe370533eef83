/*
 * Turns a Footer into bytes and back, and reduces a segment's content to one hash. Encoding walks
 * the fields twice, once into a pass that counts bytes and once into a pass that appends them, so
 * the size limit is enforced before the output is allocated. The content digest sends its own
 * image through the same two passes and hashes the result. Decoding reads the fields in the order
 * the footer walk writes them, so a change to one side needs the matching change on the other.
 */
#include "storage/sst/vector/v6/v6_footer.h"

#include "storage/sst/search_delta/footer_codec.h"
#include "storage/sst/search_delta/search_delta_constants.h"
#include "storage/sst/search_delta/version_table_format.h"

namespace korvel::vector::v6 {

namespace codec = search_delta::footer_codec;

namespace {

template <class Sink>
void walk(Sink& s, const Footer& f) {
    s.u16(f.version);
    s.u32(f.row_encoding);
    codec::encode(s, f.binding);
    s.u32(f.dimension);
    s.u32(static_cast<uint32_t>(f.metric));
    s.i64(f.live_count_delta);
    codec::encode(s, f.pages);
    codec::encode(s, f.filters);
}

// Holds references to the arguments of content_digest, so an image must not outlive that call.
// Unlike the footer it carries the version table reference alone, not the whole binding.
struct DigestImage {
    const SearchVersionTableRef& table;
    uint32_t dimension;
    Metric metric;
    int64_t live_count_delta;
    const std::vector<VectorPageRef>& pages;
    const std::vector<FilterPropertyRef>& filters;
};

template <class Sink>
void walk(Sink& s, const DigestImage& d) {
    s.bytes(search_delta::kVectorV6ContentDigestLabel);
    // This number and the row encoding are constants here, while the footer walk takes its version
    // and encoding from the record. Changing Footer::version alone therefore leaves the digest as
    // it was.
    s.u16(6);
    s.u32(kRowEncodingExact);
    codec::encode(s, d.table);
    s.u32(d.dimension);
    s.u32(static_cast<uint32_t>(d.metric));
    s.i64(d.live_count_delta);
    codec::encode(s, d.pages);
    codec::encode(s, d.filters);
}

// Both passes over one record under the 128 MiB wire limit, failures named for `subject`.
template <class T>
StorageResult<std::string> encode_bounded(const T& record, std::string_view subject) {
    // T is resolved by overload: a Footer and a DigestImage each pick their own walk, and both
    // passes must visit the same fields for the reserved size to fit.
    codec::SizePass size(kMaxFooterBytes);
    walk(size, record);
    auto total = size.total();
    if (!total.ok())
        return err(StorageError::invariant(std::string(subject) + " encode failed: " + total.error().message));
    if (*total == 0 || *total > kMaxFooterBytes)
        return err(StorageError::invariant(std::string(subject) + " exceeds its wire limit"));
    std::string out;
    out.reserve(static_cast<size_t>(*total));
    codec::WritePass write(out);
    walk(write, record);
    return out;
}

}  // namespace

StorageResult<std::string> encode_footer(const Footer& footer) { return encode_bounded(footer, "vector v6 footer"); }

CodecResult<std::vector<VectorPageRef>> decode_page_refs(codec::FooterReader& r) {
    const uint64_t n = KORVEL_TRY(r.u64());
    std::vector<VectorPageRef> out;
    // The stored count only sizes the reservation, up to the cap: a count of 1000000 reserves
    // 10922 entries, and the vector grows past that only as references really decode. A failed
    // read leaves the loop at once.
    out.reserve(static_cast<size_t>(std::min(n, kPageRefReserve)));
    for (uint64_t i = 0; i < n; ++i) {
        VectorPageRef p;
        p.first_ordinal = KORVEL_TRY(r.u64());
        p.rows = KORVEL_TRY(r.u32());
        p.first_node_id = KORVEL_TRY(r.node_id());
        p.last_node_id = KORVEL_TRY(r.node_id());
        p.min_lsn = KORVEL_TRY(r.u64());
        p.max_lsn = KORVEL_TRY(r.u64());
        p.block = KORVEL_TRY(codec::decode_block_ref(r));
        out.push_back(p);
    }
    return out;
}

namespace {

CodecResult<Footer> decode_fields(std::string_view bytes) {
    codec::FooterReader r(bytes);
    Footer f;
    f.version = KORVEL_TRY(r.u16());
    f.row_encoding = KORVEL_TRY(r.variant(1));
    f.binding = KORVEL_TRY(codec::decode_wire_binding(r));
    f.dimension = KORVEL_TRY(r.u32());
    f.metric = static_cast<Metric>(KORVEL_TRY(r.variant(3)));
    f.live_count_delta = KORVEL_TRY(r.i64());
    f.pages = KORVEL_TRY(decode_page_refs(r));
    f.filters = KORVEL_TRY(codec::decode_filter_directory(r));
    KORVEL_TRY(r.finish());
    return f;
}

}  // namespace

StorageResult<Footer> decode_footer(std::string_view bytes) {
    auto f = decode_fields(bytes);
    // Codec errors become storage errors here, which lets decode_fields pass them up unchanged.
    if (!f.ok()) return err(StorageError::invariant("vector v6 footer decode failed: " + f.error().message));
    return std::move(*f);
}

StorageResult<uint64_t> content_digest(const SearchVersionTableRef& table, uint32_t dimension, Metric metric,
                                       int64_t live_count_delta, const std::vector<VectorPageRef>& pages,
                                       const std::vector<FilterPropertyRef>& filters) {
    const DigestImage image{table, dimension, metric, live_count_delta, pages, filters};
    const std::string bytes = KORVEL_TRY(encode_bounded(image, "vector v6 content digest"));
    return search_delta::xxh3_nonzero(bytes);
}

}  // namespace korvel::vector::v6
