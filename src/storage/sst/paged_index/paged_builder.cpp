/*
 * Builds a paged index from the bottom up: entries are packed into leaves as they are pushed, and
 * finishing packs the leaves' largest keys into internal pages, level upon level, until one page
 * is left as the root. The object is a header, the leaves, the internal pages and then the values.
 * One mode keeps pages in a string, the other writes them to scratch files, with separators
 * streamed from file to file. Keys must arrive in strictly ascending order, and the matching
 * finish call comes last because it moves the builder's contents out. The header is filled in at
 * the end, over zero bytes reserved at the start.
 */
#include "storage/sst/paged_index/paged_builder.h"

#include <functional>

#include "core/hash.h"
#include "core/little_endian.h"
#include "core/query_deadline.h"

namespace korvel {

using namespace paged_index;

namespace {

// Separators packed between two cancellation checks while a level is built.
constexpr uint64_t kSeparatorsPerCheck = 4096;

// Receives one finished internal page and the largest key under it.
using EmitPage = std::function<StorageResult<void>(const std::string& page, std::string_view last_key)>;

// The internal page being filled while one level is packed.
struct InternalPageBody {
    // Entries already in wire form: u16 key length, key, u32 child.
    std::string body;
    uint32_t count = 0;
    // Separators arrive in ascending order, so the latest key is also the largest under this page.
    std::optional<std::string> last_key;
};

StorageResult<void> close_internal(InternalPageBody& cur, const EmitPage& emit) {
    // Closing an empty page does nothing, so a level can end with an unconditional call.
    if (cur.count == 0) return {};
    if (!cur.last_key) return err(fail("internal page has no maximum key"));
    std::string page = KORVEL_TRY(build_page(true, kInternalPage, cur.count, kNoPage, cur.body));
    KORVEL_TRY(emit(page, *cur.last_key));
    // Reset after emit, which still needs the last key of the page being closed.
    cur = InternalPageBody{};
    cur.body.reserve(kBodySize);
    return {};
}

// Greedy packing: a page is closed only when it holds entries and the next would not fit.
StorageResult<void> pack_separator(InternalPageBody& cur, std::string_view key, uint32_t child,
                                   const EmitPage& emit) {
    if (key.size() > kMaxKeyLen) return err(fail("paged-index separator too long"));
    // The 6 bytes are the u16 length and the u32 child. An entry too large even for an empty page
    // must fail here, since the next test closes pages that already hold something and could not
    // make room for it.
    if (key.size() + 6 > kBodySize) return err(fail("paged-index separator does not fit in one page"));
    if (cur.count > 0 && cur.body.size() + key.size() + 6 > kBodySize) KORVEL_TRY(close_internal(cur, emit));
    if (cur.count == 0xFFFFFFFF) return err(fail("paged-index internal entry count overflow"));
    le::append_u16(cur.body, static_cast<uint16_t>(key.size()));
    cur.body.append(key);
    le::append_u32(cur.body, child);
    ++cur.count;
    cur.last_key = std::string(key);
    return {};
}

// Two of the largest entries must share a page, or a level would not shrink.
StorageResult<void> check_fanout(uint64_t max_key_len) {
    if (max_key_len > UINT64_MAX - 6) return err(fail("paged-index separator size exceeds usize"));
    // A 10-byte key takes 16 bytes, so two such entries need a body of at least 32.
    const uint64_t v = max_key_len + 6;
    if (v > kBodySize / 2) return err(fail("paged-index separator fanout is below two"));
    return {};
}

// Scratch record: u32 key length, u32 child, u32 CRC-32(child bytes, key), key.
StorageResult<void> write_separator_record(ScratchFile& f, std::string_view key, uint32_t child,
                                           uint64_t& count, uint64_t& max_key) {
    if (key.size() > 0xFFFFFFFFull) return err(fail("paged-index scratch separator exceeds u32"));
    std::string rec;
    rec.reserve(12 + key.size());
    le::append_u32(rec, static_cast<uint32_t>(key.size()));
    le::append_u32(rec, child);
    std::string child_bytes;
    le::append_u32(child_bytes, child);
    // The checksum runs over the child bytes and continues over the key, so a damaged child id is
    // caught as well as a damaged key. read_separator_record must chain the two in the same order.
    le::append_u32(rec, crc32(key, crc32(child_bytes)));
    rec.append(key);
    KORVEL_TRY(f.append(rec));
    // The count decides how many records the next pass reads, and the largest key feeds its fanout
    // check, so both are updated with each record written.
    if (count == UINT64_MAX) return err(fail("paged-index separator count exceeds u64"));
    ++count;
    max_key = std::max<uint64_t>(max_key, key.size());
    return {};
}

StorageResult<std::pair<std::string, uint32_t>> read_separator_record(ScratchFile& f) {
    std::string head;
    if (!KORVEL_TRY(f.read_exact(12, head)))
        return err(StorageError(IoError{0, "failed to fill whole buffer"}));
    const uint32_t klen = le::load_u32(head.data());
    const uint32_t child = le::load_u32(head.data() + 4);
    const uint32_t crc = le::load_u32(head.data() + 8);
    // Tested before the key is read, so a damaged length cannot ask for a huge buffer; the
    // checksum can be verified only once the key is there.
    if (klen > kMaxKeyLen) return err(fail("paged-index scratch separator exceeds wire key limit"));
    std::string key;
    // An empty key is valid: it is the separator of the single leaf of an empty index.
    if (klen > 0 && !KORVEL_TRY(f.read_exact(klen, key)))
        return err(StorageError(IoError{0, "failed to fill whole buffer"}));
    if (crc32(key, crc32(std::string_view(head.data() + 4, 4))) != crc)
        return err(fail("paged-index separator scratch checksum mismatch"));
    return std::make_pair(std::move(key), child);
}

StorageResult<void> expect_end(ScratchFile& f) {
    std::string one;
    // Success in reading one more byte means that the file holds more than the counted records.
    if (KORVEL_TRY(f.read_exact(1, one))) return err(fail("paged-index separator scratch has trailing bytes"));
    return {};
}

StorageResult<uint32_t> read_separator_run(ScratchFile& f, uint64_t count) {
    // One remaining record means one page with nothing above it, and its child is the root.
    if (count != 1) return err(fail("paged-index root separator run must contain one record"));
    KORVEL_TRY(f.rewind());
    auto rec = KORVEL_TRY(read_separator_record(f));
    KORVEL_TRY(expect_end(f));
    return rec.second;
}

StorageResult<ScratchFile> new_scratch() { return ScratchFile::create(); }

}  // namespace

PagedIndexBuilder::PagedIndexBuilder(PagedIndexKind kind, bool spooled, bool spool_values)
    : kind_(kind), spooled_(spooled), spool_values_(spool_values) {
    leaf_body_.reserve(kBodySize);
    // Reserves the header's place so that page offsets are right from the first leaf. In spooled
    // mode page_spool_write does the same with its first page.
    if (!spooled_) page_buf_.assign(kHeaderSize, '\0');
}

PagedIndexBuilder PagedIndexBuilder::in_memory(PagedIndexKind kind) {
    // Pages stay in memory here, yet the values of a NodeRecord index still go to a scratch file;
    // other kinds keep their values in a string.
    return PagedIndexBuilder(kind, false, kind == PagedIndexKind::NodeRecord);
}

PagedIndexBuilder PagedIndexBuilder::spooled(PagedIndexKind kind) {
    return PagedIndexBuilder(kind, true, true);
}

// Decides whether an entry can be stored and makes room for it, without writing its bytes. On true
// the caller must append exactly `entry_size` bytes to leaf_body_, because the counts already
// include the entry. False means that it can never fit a page: it is not stored, and the next key
// is still compared with the last stored one.
StorageResult<bool> PagedIndexBuilder::admit(std::string_view key, uint64_t entry_size) {
    if (key.size() > kMaxKeyLen) return err(fail("paged-index key exceeds 65535 bytes"));
    // Equal keys are refused too, so a duplicate is an error rather than a second entry.
    if (last_key_ && std::string_view(*last_key_) >= key)
        return err(fail("paged-index input keys must be strictly ascending"));
    if (entry_size > kBodySize) {
        oversize_ = true;
        return false;
    }
    // The full leaf is flushed while last_key_ still names its own largest key; updating last_key_
    // first would give the leaf a wrong separator.
    if (leaf_entries_ > 0 && leaf_body_.size() + entry_size > kBodySize) KORVEL_TRY(flush_leaf());
    if (leaf_entries_ == 0xFFFFFFFF) return err(fail("paged-index leaf entry count overflow"));
    if (entry_count_ == UINT64_MAX) return err(fail("paged-index entry count overflow"));
    ++leaf_entries_;
    ++entry_count_;
    if (last_key_) last_key_->assign(key);
    else last_key_ = std::string(key);
    return true;
}

StorageResult<void> PagedIndexBuilder::flush_leaf() {
    if (leaf_entries_ == 0) return {};
    if (!spooled_) {
        if (leaf_separators_.size() > 0xFFFFFFFEull) return err(fail("paged-index page count exceeds u32"));
        // Leaves are the first pages written, so the number of separators so far is the id of this
        // leaf.
        const uint32_t id = static_cast<uint32_t>(leaf_separators_.size());
        leaf_separators_.push_back(*last_key_);
        // The link to id + 1 assumes that another leaf will follow. Finishing corrects it in the
        // leaf that turns out to be last.
        std::string page = KORVEL_TRY(build_page(true, kLeafPage, leaf_entries_, id + 1, leaf_body_));
        page_buf_.append(page);
    } else {
        if (next_leaf_id_ == 0xFFFFFFFF) return err(fail("paged-index leaf count exceeds u32"));
        std::string page =
            KORVEL_TRY(build_page(true, kLeafPage, leaf_entries_, next_leaf_id_ + 1, leaf_body_));
        const uint32_t id = KORVEL_TRY(page_spool_write(page));
        // Readers expect leaves to fill the ids from 0 without a gap, so no internal page may be
        // written before the last leaf.
        if (id != next_leaf_id_) return err(fail("spooled paged-index leaf page ids are not contiguous"));
        if (!last_key_) return err(fail("non-empty leaf has no maximum key"));
        if (!separators_) separators_ = KORVEL_TRY(new_scratch());
        // Spooled mode keeps separators on disk, so memory does not grow with the number of
        // leaves.
        KORVEL_TRY(write_separator_record(*separators_, *last_key_, id, separator_count_, separator_max_key_));
        ++next_leaf_id_;
    }
    leaf_body_.clear();
    leaf_entries_ = 0;
    return {};
}

StorageResult<uint32_t> PagedIndexBuilder::page_spool_write(std::string_view page) {
    // Ids are derived from the file length, so a block of another size would shift the ids of the
    // pages after it.
    if (page.size() != kPageSize) return err(fail("spooled paged-index received a non-page-sized block"));
    if (!page_spool_) {
        page_spool_ = KORVEL_TRY(new_scratch());
        KORVEL_TRY(page_spool_->append(std::string(kHeaderSize, '\0')));
        page_spool_len_ = kHeaderSize;
    }
    if (page_spool_len_ < kHeaderSize) return err(fail("spooled paged-index header is missing"));
    // With the header and two pages written, the remainder is 2 * kPageSize and the new page gets
    // id 2.
    const uint64_t rel = page_spool_len_ - kHeaderSize;
    if (rel > 0xFFFFFFFFFFFull) return err(fail("paged-index page count exceeds u32"));
    const uint32_t id = static_cast<uint32_t>(rel / kPageSize);
    if (page_spool_len_ > UINT64_MAX - kPageSize) return err(fail("paged-index page bytes exceed u64"));
    KORVEL_TRY(page_spool_->append(page));
    page_spool_len_ += kPageSize;
    return id;
}

StorageResult<void> PagedIndexBuilder::append_value(std::string_view value) {
    if (value_len_ > UINT64_MAX - value.size()) return err(fail("paged-index value region exceeds u64"));
    if (spool_values_) {
        if (!value_spool_) {
            value_spool_ = KORVEL_TRY(new_scratch());
            // The lead is padding in front of the first value. It is not counted in value_len_,
            // and therefore not in the offsets stored in entries.
            KORVEL_TRY(value_spool_->append(std::string(value_lead_, '\0')));
        }
        KORVEL_TRY(value_spool_->append(value));
    } else {
        values_.append(value);
    }
    value_len_ += value.size();
    return {};
}

StorageResult<bool> PagedIndexBuilder::push_inline(std::string_view key, std::string_view value) {
    if (paged_kind_is_external(kind_)) return err(fail("external paged index received an inline value"));
    // A value of 65536 bytes or more never fits a page; admit() refuses it as oversize.
    if (!KORVEL_TRY(admit(key, 4 + uint64_t(key.size()) + value.size()))) return false;
    le::append_u16(leaf_body_, static_cast<uint16_t>(key.size()));
    leaf_body_.append(key);
    le::append_u16(leaf_body_, static_cast<uint16_t>(value.size()));
    leaf_body_.append(value);
    return true;
}

StorageResult<bool> PagedIndexBuilder::push_external(std::string_view key, std::string_view value) {
    if (!paged_kind_is_external(kind_)) return err(fail("inline paged index received an external value"));
    // The length is stored as u32, so a larger value is refused before anything is changed.
    if (value.size() > 0xFFFFFFFFull) return err(fail("paged-index value exceeds 4 GiB"));
    // The entry takes 18 bytes besides the key: u16 key length, u64 offset, u32 value length and
    // u32 checksum. A 16-byte key makes 34 bytes whatever the size of its value.
    if (!KORVEL_TRY(admit(key, 18 + uint64_t(key.size())))) return false;
    le::append_u16(leaf_body_, static_cast<uint16_t>(key.size()));
    leaf_body_.append(key);
    // The region's length before the append is this value's offset: values of 5 and 3 bytes get
    // offsets 0 and 5. append_value must therefore run after this line, and after admit, so that a
    // refused key leaves no bytes behind.
    le::append_u64(leaf_body_, value_len_);
    le::append_u32(leaf_body_, static_cast<uint32_t>(value.size()));
    le::append_u32(leaf_body_, crc32(value));
    KORVEL_TRY(append_value(value));
    return true;
}

namespace {
// Sets the last leaf's next link to "none" and recomputes its checksum.
void patch_last_leaf(std::string& page) {
    // Both fields are replaced by four bytes each, so the page keeps its size. The link goes in
    // first because the checksum has to be taken over the changed page.
    std::string tail;
    le::append_u32(tail, kNoPage);
    page.replace(8, 4, tail);
    tail.clear();
    le::append_u32(tail, page_crc(page, true));
    page.replace(12, 4, tail);
}
}  // namespace

StorageResult<uint32_t> PagedIndexBuilder::build_levels_in_memory() {
    std::vector<std::pair<std::string, uint32_t>> level;
    level.reserve(leaf_separators_.size());
    // A leaf's position in the list is its page id.
    for (size_t i = 0; i < leaf_separators_.size(); ++i)
        level.emplace_back(std::move(leaf_separators_[i]), static_cast<uint32_t>(i));
    leaf_separators_.clear();
    // A single leaf is its own root and gets no internal page. With 5 leaves and room for two
    // separators a page, the passes write pages 5 to 7, then 8 and 9, then 10, which is the root.
    while (level.size() >= 2) {
        KORVEL_TRY(query_deadline::check());
        uint64_t max_key = 0;
        for (const auto& s : level) max_key = std::max<uint64_t>(max_key, s.first.size());
        KORVEL_TRY(check_fanout(max_key));
        std::vector<std::pair<std::string, uint32_t>> next;
        EmitPage emit = [&](const std::string& page, std::string_view last_key) -> StorageResult<void> {
            // The new page goes at the end of the buffer, so its id follows from the current
            // length, taken before the append.
            const uint64_t id = (page_buf_.size() - kHeaderSize) / kPageSize;
            if (id > 0xFFFFFFFEull) return err(fail("paged-index page count exceeds u32"));
            page_buf_.append(page);
            next.emplace_back(std::string(last_key), static_cast<uint32_t>(id));
            return {};
        };
        InternalPageBody cur;
        for (size_t i = 0; i < level.size(); ++i) {
            if ((i + 1) % kSeparatorsPerCheck == 0) KORVEL_TRY(query_deadline::check());  // a wide level takes a while
            KORVEL_TRY(pack_separator(cur, level[i].first, level[i].second, emit));
        }
        KORVEL_TRY(close_internal(cur, emit));
        // A level that did not shrink would keep the loop from ending.
        if (next.size() >= level.size()) return err(fail("paged-index separator fanout is below two"));
        level = std::move(next);
    }
    return level.front().second;
}

StorageResult<PagedIndexParts> PagedIndexBuilder::finish_parts() && {
    if (spooled_) return err(fail("spooled paged-index values require finish_spooled_parts"));
    KORVEL_TRY(flush_leaf());
    if (leaf_separators_.empty()) {
        // An index without entries still gets one empty leaf, so there is a root to read; its
        // empty separator keeps the level list from being empty.
        leaf_separators_.emplace_back();
        page_buf_.append(KORVEL_TRY(build_page(true, kLeafPage, 0, kNoPage, {})));
    } else {
        // The last page in the buffer is the last leaf only until internal pages are added, so the
        // patch must come before build_levels_in_memory.
        std::string last = page_buf_.substr(page_buf_.size() - kPageSize);
        patch_last_leaf(last);
        page_buf_.replace(page_buf_.size() - kPageSize, kPageSize, last);
    }
    // Taken now because building the levels empties leaf_separators_.
    const uint32_t leaves = static_cast<uint32_t>(leaf_separators_.size());
    const uint32_t root = KORVEL_TRY(build_levels_in_memory());

    PagedIndexHeader h;
    h.kind = kind_;
    h.v2 = true;
    h.root_page = root;
    h.page_count = static_cast<uint32_t>((page_buf_.size() - kHeaderSize) / kPageSize);
    h.leaf_count = leaves;
    h.entry_count = entry_count_;
    h.value_region_offset = page_buf_.size();
    // Written once the root and the counts are known, over the bytes reserved by the constructor.
    page_buf_.replace(0, kHeaderSize, h.encode());

    PagedIndexParts parts;
    // The length must be read before the buffer is moved away.
    parts.page_region_len = page_buf_.size();
    parts.pages = std::move(page_buf_);
    KORVEL_TRY(hand_over_values(parts));
    return parts;
}

// Needs page_region_len to be set already, since the total is computed from it. Without a value
// spool, which is created by the first stored value, the string is handed over, possibly empty.
StorageResult<void> PagedIndexBuilder::hand_over_values(PagedIndexParts& parts) {
    parts.entry_count = entry_count_;
    parts.value_len = value_len_;
    if (value_spool_) {
        // The file holds the lead and the values; any other length means that the offsets in the
        // leaves no longer match it.
        if (KORVEL_TRY(value_spool_->disk_length()) != value_lead_ + value_len_)
            return err(fail("paged-index value spool length changed while building sidecar"));
        KORVEL_TRY(value_spool_->rewind());
        parts.value_file = std::move(value_spool_);
        parts.value_lead = value_lead_;
    } else {
        parts.values = std::move(values_);
    }
    if (parts.page_region_len > UINT64_MAX - value_len_) return err(fail("paged sidecar size exceeds u64"));
    // The lead is left out: it exists in the scratch file and is not part of the sidecar's bytes.
    parts.total_len = parts.page_region_len + value_len_;
    return {};
}

StorageResult<uint32_t> PagedIndexBuilder::build_levels_spooled() {
    if (!separators_) return err(fail("spooled paged-index has no leaf separators"));
    ScratchFile cur = std::move(*separators_);
    separators_.reset();
    // The file was just written and stands at its end, so it is rewound before reading; each new
    // level's file is treated the same way below.
    KORVEL_TRY(cur.rewind());
    uint64_t count = separator_count_;
    uint64_t max_key = separator_max_key_;
    // Each pass reads one level from `cur` and writes the next to `next`, holding about one page
    // of separators in memory however wide the level is.
    while (count >= 2) {
        KORVEL_TRY(query_deadline::check());
        KORVEL_TRY(check_fanout(max_key));
        ScratchFile next = KORVEL_TRY(new_scratch());
        uint64_t next_count = 0;
        uint64_t next_max = 0;
        EmitPage emit = [&](const std::string& page, std::string_view last_key) -> StorageResult<void> {
            const uint32_t id = KORVEL_TRY(page_spool_write(page));
            return write_separator_record(next, last_key, id, next_count, next_max);
        };
        InternalPageBody cur_page;
        std::optional<std::string> prev;
        for (uint64_t i = 0; i < count; ++i) {
            if ((i + 1) % kSeparatorsPerCheck == 0) KORVEL_TRY(query_deadline::check());  // a wide level takes a while
            auto [key, child] = KORVEL_TRY(read_separator_record(cur));
            // The records come back from disk, so their order is checked again; child_for picks a
            // child by the first separator that is large enough and would go wrong on unordered
            // ones.
            if (prev && !(std::string_view(*prev) < std::string_view(key)))
                return err(fail("paged-index separator run is not strictly ascending"));
            KORVEL_TRY(pack_separator(cur_page, key, child, emit));
            prev = std::move(key);
        }
        // The last page of a level is usually not full and would be lost without this call.
        KORVEL_TRY(close_internal(cur_page, emit));
        KORVEL_TRY(expect_end(cur));
        if (next_count >= count) return err(fail("paged-index separator fanout is below two"));
        KORVEL_TRY(next.rewind());
        cur = std::move(next);
        count = next_count;
        max_key = next_max;
    }
    return read_separator_run(cur, count);
}

StorageResult<PagedIndexParts> PagedIndexBuilder::finish_spooled_parts() && {
    if (!spooled_) return err(fail("in-memory paged-index values require finish_parts"));
    KORVEL_TRY(flush_leaf());
    if (next_leaf_id_ == 0) {
        std::string page = KORVEL_TRY(build_page(true, kLeafPage, 0, kNoPage, {}));
        const uint32_t id = KORVEL_TRY(page_spool_write(page));
        if (!separators_) separators_ = KORVEL_TRY(new_scratch());
        // The empty leaf is recorded with an empty key, so that build_levels_spooled finds one
        // record and returns this page as the root.
        KORVEL_TRY(write_separator_record(*separators_, {}, id, separator_count_, separator_max_key_));
        next_leaf_id_ = 1;
    } else {
        if (!page_spool_) return err(fail("spooled paged-index has no page file"));
        // With three leaves the last has id 2 and starts two pages after the header. Its place is
        // computed, not taken from the end of the file, and it is patched in place.
        const uint64_t at = kHeaderSize + kPageSize * uint64_t(next_leaf_id_ - 1);
        std::string last = KORVEL_TRY(page_spool_->read_at(at, kPageSize));
        if (last.size() != kPageSize) return err(fail("spooled paged-index page region is truncated"));
        patch_last_leaf(last);
        KORVEL_TRY(page_spool_->write_at(at, last));
    }
    const uint32_t root = KORVEL_TRY(build_levels_spooled());

    const uint64_t len = page_spool_len_;
    if (len < kHeaderSize) return err(fail("spooled paged-index page region is truncated"));
    // The index has at least one page even without entries, so a bare header is an error, as is a
    // partial page.
    if (len == kHeaderSize || (len - kHeaderSize) % kPageSize != 0)
        return err(fail("spooled paged-index page region is not page aligned"));
    if ((len - kHeaderSize) / kPageSize > 0xFFFFFFFFull) return err(fail("paged-index page count exceeds u32"));

    PagedIndexHeader h;
    h.kind = kind_;
    h.v2 = true;
    h.root_page = root;
    h.page_count = static_cast<uint32_t>((len - kHeaderSize) / kPageSize);
    h.leaf_count = next_leaf_id_;
    h.entry_count = entry_count_;
    // The values begin right after the last page.
    h.value_region_offset = len;
    KORVEL_TRY(page_spool_->write_at(0, h.encode()));
    // The leaf patch and the header overwrite existing bytes, so the file must be exactly as long
    // as before.
    if (KORVEL_TRY(page_spool_->disk_length()) != len)
        return err(fail("paged-index page spool length changed during finalisation"));
    KORVEL_TRY(page_spool_->rewind());

    PagedIndexParts parts;
    parts.page_file = std::move(page_spool_);
    parts.page_region_len = len;
    KORVEL_TRY(hand_over_values(parts));
    return parts;
}

SpooledObject PagedIndexParts::into_object() && {
    // Pages and values each come from a string or from a file, and the in-memory strings go to
    // `prefix`, ahead of the files. An in-memory index with spooled values thus has its pages in
    // `prefix` and its values as the one file.
    SpooledObject o;
    if (!pages.empty()) o.prefix.push_back(std::move(pages));
    if (page_file) o.files.push_back(std::move(*page_file).release());
    if (!values.empty()) o.prefix.push_back(std::move(values));
    if (value_file) {
        o.files.push_back(std::move(*value_file).release());
        // Tells the object how many padding bytes to expect at the start of its last file, which
        // is the value file here.
        o.last_file_lead = value_lead;
    }
    o.len = total_len;
    return o;
}

StorageResult<std::string> PagedIndexParts::read_all() {
    // Copies instead of moving, so the parts can still be turned into an object afterwards. The
    // pieces are joined in object order: pages, then values.
    std::string out = pages;
    if (page_file) out += KORVEL_TRY(page_file->read_at(0, page_region_len));
    out += values;
    // Starts after the lead, so the padding does not appear in the result.
    if (value_file) out += KORVEL_TRY(value_file->read_at(value_lead, value_len));
    return out;
}

}  // namespace korvel
