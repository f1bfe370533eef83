/*
 * Builds a label index object and checks it when it is read back. Postings in (label, NodeId)
 * order go into a paged tree while a count per label is kept; then every page checksum is rebound
 * to the table's UUID and a footer is written behind the pages. The writer feeds an external
 * sorter and, while input stays ascending, the pages directly, so either path can finish the
 * build. On the read side, read_footer proves header, footer and manifest counts agree, and
 * decode_page checks a page's binding before parsing it.
 */
#include "storage/sst/paged_index/label_index.h"

#include <cstring>

#include "core/hash.h"
#include "core/little_endian.h"
#include "core/query_deadline.h"
#include "storage/sst/paged_index/paged_builder.h"

namespace korvel {

using namespace paged_index;

// Fixed offsets that decode reads back: magic 0, version 8, kind 10, zero byte 11, region length
// 12, postings 20, labels 28, three CRCs at 36, 40 and 44, UUID 48, zero word 64, checksum 68.
// Changing the order or width of a field here means changing decode too.
std::string LabelIndexFooter::encode() const {
    std::string f;
    f.reserve(kSize);
    f.append(kMagic);
    le::append_u16(f, 2);
    f.push_back(static_cast<char>(PagedIndexKind::LabelMembership));
    f.push_back('\0');
    le::append_u64(f, page_region_len);
    le::append_u64(f, posting_count);
    le::append_u64(f, label_count);
    le::append_u32(f, header_crc);
    le::append_u32(f, counts_crc);
    le::append_u32(f, region_crc);
    f.append(reinterpret_cast<const char*>(binding.data()), binding.size());
    le::append_u32(f, 0);
    // At this point `f` holds exactly the 68 bytes the checksum covers. decode passes all 72 bytes
    // and the substr in checksum cuts them to the same prefix.
    le::append_u32(f, checksum(f));
    return f;
}

uint32_t LabelIndexFooter::checksum(std::string_view footer) { return crc32(footer.substr(0, 68)); }

StorageResult<LabelIndexFooter> LabelIndexFooter::decode(std::string_view b) {
    // The size test must stay first: the && chain stops there on a short or long input, so the
    // fixed offsets after it are never read out of bounds.
    const bool shape = b.size() == kSize && b.substr(0, 8) == kMagic && b[8] == 2 && b[9] == 0 &&
                       static_cast<uint8_t>(b[10]) == static_cast<uint8_t>(PagedIndexKind::LabelMembership) &&
                       b[11] == 0 && le::load_u32(b.data() + 64) == 0;
    if (!shape) return err(fail("invalid label-index V2 footer"));
    if (le::load_u32(b.data() + 68) != checksum(b)) return err(fail("label-index V2 footer checksum mismatch"));
    LabelIndexFooter f;
    f.page_region_len = le::load_u64(b.data() + 12);
    f.posting_count = le::load_u64(b.data() + 20);
    f.label_count = le::load_u64(b.data() + 28);
    f.header_crc = le::load_u32(b.data() + 36);
    f.counts_crc = le::load_u32(b.data() + 40);
    f.region_crc = le::load_u32(b.data() + 44);
    std::memcpy(f.binding.data(), b.data() + 48, 16);
    return f;
}

namespace label_index {

// Each CRC continues from the previous one, so the order of the pairs matters as well as their
// values. An empty list gives 0.
uint32_t per_label_counts_crc(const PerLabelCounts& counts) {
    uint32_t c = 0;
    for (const auto& [label, count] : counts) {
        std::string e;
        for (int i = 3; i >= 0; --i) e.push_back(static_cast<char>((label >> (8 * i)) & 0xFF));
        le::append_u64(e, count);
        c = crc32(e, c);
    }
    return c;
}

// Bytes from 12 up to kBodyOffset are skipped because the checksum itself is stored at 12 and
// cannot cover itself. The page must reach at least kBodyOffset, or substr throws;
// check_page_binding tests the size before calling.
uint32_t binding_crc(std::string_view page, uint32_t page_id, const uuid::Bytes& binding, uint32_t region_crc) {
    uint32_t c = crc32(page.substr(0, 12));
    c = crc32(page.substr(kBodyOffset), c);
    c = crc32(std::string_view(reinterpret_cast<const char*>(binding.data()), binding.size()), c);
    std::string tail;
    le::append_u32(tail, region_crc);
    le::append_u64(tail, page_id);
    // The tail is 12 bytes: the region checksum, then the page id widened to 64 bits. Writer and
    // reader share this function, so both hash the same layout.
    return crc32(tail, c);
}

StorageResult<void> check_page_binding(std::string_view page, uint32_t page_id, const uuid::Bytes& binding,
                                       uint32_t region_crc) {
    if (page.size() != kPageSize) return err(fail("short label-index page"));
    if (le::load_u32(page.data() + 12) != binding_crc(page, page_id, binding, region_crc))
        return err(fail("label-index page/footer binding checksum mismatch"));
    return {};
}

StorageResult<std::vector<InternalEntry>> decode_page(std::string_view page, uint32_t page_id,
                                                      const LabelIndexFooter& footer) {
    // The caller passes the id of the page it asked for, so a page from another position is
    // refused before any entry is decoded.
    KORVEL_TRY(check_page_binding(page, page_id, footer.binding, footer.region_crc));
    return decode_internal(page);
}

// Takes two passes, because each page's new checksum includes the CRC of the whole region, which
// is known only after the last page is read. That CRC covers the pages as the builder left them,
// with their earlier checksums at byte 12. Hashing the finished pages again therefore does not
// reproduce it, and a second call on the same file would bind to a different value.
StorageResult<uint32_t> check_page_region(ScratchFile& file, uint64_t page_region_len, const uuid::Bytes& binding) {
    // Must come before the subtraction below, which would wrap on a shorter length.
    if (page_region_len < kHeaderSize) return err(fail("label page region is shorter than its header"));
    // A region with no page is refused as well. With a 64-byte header and 4096-byte pages, a
    // length of 8256 gives two pages.
    if (page_region_len == kHeaderSize || (page_region_len - kHeaderSize) % kPageSize != 0)
        return err(fail("label page region is not page aligned"));
    const uint64_t pages = (page_region_len - kHeaderSize) / kPageSize;
    auto read_page = [&](uint64_t n) -> StorageResult<std::string> {
        std::string page = KORVEL_TRY(file.read_at(kHeaderSize + kPageSize * n, kPageSize));
        if (page.size() != kPageSize) return err(StorageError(IoError{0, "failed to fill whole buffer"}));
        return page;
    };
    // A large index has many pages to read twice: a cancellation is seen every batch of them.
    constexpr uint64_t kPagesPerCheck = 256;
    uint32_t region = 0;
    for (uint64_t n = 0; n < pages; ++n) {
        // Also true for n = 0, so even a single-page index checks the deadline once per pass; 600
        // pages check at 0, 256 and 512.
        if (n % kPagesPerCheck == 0) KORVEL_TRY(query_deadline::check());
        region = crc32(KORVEL_TRY(read_page(n)), region);
    }
    for (uint64_t n = 0; n < pages; ++n) {
        if (n % kPagesPerCheck == 0) KORVEL_TRY(query_deadline::check());
        std::string page = KORVEL_TRY(read_page(n));
        std::string crc;
        le::append_u32(crc, binding_crc(page, static_cast<uint32_t>(n), binding, region));
        // Overwrites only the four checksum bytes of the page; header and page bodies stay as they
        // were.
        KORVEL_TRY(file.write_at(kHeaderSize + kPageSize * n + 12, crc));
    }
    return region;
}

std::string membership_key(uint32_t label_id, const NodeId& node) {
    std::string k;
    membership_key_into(label_id, node, k);
    return k;
}

void membership_key_into(uint32_t label_id, const NodeId& node, std::string& out) {
    out.clear();
    out.reserve(20);
    // Most significant byte first, so that comparing keys as bytes orders them by label number.
    // Label 1 is 00 00 00 01 and label 256 is 00 00 01 00; little-endian bytes would put 256
    // first.
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((label_id >> (8 * i)) & 0xFF));
    out.append(node.as_bytes());
}

StorageResult<LabelIndexFooterView> read_footer(const PagedRangeSource& source, const PerLabelCounts& per_label_counts,
                                                uint64_t object_size, const uuid::Bytes& binding) {
    // Keeps the footer offset below from wrapping under zero.
    if (object_size < LabelIndexFooter::kSize) return err(fail("label-index object is shorter than its footer"));
    const ByteRange ranges[] = {{0, kHeaderSize}, {object_size - LabelIndexFooter::kSize, object_size}};
    SharedBytes bufs[2];
    KORVEL_TRY(source.read_ranges(ranges, bufs));
    if (bufs[0].size() != kHeaderSize || bufs[1].size() != LabelIndexFooter::kSize)
        return err(fail("label-index binding ranges are truncated"));
    const PagedIndexHeader h = KORVEL_TRY(PagedIndexHeader::decode(bufs[0], PagedIndexKind::LabelMembership));
    KORVEL_TRY(v1_fallback_error(h.v2));
    const LabelIndexFooter f = KORVEL_TRY(LabelIndexFooter::decode(bufs[1]));

    uint64_t sum = 0;
    for (size_t i = 0; i < per_label_counts.size(); ++i) {
        const auto& [label, count] = per_label_counts[i];
        // Ascending order without repeats gives each label a single count, and the checksum over
        // the counts depends on that order.
        if (count == 0 || (i > 0 && label <= per_label_counts[i - 1].first))
            return err(fail("label-index per-label counts are not strictly ordered/non-zero"));
        // Tested before the addition, since a wrapped sum could match the footer's posting count
        // by accident.
        if (sum > UINT64_MAX - count) return err(fail("label posting count exceeds u64"));
        sum += count;
    }
    // The bound on page_region_len comes before the + 72 so that a huge length cannot wrap round
    // to object_size. For a region of 8256 bytes the header's value region must start at 8256 and
    // the object must be 8328 bytes long. The manifest's counts are tied in three ways: their sum,
    // their number and their CRC.
    const bool agree = f.page_region_len == h.value_region_offset &&
                       f.page_region_len <= UINT64_MAX - 73 && f.page_region_len + 72 == object_size &&
                       sum == f.posting_count && h.entry_count == f.posting_count &&
                       f.label_count == per_label_counts.size() &&
                       f.header_crc == le::load_u32(bufs[0].data() + 44) &&
                       f.counts_crc == per_label_counts_crc(per_label_counts) && f.binding == binding;
    if (!agree) return err(fail("label-index footer disagrees with header/manifest binding"));

    LabelIndexFooterView v;
    v.binding = f.binding;
    v.posting_count = f.posting_count;
    v.root_page = h.root_page;
    v.page_count = h.page_count;
    v.leaf_page_count = h.leaf_count;
    v.value_region_offset = h.value_region_offset;
    v.page_region_crc = f.region_crc;
    v.report.entry_count = h.entry_count;
    // Charges the two ranges fetched here, 64 + 72 = 136 bytes.
    v.report.bytes_read = kHeaderSize + LabelIndexFooter::kSize;
    return v;
}

}  // namespace label_index

