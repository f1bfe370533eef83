// The paged index container: a B+-tree of 4096-byte pages behind a 64-byte header, optionally
// followed by a value region. Positions are relative to the index base (where its header lies).
// This file is the one codec of the fixed parts, used by every builder and every reader.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/little_endian.h"
#include "storage/store/object_store.h"

namespace korvel {

enum class PagedIndexKind : uint8_t {
    Unique = 1,
    Equality = 2,
    NodeLocator = 3,
    EdgePoint = 4,
    NodeRecord = 5,
    LabelMembership = 6,
};

// The variant name alone ("NodeRecord"), as messages print a kind.
std::string_view paged_kind_name(PagedIndexKind kind);
// Kinds 2, 4 and 5 keep their values in the value region; the others inline in the leaves.
bool paged_kind_is_external(PagedIndexKind kind);

namespace paged_index {
inline constexpr uint64_t kHeaderSize = 64;
inline constexpr uint64_t kPageSize = 4096;
inline constexpr uint64_t kBodyOffset = 16;
inline constexpr uint64_t kBodySize = kPageSize - kBodyOffset;  // 4080
inline constexpr uint32_t kNoPage = 0xFFFFFFFF;
inline constexpr uint64_t kMaxKeyLen = 65535;
inline constexpr uint8_t kLeafPage = 0;
inline constexpr uint8_t kInternalPage = 1;
inline constexpr std::string_view kMagicV1 = "KORVPG01";
inline constexpr std::string_view kMagicV2 = "KORVPG02";

// Every failure of the paged-index family is an invariant violation with a fixed text.
inline StorageError fail(std::string_view message) { return StorageError::invariant(message); }
}  // namespace paged_index

struct PagedIndexHeader {
    PagedIndexKind kind = PagedIndexKind::Unique;
    bool v2 = true;
    uint32_t root_page = 0;
    uint32_t page_count = 0;
    uint32_t leaf_count = 0;
    uint64_t entry_count = 0;
    uint64_t value_region_offset = 0;

