/*
 * Builds one edge table from rows sorted by key and partner, with its Bloom filter, statistics
 * and, unless inverse, a sidecar of point records. push_row sends each row's parts to their
 * sections and gathers the current key's partners, which close_key encodes when the key changes or
 * the table ends. finish() completes the sections in object order, then adds binding, checksum
 * directory, footer and header. If EdgeLayoutCounter has counted the rows beforehand, sections go
 * straight to their final place in the body file; otherwise they stream to temporary files that
 * finish() copies in. A nonzero offset_width_ marks the first case.
 */
#include "storage/sst/edges/edge_writer.h"

#include <sys/stat.h>
#include <xxhash.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/env.h"
#include "core/query_deadline.h"
#include "core/record_json.h"
#include "core/utf8.h"
#include "core/uuid.h"
#include "storage/spool/index_build_settings.h"
#include "storage/sst/edges/edge_encoding.h"
#include "storage/sst/edges/edge_point_record.h"
#include "storage/sst/edges/edge_row_limits.h"

namespace korvel {

namespace {

std::string u(uint64_t v) { return std::to_string(v); }
StorageError inv(std::string m) { return StorageError::invariant(m); }
// Clamps at UINT64_MAX instead of wrapping, so an overflowing size still fails the limit checks
// rather than looking small.
uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

uint64_t top64(const NodeId& id) { return le::load_n(reinterpret_cast<const char*>(id.bytes.data()), 8); }

std::string_view key_view(const NodeId& id) { return id.as_bytes(); }

edges::Key16 key16(const NodeId& id) { return id.bytes; }

constexpr size_t kBucketMemory = 65536;

StorageError off_layout() { return inv("edge SST rows disagree with the layout counted for them"); }

// The width of an offset into a partners section of `len` bytes.
unsigned offset_width(uint64_t len) { return len <= 16777215 ? 3 : len < (1ull << 32) ? 4 : len < (1ull << 40) ? 5 : 6; }

// Calls `each` with every `width`-byte record of the spool, in order, in runs of whole records.
template <class F>
StorageResult<void> for_each_records(EdgeSpool& spool, size_t width, F&& each) {
    // Holds the start of a record cut by a chunk border. With width 16, a 40-byte chunk yields a
    // run of 32 and carries 8; the next chunk's first 8 bytes complete that record, which is
    // passed on before the rest.
    std::string carry;
    KORVEL_TRY(spool.for_each_chunk([&](std::string_view chunk) -> StorageResult<void> {
        if (!carry.empty()) {
            size_t take = std::min(chunk.size(), width - carry.size());
            carry.append(chunk.substr(0, take));
            chunk.remove_prefix(take);
            if (carry.size() < width) return {};
            KORVEL_TRY(each(std::string_view(carry)));
            carry.clear();
        }
        size_t whole = chunk.size() - chunk.size() % width;
        if (whole > 0) KORVEL_TRY(each(chunk.substr(0, whole)));
        carry.assign(chunk.substr(whole));
        return {};
    }));
    // Bytes left over here mean the spool's length is not a multiple of `width`.
    if (!carry.empty()) return err(inv("edge spool holds a partial record"));
    return {};
}

}  // namespace

namespace edges {

// Adds up what the split encoding would cost while rows arrive, so the block size is known without
// encoding it. The cost is a varint of the step from the previous partner's first 8 bytes, plus 8
// bytes kept as they are. It must match the encoder in close_key, or the counted layout will not
// fit the section.
StorageResult<void> PartnerRun::add(const NodeId& partner) {
    const uint64_t t = top64(partner);
    const uint64_t step = varint_len(t - (degree == 0 ? 0 : prev_top)) + 8;
    if (split_cost > UINT64_MAX - step) return err(inv("edge partner split cost exceeds u64"));
    split_cost += step;
    prev_top = t;
    if (degree == UINT64_MAX) return err(inv("edge degree exceeds u64"));
    ++degree;
    return {};
}

// Size of a whole partner block: the degree varint, one tag byte and the bucket. Three dense
// partners with a one-byte degree take 1 + 1 + 48 = 50 bytes.
uint64_t PartnerRun::encoded_len(uint64_t split_max_degree) const {
    const uint64_t bucket = split(split_max_degree) ? split_cost : degree > UINT64_MAX / 16 ? UINT64_MAX : degree * 16;
    return sat_add(varint_len(degree) + 1, bucket);
}

void SectionSink::StateFree::operator()(XXH3_state_s* s) const { XXH3_freeState(s); }

SectionSink::SectionSink() = default;
SectionSink::SectionSink(SectionSink&&) noexcept = default;
SectionSink& SectionSink::operator=(SectionSink&&) noexcept = default;
SectionSink::~SectionSink() = default;

// Directs the sink to a region of a file it does not own, starting at `at` and at most `cap` bytes
// long. Call it before the first page is written, since write positions are counted from `at`. A
// cap of UINT64_MAX means the length is open.
void SectionSink::place(int fd, uint64_t at, uint64_t cap) {
    fd_ = fd;
    at_ = at;
    cap_ = cap;
}

// Writes the buffer as one page and sums it twice: into the running section hash and as a page
// hash of its own. Writes give an explicit position, so many sinks can share the body file without
// disturbing each other.
StorageResult<void> SectionSink::write_out() {
    if (buf_.empty()) return {};
    // A table's sections run to many megabytes, most of them laid down by the writer's finish
    // after its last row: a cancellation is seen every batch of pages.
    constexpr size_t kPagesPerCheck = 128;
    if (pages_.size() % kPagesPerCheck == kPagesPerCheck - 1) KORVEL_TRY(query_deadline::check());
    if (!whole_) {
        whole_.reset(XXH3_createState());
        if (!whole_) return err(inv("xxh3 state allocation failed"));
        XXH3_64bits_reset(whole_.get());
    }
    XXH3_64bits_update(whole_.get(), buf_.data(), buf_.size());
    pages_.push_back(XXH3_64bits(buf_.data(), buf_.size()));
    int fd = fd_;
    uint64_t at = at_ + written_;
    // A sink without a place creates its own temporary file with the first page, so an empty
    // section costs no file.
    if (!placed()) {
        if (!own_.valid()) {
            auto f = spool::create_spool_file(spool::spool_dir());
            if (!f) return err(StorageError(std::move(f).error()));
            own_ = std::move(*f);
        }
        fd = own_.get();
        at = written_;
    }
    if (int e = fs::pwrite_all(fd, at, buf_)) return err(StorageError(IoError::from_errno(e, "cannot write edge section")));
    written_ += buf_.size();
    buf_.clear();
    return {};
}

StorageResult<void> SectionSink::append(std::string_view bytes) {
    // Compares with the room left, which cannot underflow or wrap as a sum of lengths could.
    // Overrunning a counted section would write over the next one.
    if (bytes.size() > cap_ - std::min(cap_, len_)) return err(off_layout());
    len_ += bytes.size();
    // Fast path for small appends that leave the page unfilled. One that would fill it exactly
    // goes to the loop below, which writes the page out.
    if (buf_.size() + bytes.size() < kWriterPageSize && buf_.capacity() >= kWriterPageSize) {
        buf_.append(bytes);
        return {};
    }
    while (!bytes.empty()) {
        // Pages are written out whole, so each write's bytes are one page to sum.
        if (buf_.capacity() < kWriterPageSize) buf_.reserve(kWriterPageSize);
        // If 10 bytes are missing from the page, an append of 25 gives it 10, writes it and keeps
        // 15 for the next.
        const size_t take = std::min<size_t>(bytes.size(), kWriterPageSize - buf_.size());
        buf_.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        if (buf_.size() == kWriterPageSize) KORVEL_TRY(write_out());
    }
    return {};
}

// Writes the last, possibly short page and fixes the digest. Call it after the last append and
// before the digest, page sums or copy_to() are used.
StorageResult<void> SectionSink::finish() {
    KORVEL_TRY(write_out());
    // A section placed with a counted size must be filled exactly, since a shortfall would leave a
    // gap before the next one.
    if (placed() && cap_ != UINT64_MAX && len_ != cap_) return err(off_layout());
    // The checksum directory stores each page count in 4 bytes.
    if (pages_.size() > UINT32_MAX) return err(inv("edge section page count exceeds u32"));
    // No hash state exists if nothing was written, so an empty section gets the XXH3 of zero
    // bytes.
    digest_ = whole_ ? XXH3_64bits_digest(whole_.get()) : XXH3_64bits(nullptr, 0);
    buf_ = std::string();
    return {};
}

// For a sink that kept its own file, after finish(). An empty one has no file to copy from, hence
// the early return.
StorageResult<void> SectionSink::copy_to(int fd, uint64_t at) const {
    if (len_ == 0) return {};
    if (int e = fs::copy_range(own_.get(), 0, fd, at, len_))
        return err(StorageError(IoError::from_errno(e, "cannot copy edge section")));
    return {};
}

// Returns 0, meaning no limit, when the variable is unset, is not valid UTF-8 or is not an exact
// unsigned number.
uint64_t edge_point_limit(const char* var) {
    const auto raw = env::get(var);
    if (!raw || !utf8::is_valid(*raw)) return 0;
    auto v = env::parse_exact_u64(*raw);
    return v ? *v : 0;
}
}  // namespace edges

EdgeSstWriter::EdgeSstWriter(EdgeSstWriterConfig config)
    : cfg_(std::move(config)), bloom_(BloomFilter::with_capacity(cfg_.expected_keys, cfg_.bloom_bits_per_key)) {
    split_max_degree_ = cfg_.split_max_degree.value_or(kDefaultSplitMaxDegree);
    // The overflow column comes first, so declared property i lives in columns_[i + 1]; push_row
    // relies on this order.
    columns_.emplace_back(std::string(edge_props::kOverflowColumn), cfg_.compress_properties);
    for (const std::string& name : cfg_.property_names) columns_.emplace_back(name, cfg_.compress_properties);
    max_entry_bytes_ = edges::edge_point_limit("KORVEL_EDGE_POINT_MAX_ENTRY_BYTES");
    max_sidecar_bytes_ = edges::edge_point_limit("KORVEL_EDGE_POINT_MAX_SST_BYTES");
    uuid_ = cfg_.object_uuid ? *cfg_.object_uuid : uuid::new_v7();
    // An inverse table gets no sidecar, and push_row skips the point records when sidecar_ is
    // empty.
    if (!cfg_.inverse) {
        sidecar_.emplace(PagedIndexBuilder::spooled(PagedIndexKind::EdgePoint));
        sidecar_estimate_ = edge_point::kSidecarBaseEstimate;
    }
}

StorageResult<void> EdgeSstWriter::push_edge_point(const EdgeRowRef& row) {
    if (max_entry_bytes_ != 0 && !row.tombstone) {
        // A cheap estimate from the encoded slices, which can refuse an oversized row before any
        // JSON is decoded.
        uint64_t early = sat_add(edge_point::kEntryOverhead, row.overflow ? row.overflow->size() : 0);
        for (size_t i = 0; i < cfg_.property_names.size(); ++i)
            early = sat_add(early, sat_add(cfg_.property_names[i].size(), row.values[i] ? row.values[i]->size() : 0));
        if (early > max_entry_bytes_)
            return err(inv("edge point record exceeds KORVEL_EDGE_POINT_MAX_ENTRY_BYTES=" + u(max_entry_bytes_) +
                           " for " + cfg_.edge_type));
    }
    // The payload is empty for a tombstone, the caller's ready JSON if given, and otherwise
    // rebuilt from the overflow and the declared values. It is only a view, so its source must
    // stay unchanged until the record is encoded.
    std::string_view payload;
    if (!row.tombstone && row.all_properties) {
        payload = *row.all_properties;
    } else if (!row.tombstone) {
        PropertyMap props;
        if (row.overflow) {
            auto parsed = record_json::properties_from_slice(*row.overflow);
            if (!parsed) return err(inv("edge overflow decode: " + parsed.error().display()));
            props = std::move(*parsed);
        }
        for (size_t i = 0; i < cfg_.property_names.size(); ++i) {
            if (!row.values[i]) continue;
            auto v = record_json::value_from_slice(*row.values[i]);
            if (!v)
                return err(inv("edge declared property '" + cfg_.property_names[i] + "' decode: " + v.error().display()));
            // A declared value replaces an overflow member of the same name, because the overflow
            // was loaded first.
            props.insert_or_assign(cfg_.property_names[i], std::move(*v));
        }
        point_payload_.clear();
        record_json::serialize_property_map(props, point_payload_);
        payload = point_payload_;
    }
    if (payload.size() > UINT32_MAX) return err(inv("edge-point property payload exceeds 4 GiB"));
    edge_point::encode_record_into(point_record_, row.lsn, row.tombstone, payload);
    const uint64_t counted = sat_add(point_record_.size(), edge_point::kEntryOverhead);
    if (max_entry_bytes_ != 0 && max_entry_bytes_ < counted)
        return err(inv(edges::point_entry_text(max_entry_bytes_, cfg_.edge_type)));
    // The new estimate is kept aside and stored only once the record is accepted. With a limit of
    // 1000 and an estimate of 900, a record counted as 100 passes and one of 101 is refused.
    const uint64_t e = sat_add(sidecar_estimate_, counted);
    if (max_sidecar_bytes_ != 0 && max_sidecar_bytes_ < e)
        return err(inv(edges::point_sidecar_text(max_sidecar_bytes_, cfg_.edge_type)));
    // Key then partner, so the sidecar receives its entries in the same order as the table's rows.
    point_key_.assign(key_view(row.key));
    point_key_.append(key_view(row.partner));
    const bool stored = KORVEL_TRY(sidecar_->push_external(point_key_, point_record_));
    if (!stored) return err(inv("edge point record does not fit an index page for " + cfg_.edge_type));
    sidecar_estimate_ = e;
    return {};
}

// A dry run of the writer's grouping: a change of key closes the previous run and adds its block
// size. It needs the same rows, order and split limit as the writer, or the counts will disagree.
// It does not check the order itself.
StorageResult<void> EdgeLayoutCounter::add(const NodeId& key, const NodeId& partner, bool tombstone) {
    if (!has_key_ || key != key_) {
        if (has_key_) layout_.partner_bytes = sat_add(layout_.partner_bytes, run_.encoded_len(split_max_degree_));
        has_key_ = true;
        key_ = key;
        run_ = edges::PartnerRun();
        ++layout_.key_count;
    }
    KORVEL_TRY(run_.add(partner));
    ++layout_.edge_count;
    if (tombstone) ++layout_.tombstone_count;
    return {};
}

EdgeSstLayout EdgeLayoutCounter::finish() {
    // The last key has no successor to close it. Clearing has_key_ afterwards keeps a second call
    // from counting it again.
    if (has_key_) layout_.partner_bytes = sat_add(layout_.partner_bytes, run_.encoded_len(split_max_degree_));
    has_key_ = false;
    return layout_;
}

// Creates the body file and, given a layout, assigns each fixed section its region. push_row calls
// it for every row and finish() once more, so that a table without rows also gets a file.
StorageResult<void> EdgeSstWriter::start() {
    if (started_) return {};
    auto f = spool::create_spool_file(spool::spool_dir());
    if (!f) return err(StorageError(std::move(f).error()));
    body_ = std::move(*f);
    started_ = true;
    if (!cfg_.layout) return {};
    const EdgeSstLayout& l = *cfg_.layout;
    if (l.partner_bytes >= (1ull << 48) || l.key_count >= (1ull << 56) || l.edge_count >= (1ull << 56))
        return {};  // finish() reports what is too large; the sections stream as without a layout
    // The partner total is known in advance, so offsets can be written at their final width.
    // Leaving this at 0 makes close_key store 8-byte offsets to be narrowed later.
    offset_width_ = offset_width(l.partner_bytes);
    uint64_t at = edges::kHeaderSize;
    // Regions follow one another without gaps, in the order finish() records them; it refuses a
    // section whose place differs from its running offset.
    auto fixed = [&](edges::SectionSink& s, uint64_t len) {
        s.place(body_.get(), at, len);
        at += len;
    };
    // For 100 keys and 1000 edges with 3-byte offsets, key ids take 1600 bytes, offsets 303,
    // ordinals 808 and LSNs 8000. The two key-indexed arrays hold one value more than there are
    // keys, to mark the end.
    fixed(key_ids_, 16 * l.key_count);
    fixed(offsets_, offset_width_ * (l.key_count + 1));
    fixed(ordinals_, 8 * (l.key_count + 1));
    fixed(partners_, l.partner_bytes);
    fixed(lsns_, 8 * l.edge_count);
    // One bit per edge, rounded up: 1000 edges take 125 bytes and 1001 take 126.
    if (l.tombstone_count != 0) fixed(tombstones_, l.edge_count / 8 + (l.edge_count % 8 != 0));
    if (l.key_count > cfg_.fence_min_keys) {
        const uint64_t stride = std::max<uint32_t>(cfg_.fence_stride, 1);
        // An 8-byte head and 24 bytes per entry, one entry for each started stride. With 100 keys
        // and a stride of 16 that is 7 entries, so 8 + 168 = 176 bytes.
        fixed(fence_sink_, 8 + 24 * (l.key_count / stride + (l.key_count % stride != 0)));
    }
    return {};
}

// Requires the rows written to match the counts the regions were sized from. Only meaningful after
// the last close_key(), which adds the final block and key.
StorageResult<void> EdgeSstWriter::check_layout() const {
    if (!cfg_.layout) return {};
    const EdgeSstLayout& l = *cfg_.layout;
    if (l.key_count != key_ordinal_ || l.edge_count != edge_count_ || l.tombstone_count != tombstone_count_ ||
        l.partner_bytes != partners_.length())
        return err(off_layout());
    return {};
}

StorageResult<void> EdgeSstWriter::push_key(EdgeWriteRow row) {
    // The views point into `row`, which lives until push_row returns.
    views_.assign(row.values.begin(), row.values.end());
    EdgeRowRef ref{row.key, row.partner, row.lsn, row.tombstone, views_, row.overflow, row.all_properties};
    return push_row(ref);
}

// Takes one row in (key, partner) order. The key checks come before the partner is buffered,
// because a new key must first close the previous one while its partners and edge count are still
// untouched by this row. A failed call may leave some sections a row ahead, so the writer cannot
// go on after an error.
StorageResult<void> EdgeSstWriter::push_row(const EdgeRowRef& row) {
    if (row.values.size() != cfg_.property_names.size())
        return err(inv("edge SST record carries " + u(row.values.size()) + " declared properties; writer expects " +
                       u(cfg_.property_names.size()) + " (edge_type " + cfg_.edge_type + ")"));
    KORVEL_TRY(start());
    if (sidecar_) KORVEL_TRY(push_edge_point(row));
    if (!has_current_) {
        has_current_ = true;
        current_ = row.key;
        bloom_.insert(key_view(row.key));
    } else if (row.key < current_) {
        return err(inv("edge SST records must be sorted by key_id ascending"));
    } else if (row.key == current_) {
        // Strictly greater, so a repeated partner is refused as well as one out of order.
        if (!(row.partner > prev_partner_))
            return err(inv("edge SST partners within a key must be sorted ascending and unique"));
    } else {
        KORVEL_TRY(close_key());
        current_ = row.key;
        bloom_.insert(key_view(row.key));
    }
    // The buffer holds 65536 / 16 = 4096 partners; the 4097th row of a key moves them to the
    // spool, which bounds the memory used by a key of huge degree.
    if (bucket_mem_.size() + 16 > kBucketMemory) {
        KORVEL_TRY(bucket_.append(bucket_mem_));
        bucket_mem_.clear();
    }
    bucket_mem_.append(key_view(row.partner));
    KORVEL_TRY(run_.add(row.partner));
    prev_partner_ = row.partner;
    char lsn[8];
    for (int i = 0; i < 8; ++i) lsn[i] = static_cast<char>(row.lsn >> (8 * i));
    KORVEL_TRY(lsns_.append(std::string_view(lsn, 8)));
    if (row.tombstone) {
        // Bits fill from the lowest up and run on across keys, so they follow the edge position:
        // edge 10 is bit 2 of byte 1.
        pending_tomb_ |= static_cast<uint8_t>(1u << pending_bits_);
        ++tombstone_count_;
    }
    if (++pending_bits_ == 8) {
        char byte = static_cast<char>(pending_tomb_);
        // A layout without tombstones places no section for them (rows with some fail finish()).
        if (tombstones_.placed() || offset_width_ == 0) KORVEL_TRY(tombstones_.append(std::string_view(&byte, 1)));
        pending_tomb_ = 0;
        pending_bits_ = 0;
    }
    min_lsn_ = std::min(min_lsn_, row.lsn);
    max_lsn_ = std::max(max_lsn_, row.lsn);
    ++edge_count_;
    // Each column gets a row for every edge, even without a value, which keeps row numbers equal
    // to edge positions.
    KORVEL_TRY(columns_[0].push_property_row(row.overflow));
    for (size_t i = 0; i < row.values.size(); ++i) KORVEL_TRY(columns_[i + 1].push_property_row(row.values[i]));
    return {};
}

// Writes the current key's partner block and its entries in the key, offset, ordinal and fence
// sections, then resets the group. It does nothing before the first row.
StorageResult<void> EdgeSstWriter::close_key() {
    const uint64_t degree = run_.degree;
    if (!has_current_ || degree == 0) return {};
    if (degree >= (1ull << 60)) return err(inv("dense edge bucket length exceeds u64"));
    std::string& buf = scratch_;
    buf.clear();
    // Taken before the block is appended, so the value is where the block starts. Without a layout
    // the final width is unknown, and 8 bytes are kept for now.
    if (offset_width_ != 0) {
        le::append_n(buf, partners_.length(), offset_width_);
        KORVEL_TRY(offsets_.append(buf));
    } else {
        le::append_n(buf, partners_.length(), 8);
        KORVEL_TRY(raw_offsets_.append(buf));
    }
    const bool split = run_.split(split_max_degree_);
    buf.clear();
    edges::append_varint(buf, degree);
    buf.push_back(static_cast<char>(split ? edges::kTagSplit : edges::kTagDense));
    KORVEL_TRY(partners_.append(buf));
    // Once part of the bucket is in the spool, the remainder must follow it there so that the
    // partners are read back in order.
    const bool spilled = bucket_.length() != 0;
    if (spilled) {
        KORVEL_TRY(bucket_.append(bucket_mem_));
        bucket_mem_.clear();
    }
    if (split) {
        // Lives outside the lambda so that steps continue over chunk borders. First halves of 100
        // and 103 are stored as 100 and 3. The subtraction is modulo 2^64, so adding the steps
        // back restores each value.
        uint64_t prev = 0;
        auto encode = [&](std::string_view chunk) -> StorageResult<void> {
            encoded_.clear();
            for (size_t p = 0; p < chunk.size(); p += 16) {
                uint64_t t = le::load_n(chunk.data() + p, 8);
                edges::append_varint(encoded_, t - prev);
                encoded_.append(chunk.data() + p + 8, 8);
                prev = t;
            }
            return partners_.append(encoded_);
        };
        if (spilled) {
            // The split encoding needs whole 16-byte partners, while the dense copy below can take
            // chunks cut anywhere.
            KORVEL_TRY(for_each_records(bucket_, 16, encode));
        } else {
            KORVEL_TRY(encode(bucket_mem_));
        }
    } else if (spilled) {
        KORVEL_TRY(bucket_.for_each_chunk([&](std::string_view chunk) { return partners_.append(chunk); }));
    } else {
        KORVEL_TRY(partners_.append(bucket_mem_));
    }
    if (degree > split_max_degree_) high_degree_ = true;
    stats_.max_degree = std::max(stats_.max_degree, degree);
    stats_.total_degree = sat_add(stats_.total_degree, degree);
    // Floor of log2: a degree of 5 lands in bucket 2. The zero check at the top matters here, as
    // the builtin is undefined for 0.
    const int bucket = 63 - __builtin_clzll(degree);
    if (stats_.degree_histogram[bucket] != UINT32_MAX) ++stats_.degree_histogram[bucket];
    KORVEL_TRY(key_ids_.append(key_view(current_)));
    // A configured stride of 0 counts as 1, which avoids a division by zero below.
    const uint64_t stride = std::max<uint32_t>(cfg_.fence_stride, 1);
    if (key_ordinal_ % stride == 0) {
        if (fence_count_ == UINT32_MAX) return err(inv("edge fence entry count exceeds u32"));
        buf.assign(key_view(current_));
        // The entry pairs the key with its byte position in the key id section, at 16 bytes per
        // key.
        le::append_n(buf, key_ordinal_ > UINT64_MAX / 16 ? UINT64_MAX : key_ordinal_ * 16, 8);
        KORVEL_TRY(fence_.append(buf));
        ++fence_count_;
    }
    ++key_ordinal_;
    // The running total of edges after this key, led by a 0 for the first. Degrees 2 and 3 give 0,
    // 2, 5. push_row raises edge_count_ only after closing the old key, so the new key's row is
    // not included.
    buf.clear();
    if (key_ordinal_ == 1) le::append_n(buf, 0, 8);
    le::append_n(buf, edge_count_, 8);
    KORVEL_TRY(ordinals_.append(buf));
    if (key_ordinal_ == 1) min_key_ = key16(current_);
    max_key_ = key16(current_);
    bucket_mem_.clear();
    // Truncating keeps the file, so the next large key can reuse it.
    if (spilled) KORVEL_TRY(bucket_.truncate());
    run_ = edges::PartnerRun();
    prev_partner_ = NodeId();
    return {};
}

// Consumes the writer. The steps depend on each other: the last key closes before lengths are
// read, sections precede the binding that covers them, and the directory follows the binding.
StorageResult<EdgeSstOutput> EdgeSstWriter::finish() && {
    KORVEL_TRY(start());
    KORVEL_TRY(close_key());
    // An empty table still needs key_count + 1 = 1 ordinal, which close_key would otherwise have
    // written.
    if (key_ordinal_ == 0) {
        std::string zero;
        le::append_n(zero, 0, 8);
        KORVEL_TRY(ordinals_.append(zero));
    }
    // Writes the last, partly filled tombstone byte; its unused high bits stay 0.
    if (pending_bits_ > 0 && (tombstones_.placed() || offset_width_ == 0)) {
        char byte = static_cast<char>(pending_tomb_);
        KORVEL_TRY(tombstones_.append(std::string_view(&byte, 1)));
    }
    const uint64_t plen = partners_.length();
    if (plen >= (1ull << 48))
        return err(inv("edge partner section requires " + u(plen) + " bytes; format v1 supports <2^48"));
    if (key_ordinal_ == UINT64_MAX) return err(inv("edge offset row count exceeds u64"));
    KORVEL_TRY(check_layout());
    // With a layout this equals offset_width_, since check_layout has just matched the partner
    // length.
    const unsigned w = offset_width(plen);
    std::string buf;
    if (offset_width_ != 0) {
        // The closing offset is the end of the partners section, so the last block's length can be
        // found like the others.
        le::append_n(buf, plen, w);
        KORVEL_TRY(offsets_.append(buf));
    }

    // The sections in the object's order. Those not placed yet go at the running offset: a
    // streamed one is copied from its own file, the others are written there now.
    const int body = body_.get();
    EdgeSstFooter footer;
    std::vector<std::vector<uint64_t>> page_sums;
    uint64_t offset = edges::kHeaderSize;
    // Adds a finished section to the footer and moves the running offset past it. Entries and page
    // sums grow together, so index i means the same section in both.
    auto record = [&](uint16_t kind, edges::SectionSink& s, std::string name = {}, uint8_t compression = 0)
        -> StorageResult<void> {
        if (s.placed() && s.at() != offset) return err(off_layout());
        EdgeSectionEntry e{kind, offset, s.length(), compression, s.digest(), std::move(name)};
        if (offset > UINT64_MAX - e.length) return err(inv("edge SST section offsets exceed u64"));
        offset += e.length;
        footer.entries.push_back(std::move(e));
        page_sums.push_back(std::move(s.pages()));
        return {};
    };
    auto streamed = [&](uint16_t kind, edges::SectionSink& s) -> StorageResult<void> {
        KORVEL_TRY(s.finish());
        if (!s.placed()) KORVEL_TRY(s.copy_to(body, offset));
        return record(kind, s);
    };
    // Writes a section straight into the body at the running offset unless start() has already
    // placed it. That works because the sections before it are complete and their lengths known.
    auto written = [&](uint16_t kind, edges::SectionSink& s, const auto& fill, std::string name = {},
                       uint8_t compression = 0) -> StorageResult<void> {
        if (!s.placed()) s.place(body, offset, UINT64_MAX);
        KORVEL_TRY(fill(s));
        KORVEL_TRY(s.finish());
        return record(kind, s, std::move(name), compression);
    };
    KORVEL_TRY(streamed(edges::kKeyIds, key_ids_));
    if (offset_width_ != 0) {
        KORVEL_TRY(streamed(edges::kOffsets, offsets_));
    } else {
        buf.clear();
        le::append_n(buf, plen, 8);
        KORVEL_TRY(raw_offsets_.append(buf));
        KORVEL_TRY(raw_offsets_.finish());
        KORVEL_TRY(written(edges::kOffsets, offsets_, [&](edges::SectionSink& s) {
            std::string narrow;
            return for_each_records(raw_offsets_, 8, [&](std::string_view chunk) -> StorageResult<void> {
                narrow.clear();
                // Values are little-endian, so their first w bytes are the low ones. An offset of
                // 300 is 2C 01 followed by zeros and becomes 2C 01 00 at width 3. No bits are
                // lost, as w was chosen for the largest offset.
                for (size_t p = 0; p < chunk.size(); p += 8) narrow.append(chunk.data() + p, w);
                return s.append(narrow);
            });
        }));
        raw_offsets_ = EdgeSpool();
    }
    if (offsets_.length() != (key_ordinal_ + 1) * w) return err(inv("raw edge offsets spool disappeared"));
    KORVEL_TRY(streamed(edges::kEdgeOrdinals, ordinals_));
    KORVEL_TRY(streamed(edges::kPartners, partners_));
    KORVEL_TRY(streamed(edges::kPerEdgeLsn, lsns_));
    if (tombstone_count_ != 0) KORVEL_TRY(streamed(edges::kTombstones, tombstones_));
    // The same test as in start(), so a fence region is reserved exactly when one is written.
    if (key_ordinal_ > cfg_.fence_min_keys) {
        KORVEL_TRY(written(edges::kFenceIndex, fence_sink_, [&](edges::SectionSink& s) -> StorageResult<void> {
            std::string head;
            le::append_n(head, std::max<uint32_t>(cfg_.fence_stride, 1), 4);
            le::append_n(head, fence_count_, 4);
            KORVEL_TRY(s.append(head));
            KORVEL_TRY(fence_.finish());
            return fence_.for_each_chunk([&](std::string_view c) { return s.append(c); });
        }));
    }
    bool has_properties = false;
    for (EdgePropertyColumnWriter& col : columns_) {
        // Copied now because the column is moved from before its section is recorded.
        std::string name = col.name();
        edges::SectionSink sink;
        sink.place(body, offset, UINT64_MAX);
        auto compression = KORVEL_TRY(std::move(col).write_property_section(
            [&](std::string_view bytes) { return sink.append(bytes); }));
        // A column without a section leaves the offset as it is, so the next column starts at the
        // same place.
        if (!compression) continue;
        has_properties = true;
        // The bytes are already in the sink, hence the empty fill; this call only finishes and
        // records it.
        KORVEL_TRY(written(edges::kProperty, sink, [](edges::SectionSink&) -> StorageResult<void> { return {}; },
                           std::move(name), *compression));
    }

    EdgeSstHeader header;
    header.flags = (has_properties ? edges::kHasProperties : 0) | (tombstone_count_ ? edges::kHasTombstones : 0) |
                   (high_degree_ ? edges::kHasHighDegree : 0) | (cfg_.inverse ? edges::kInverse : 0);
    header.edge_type_fingerprint = edges::fingerprint(cfg_.edge_type);
    header.src_label_fingerprint = edges::fingerprint(cfg_.src_label);
    header.dst_label_fingerprint = edges::fingerprint(cfg_.dst_label);
    EdgeSstOutput out;
    header.encode(out.header);

    // Computed from the object's id, the encoded header and the entries so far, so no section
    // other than the binding and the directory may be added later.
    EdgeSstBinding binding = KORVEL_TRY(EdgeSstBinding::section_root_of(uuid_, out.header, footer.entries));
    buf.clear();
    binding.encode(buf);
    edges::SectionSink binding_sink;
    KORVEL_TRY(written(edges::kIdentityBinding, binding_sink, [&](edges::SectionSink& s) { return s.append(buf); }));

    if (footer.entries.size() > UINT32_MAX) return err(inv("edge checksum section count exceeds u32"));
    // 16 bytes of head, then 20 per section and 8 per page: one section of 3 pages gives 16 + 20 +
    // 24 = 60.
    uint64_t dir_len = 16;
    for (const auto& p : page_sums) dir_len = sat_add(dir_len, 20 + 8 * static_cast<uint64_t>(p.size()));
    if (dir_len > edges::kMaxPageDirectoryLen)
        return err(inv("page checksum directory requires " + u(dir_len) + " bytes, above limit 67108864"));
    std::string dir;
    dir.reserve(dir_len);
    dir.append(edges::kPageDirMagic);
    le::append_n(dir, edges::kWriterPageSize, 4);
    le::append_n(dir, footer.entries.size(), 4);
    // Covers the binding but not the directory itself, whose entry is recorded only after its
    // bytes are complete.
    for (size_t i = 0; i < footer.entries.size(); ++i) {
        le::append_n(dir, footer.entries[i].offset, 8);
        le::append_n(dir, footer.entries[i].length, 8);
        le::append_n(dir, page_sums[i].size(), 4);
        for (uint64_t h : page_sums[i]) le::append_n(dir, h, 8);
    }
    if (dir.size() != dir_len)
        return err(inv("edge checksum directory wrote " + u(dir.size()) + " bytes, expected " + u(dir_len)));
    edges::SectionSink dir_sink;
    KORVEL_TRY(written(edges::kPageChecksums, dir_sink, [&](edges::SectionSink& s) { return s.append(dir); }));

    footer.key_count = key_ordinal_;
    footer.edge_count = edge_count_;
    footer.offsets_bits = static_cast<uint8_t>(8 * w);
    footer.min_key = min_key_;
    footer.max_key = max_key_;
    // An empty table reports 0 rather than the starting value of the running minimum.
    footer.min_lsn = edge_count_ == 0 ? 0 : min_lsn_;
    footer.max_lsn = max_lsn_;
    footer.schema_version_min = cfg_.schema_version;
    footer.schema_version_max = cfg_.schema_version;
    std::string footer_bytes;
    const uint32_t footer_len = KORVEL_TRY(footer.encode(footer_bytes));
    if (offset > UINT64_MAX - footer_len) return err(inv("edge SST body length exceeds u64"));
    out.size_bytes = offset + footer_len;
    if (int e = fs::pwrite_all(body, offset, footer_bytes))
        return err(StorageError(IoError::from_errno(e, "cannot write edge table footer")));
    // Fills the space at the start that the first section's offset left free.
    if (int e = fs::pwrite_all(body, 0, out.header))
        return err(StorageError(IoError::from_errno(e, "cannot write edge table header")));
    struct stat fst {};
    if (::fstat(body, &fst) != 0) return err(StorageError(IoError::from_errno(errno, "cannot stat edge table")));
    // Compares the real file size with the computed one, which catches a body shorter or longer
    // than the footer describes.
    if (static_cast<uint64_t>(fst.st_size) != out.size_bytes)
        return err(inv("edge SST body holds " + u(static_cast<uint64_t>(fst.st_size)) + " bytes, expected " +
                       u(out.size_bytes)));
    out.body = std::move(body_);
    out.object_uuid = uuid_;
    EdgeSstStatistics& st = out.statistics;
    st = stats_;
    st.key_count = key_ordinal_;
    st.edge_count = edge_count_;
    st.tombstone_count = tombstone_count_;
    st.min_key = footer.min_key;
    st.max_key = footer.max_key;
    st.min_lsn = footer.min_lsn;
    st.max_lsn = footer.max_lsn;
    st.schema_version_min = st.schema_version_max = cfg_.schema_version;
    st.inverse = cfg_.inverse;
    // Smaller tables are returned without a filter.
    if (out.size_bytes >= edges::kBloomMinObjectBytes) out.bloom = std::move(bloom_);
    if (sidecar_) {
        PagedIndexParts parts = KORVEL_TRY(std::move(*sidecar_).finish_spooled_parts());
        sidecar_.reset();
        // Earlier checks used an estimate; this one uses the sidecar's real length.
        if (max_sidecar_bytes_ != 0 && max_sidecar_bytes_ < parts.total_len)
            return err(inv("final edge point sidecar exceeds KORVEL_EDGE_POINT_MAX_SST_BYTES=" + u(max_sidecar_bytes_)));
        // Each row, tombstones included, puts one record in the sidecar, so the two counts must
        // agree.
        if (parts.entry_count != edge_count_) return err(inv("edge point sidecar entry count disagrees with edge SST"));
        out.edge_point = std::move(parts);
    }
    return out;
}

SpooledObject EdgeSstOutput::into_object() && {
    SpooledObject o;
    o.files.push_back(std::move(body));
    o.len = size_bytes;
    return o;
}

// Loads the whole object into one string, reading parts of up to 1 MiB, so memory use grows with
// the table size.
StorageResult<std::string> EdgeSstOutput::read_all() && {
    SpooledObject o = std::move(*this).into_object();
    auto reader = KORVEL_TRY(SpooledReader::open(o));
    std::string out;
    out.reserve(o.len);
    while (true) {
        auto part = KORVEL_TRY(reader.next_part(1 << 20));
        if (!part) break;
        out.append(*part);
    }
    KORVEL_TRY(reader.finish());
    return out;
}

}  // namespace korvel