std::string paged_index::uuid_string(const uuid::Bytes& id) { return uuid::to_string(id); }

std::string sst_level_path(uint32_t level, std::string_view name) {
    return "sst/level" + std::to_string(level) + "/" + std::string(name);
}

namespace paged_index {

// Postings in index order (label id, then NodeId) into the pages, counted per label.
class LabelPostings {
public:
    // Pairs must arrive in index order: a label is compared only with the last one counted, so one
    // that came back later would get a second entry. (3,a), (3,b), (7,a) yields the counts {3: 2}
    // and {7: 1}.
    StorageResult<void> push(uint32_t label_id, const NodeId& node) {
        // 24-byte entries always fit a page.
        label_index::membership_key_into(label_id, node, key_);
        // Comes before the counting, so a posting the tree refuses is not counted.
        KORVEL_TRY(builder_.push_inline(key_, {}));
        if (counts_.empty() || counts_.back().first != label_id) counts_.emplace_back(label_id, 0);
        if (counts_.back().second == UINT64_MAX) return err(fail("per-label posting count exceeds u64"));
        ++counts_.back().second;
        return {};
    }

    // The order matters: the pages are rebound first because the footer stores the region checksum
    // that step returns, and the footer goes in last, directly behind the pages.
    StorageResult<LabelIndexBuild> finish(const NamespacePaths& paths, uint32_t level, const uuid::Bytes& sst_uuid) && {
        PagedIndexParts parts = KORVEL_TRY(std::move(builder_).finish_spooled_parts());
        if (parts.value_len != 0) return err(fail("label membership index unexpectedly has external values"));
        uint64_t sum = 0;
        for (const auto& c : counts_) {
            if (sum > UINT64_MAX - c.second) return err(fail("label posting count exceeds u64"));
            sum += c.second;
        }
        // Two independent tallies, the tree's entries and the per-label counts, must match before
        // a footer records them.
        if (sum != parts.entry_count) return err(fail("label membership tree disagrees with per-label posting counts"));

        ScratchFile file = std::move(*parts.page_file);
        const uint64_t region_len = parts.page_region_len;
        // Rebinding writes only inside the pages, so these header bytes, and the CRC taken from
        // offset 44, still match the finished file.
        const std::string header_bytes = KORVEL_TRY(file.read_at(0, kHeaderSize));
        const PagedIndexHeader h = KORVEL_TRY(PagedIndexHeader::decode(header_bytes, PagedIndexKind::LabelMembership));
        KORVEL_TRY(v1_fallback_error(h.v2));
        const uint32_t region_crc = KORVEL_TRY(label_index::check_page_region(file, region_len, sst_uuid));

        LabelIndexFooter footer;
        footer.page_region_len = region_len;
        footer.posting_count = parts.entry_count;
        footer.label_count = counts_.size();
        footer.header_crc = le::load_u32(header_bytes.data() + 44);
        footer.counts_crc = label_index::per_label_counts_crc(counts_);
        footer.region_crc = region_crc;
        footer.binding = sst_uuid;
        KORVEL_TRY(file.write_at(region_len, footer.encode()));
        // The positioned reads and writes above are done; whoever consumes the build starts at
        // byte 0.
        KORVEL_TRY(file.rewind());
        if (region_len > UINT64_MAX - LabelIndexFooter::kSize) return err(fail("label sidecar size exceeds u64"));

        // Braced initializers run left to right, so counts_.size() is read before counts_ is moved
        // into the last member.
        LabelIndexBuild out{paths.sst_path(level, uuid_string(sst_uuid) + "-nodes.labelidx.pidx"), std::move(file),
                            region_len + LabelIndexFooter::kSize, counts_.size(), parts.entry_count,
                            std::move(counts_)};
        return out;
    }

private:
    PagedIndexBuilder builder_ = PagedIndexBuilder::spooled(PagedIndexKind::LabelMembership);
    PerLabelCounts counts_;
    std::string key_;
};

LabelIndexWriter::LabelIndexWriter(uint64_t sort_budget_bytes)
    : sorter_(sort_budget_bytes), streamed_(std::make_unique<LabelPostings>()) {}
// Defaulted here, where LabelPostings is a complete type; the header only declares it, and
// unique_ptr needs the full type to delete it.
LabelIndexWriter::LabelIndexWriter(LabelIndexWriter&&) noexcept = default;
LabelIndexWriter& LabelIndexWriter::operator=(LabelIndexWriter&&) noexcept = default;
LabelIndexWriter::~LabelIndexWriter() = default;

StorageResult<void> LabelIndexWriter::push(uint32_t label_id, const NodeId& node) {
    // The sorter gets every pair, including those that also stream, which is what allows the
    // streamed pages to be dropped at any moment. Its own errors are returned at once.
    KORVEL_TRY(sorter_.push(label_id, {}, node));
    if (!streamed_) return {};
    // Strictly ascending, so a repeated pair also ends streaming. After (3,b), (3,c) and (4,a)
    // continue the stream, while (3,b) again or (2,z) stops it for good.
    const bool ascending = !last_ || last_->first < label_id || (last_->first == label_id && last_->second < node);
    // Out of order, or a failure of the streamed pages: the sort has every pair and builds the
    // index (and reports any error) as it would have without the stream.
    if (!ascending || !streamed_->push(label_id, node).ok()) {
        streamed_.reset();
        return {};
    }
    // Reached only when the pair went into the pages, so last_ is the newest streamed posting.
    last_.emplace(label_id, node);
    return {};
}

StorageResult<LabelIndexBuild> LabelIndexWriter::finish(const NamespacePaths& paths, uint32_t level,
                                                        const uuid::Bytes& sst_uuid) && {
    if (!streamed_) return write_label_index(std::move(sorter_), paths, level, sst_uuid);
    // From here there is no fallback: an error while finishing the streamed pages goes to the
    // caller.
    sorter_ = ExternalSorter(0);  // its runs are not needed: closed (and gone) now
    auto streamed = std::move(streamed_);
    return std::move(*streamed).finish(paths, level, sst_uuid);
}

}  // namespace paged_index

StorageResult<LabelIndexBuild> paged_index::write_label_index(ExternalSorter sorter, const NamespacePaths& paths,
                                                              uint32_t level, const uuid::Bytes& sst_uuid) {
    ExternalSorterMerge merge = KORVEL_TRY(std::move(sorter).open_merge());
    LabelPostings postings;
    // The merge yields ascending (ordinal, key, NodeId). The ordinal carries the label id and the
    // key is empty, so this is exactly the order LabelPostings::push needs.
    while (auto pair = KORVEL_TRY(ExternalSorter::next(merge))) {
        // A non-empty key would sort ahead of the NodeId and break that order, so it is refused.
        if (!pair->key.empty()) return err(fail("label-index scratch record unexpectedly carries a property key"));
        KORVEL_TRY(postings.push(pair->ordinal, pair->node_id));
    }
    return std::move(postings).finish(paths, level, sst_uuid);
}

}  // namespace korvel