    // The 64 header bytes; the V2 checksum is computed last, over every other byte.
    std::string encode() const;
    // Checks in a fixed order (length, magic, V2 checksum, kind, expected kind, page size,
    // bounds) and stops at the first failure. Only the first 64 bytes are read.
    static StorageResult<PagedIndexHeader> decode(std::string_view bytes, PagedIndexKind expected);
};

namespace paged_index {

// CRC-32 of a header's checked bytes (0..44 then 48..64); `header` holds at least 64 bytes.
uint32_t header_crc(std::string_view header);
// The page checksum of the version's coverage; `page` holds exactly 4096 bytes.
uint32_t page_crc(std::string_view page, bool v2);

// Readers that verify end to end refuse V1 objects with this.
StorageResult<void> v1_fallback_error(bool v2);

// Exactly 4096 bytes whose stored checksum matches the version's coverage.
StorageResult<void> verify_page(std::string_view page, bool v2);

// One 4096-byte page: type, count, next leaf, checksum, body, zero padding.
StorageResult<std::string> build_page(bool v2, uint8_t page_type, uint32_t entry_count,
                                      uint32_t next_leaf, std::string_view body);

struct ExternalRef {
    uint64_t offset = 0;  // from the value region start
    uint32_t length = 0;
    std::optional<uint32_t> crc;  // V2 only
};

// A decoded leaf entry; the views point into the page bytes given to decode_leaf.
struct LeafEntry {
    std::string_view key;
    std::string_view inline_value;      // inline kinds
    std::optional<ExternalRef> external;  // external kinds
};

struct InternalEntry {
    std::string_view separator;  // into the page bytes
    uint32_t child = 0;
};

// The entries of a leaf (the count at byte 4, entries from byte 16). Does not verify the page.
StorageResult<std::vector<LeafEntry>> decode_leaf(std::string_view page, PagedIndexKind kind,
                                                  bool v2);
// The (separator, child) entries of an internal page. Does not verify the page.
StorageResult<std::vector<InternalEntry>> decode_internal(std::string_view page);

// The same decoding, handing each entry to `visit` in page order instead of collecting them
// (hot read paths). `visit` returns false to stop early: a point lookup on a page whose
// checksum already held needs no entry past the ones it looks for. A truncated entry fails
// after the entries before it were visited. Returns the page's stored entry count.
template <class Visit>
StorageResult<uint32_t> for_each_leaf_entry(std::string_view page, PagedIndexKind kind, bool v2, Visit&& visit);
template <class Visit>
StorageResult<uint32_t> for_each_internal_entry(std::string_view page, Visit&& visit);

// The little-endian u32 at `offset`, or "truncated paged-index u32".
StorageResult<uint32_t> read_u32_at(std::string_view bytes, uint64_t offset);

// [base, base + 64).
StorageResult<ByteRange> header_byte_range(uint64_t base);
// [base + 64 + 4096 * id, + 4096).
StorageResult<ByteRange> page_byte_range(uint64_t base, uint32_t page_id);
// [region_start + offset, + length).
StorageResult<ByteRange> external_value_range(uint64_t region_start, uint64_t offset,
                                              uint64_t length);

// Byte-string order (unsigned bytes, a prefix first) as <0, 0, >0, comparing eight bytes at a
// time: lookups compare a key against every entry they walk past.
inline int key_compare(std::string_view a, std::string_view b) {
    const size_t n = std::min(a.size(), b.size());
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t x, y;
        std::memcpy(&x, a.data() + i, 8);
        std::memcpy(&y, b.data() + i, 8);
        if (x != y) {
            if constexpr (std::endian::native == std::endian::little) {
                x = __builtin_bswap64(x);
                y = __builtin_bswap64(y);
            }
            return x < y ? -1 : 1;
        }
    }
    for (; i < n; ++i) {
        const uint8_t x = static_cast<uint8_t>(a[i]), y = static_cast<uint8_t>(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

namespace detail {
// A u16 length and that many bytes at `pos`; the name of the field that ran out, or null.
inline const char* read_sized(const char* p, size_t size, size_t& pos, std::string_view& out) {
    if (pos > size || size - pos < 2) return "truncated paged-index u16";
    const size_t len = le::load_u16(p + pos);
    pos += 2;
    if (size - pos < len) return "truncated paged-index page";
    out = std::string_view(p + pos, len);
    pos += len;
    return nullptr;
}
}  // namespace detail

namespace detail {
// An external reference's bytes: offset (u64), length (u32) and, in V2, checksum (u32).
inline size_t reference_size(bool v2) { return v2 ? 16 : 12; }
// The reference at `p`, whose bytes are known to be in the page.
inline ExternalRef reference_at(const char* p, bool v2) {
    ExternalRef r;
    r.offset = le::load_u64(p);
    r.length = le::load_u32(p + 8);
    if (v2) r.crc = le::load_u32(p + 12);
    return r;
}

// The position of a walk over a page's entries and the entries it has still to read.
class EntryWalk {
public:
    EntryWalk(std::string_view page, uint32_t count) : p_(page.data()), size_(page.size()), remaining_(count) {}
    bool done() const { return remaining_ == 0; }

protected:
    // Whether the entry at the position has the learned shape (`stride_` bytes whose key length,
    // and inline value length when `value_len` is given, are the learned ones) and fits the page.
    bool next_has_shape(bool check_value) const {
        return stride_ != 0 && size_ - pos_ >= stride_ && le::load_u16(p_ + pos_) == key_len_ &&
               (!check_value || le::load_u16(p_ + pos_ + 2 + key_len_) == value_len_);
    }
    void learn_shape(size_t entry_start, size_t key_len, size_t value_len) {
        stride_ = pos_ - entry_start;
        key_len_ = static_cast<uint16_t>(key_len);
        value_len_ = static_cast<uint16_t>(value_len);
    }

    const char* p_;
    size_t size_;
    size_t pos_ = kBodyOffset;
    uint32_t remaining_;
    // The shape of the last entry read field by field. Pages usually hold entries of one shape
    // (fixed-size keys and values); while the next entry has it, the walk steps by a constant
    // instead of waiting on each length it loads, which is most of a page walk's time.
    size_t stride_ = 0;
    uint16_t key_len_ = 0;
    uint16_t value_len_ = 0;
};
}  // namespace detail

// Step-by-step walks over the entries of one page, for the hot read paths that drive them
// directly (a point lookup stops at the entries it looks for). Each step checks every field
// against the bytes left and names the first field that runs out; nothing is allocated. The
// entry views point into the page.
class LeafCursor : public detail::EntryWalk {
public:
    LeafCursor(std::string_view page, uint32_t count, PagedIndexKind kind, bool v2)
        : EntryWalk(page, count), external_(paged_kind_is_external(kind)), v2_(v2) {}
    // The next entry into `e` (requires !done()); null, or the text of the field that ran out.
    const char* next(LeafEntry& e) {
        const char* bad = next_key(e);
        if (!bad) value(e);
        return bad;
    }
    // As next, but an external reference the entry's shape already placed in the page is left
    // to value(): a point lookup walks past many entries for the one whose value it wants.
    const char* next_key(LeafEntry& e) {
        --remaining_;
        const char* at = p_ + pos_;
        if (next_has_shape(!external_)) {
            e.key = std::string_view(at + 2, key_len_);
            if (external_) pending_ = at + 2 + key_len_;
            else e.inline_value = std::string_view(at + 4 + key_len_, value_len_);
            pos_ += stride_;
            return nullptr;
        }
        return read_fields(e);
    }
    // Completes the entry next_key last read into `e`.
    void value(LeafEntry& e) const {
        if (pending_) e.external = detail::reference_at(pending_, v2_);
    }

private:
    // Reads the entry at the position field by field, naming the first field that runs out
    // (apart from next_key, so that its step by the shape stays small enough to inline). A
    // reference is only bounds-checked here, as one the shape placed: most entries a lookup
    // passes are not the one it wants.
    const char* read_fields(LeafEntry& e) {
        const size_t start = pos_;
        if (const char* bad = detail::read_sized(p_, size_, pos_, e.key)) return bad;
        if (external_) {
            const size_t left = size_ - pos_;
            if (left < 8) return "truncated paged-index u64";
            if (left < reference_size()) return "truncated paged-index u32";
            pending_ = p_ + pos_;
            pos_ += reference_size();
        } else if (const char* bad = detail::read_sized(p_, size_, pos_, e.inline_value)) {
            return bad;
        }
        learn_shape(start, e.key.size(), e.inline_value.size());
        return nullptr;
    }
    size_t reference_size() const { return detail::reference_size(v2_); }

    bool external_;
    bool v2_;
    const char* pending_ = nullptr;  // the last entry's reference, when next_key left it
};

// A leaf read as an array: the first entry is read as a walk reads it, and entry i is taken to
// lie at i strides of its shape from the body's start. Made only when `count` such entries fit
// the page, so every position it hands out is in bounds whatever the page holds; whether the
// entries really have that shape is for the caller to ask (shaped_below) before trusting what
// it found, since a walk would read an entry of another shape elsewhere. Nothing is allocated.
class StridedLeaf {
public:
    // None when the leaf has no entries, its first entry is cut (a walk names that field), or
    // `count` strides overrun the page.
    static std::optional<StridedLeaf> of(std::string_view page, uint32_t count, PagedIndexKind kind, bool v2) {
        if (count == 0) return std::nullopt;
        LeafCursor cursor(page, count, kind, v2);
        LeafEntry first;
        if (cursor.next_key(first)) return std::nullopt;
        const bool external = paged_kind_is_external(kind);
        const size_t stride = 2 + first.key.size() + (external ? detail::reference_size(v2) : 2 + first.inline_value.size());
        if (stride > (page.size() - kBodyOffset) / count) return std::nullopt;
        return StridedLeaf(page.data(), count, stride, first.key.size(), first.inline_value.size(), external, v2);
    }
    uint32_t size() const { return count_; }
    // The key of entry i < size(), as the shape places it.
    std::string_view key(uint32_t i) const { return std::string_view(at(i) + 2, key_len_); }
    // Entry i < size() with its value or reference, as the shape places them.
    LeafEntry entry(uint32_t i) const {
        LeafEntry e;
        e.key = key(i);
        const char* v = at(i) + 2 + key_len_;
        if (!external_) {
            e.inline_value = std::string_view(v + 2, value_len_);
            return e;
        }
        e.external = detail::reference_at(v, v2_);
        return e;
    }
    // Whether entries [0, end) carry the first entry's length fields, so that a walk reads
    // exactly these entries at these positions (and finds nothing cut among them). end <= size().
    bool shaped_below(uint32_t end) const {
        for (uint32_t i = 1; i < end; ++i) {
            const char* e = at(i);
            if (le::load_u16(e) != key_len_ || (!external_ && le::load_u16(e + 2 + key_len_) != value_len_))
                return false;
        }
        return true;
    }

private:
    StridedLeaf(const char* p, uint32_t count, size_t stride, size_t key_len, size_t value_len, bool external, bool v2)
        : p_(p), count_(count), stride_(stride), key_len_(key_len), value_len_(value_len), external_(external), v2_(v2) {}
    const char* at(uint32_t i) const { return p_ + kBodyOffset + stride_ * i; }

    const char* p_;
    uint32_t count_;
    size_t stride_;
    size_t key_len_;
    size_t value_len_;
    bool external_;
    bool v2_;
};

class InternalCursor : public detail::EntryWalk {
public:
    using EntryWalk::EntryWalk;
    // The next entry into `e` (requires !done()); null, or the text of the field that ran out.
    const char* next(InternalEntry& e) {
        --remaining_;
        const char* at = p_ + pos_;
        if (next_has_shape(false)) {
            e.separator = std::string_view(at + 2, key_len_);
            e.child = le::load_u32(at + 2 + key_len_);
            pos_ += stride_;
            return nullptr;
        }
        const size_t start = pos_;
        if (const char* bad = detail::read_sized(p_, size_, pos_, e.separator)) return bad;
        if (size_ - pos_ < 4) return "truncated paged-index u32";
        e.child = le::load_u32(p_ + pos_);
        pos_ += 4;
        learn_shape(start, e.separator.size(), 0);
        return nullptr;
    }
};

namespace detail {
template <class Entry, class Cursor, class Visit>
StorageResult<uint32_t> visit_entries(Cursor cursor, uint32_t count, Visit& visit) {
    while (!cursor.done()) {
        Entry e;
        if (const char* bad = cursor.next(e)) return err(fail(bad));
        if (!visit(e)) break;
    }
    return count;
}
}  // namespace detail

template <class Visit>
StorageResult<uint32_t> for_each_leaf_entry(std::string_view page, PagedIndexKind kind, bool v2, Visit&& visit) {
    const uint32_t count = KORVEL_TRY(read_u32_at(page, 4));
    return detail::visit_entries<LeafEntry>(LeafCursor(page, count, kind, v2), count, visit);
}

template <class Visit>
StorageResult<uint32_t> for_each_internal_entry(std::string_view page, Visit&& visit) {
    const uint32_t count = KORVEL_TRY(read_u32_at(page, 4));
    return detail::visit_entries<InternalEntry>(InternalCursor(page, count), count, visit);
}

}  // namespace paged_index
}  // namespace korvel
