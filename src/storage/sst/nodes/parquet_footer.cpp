/*
 * Rewrites Parquet footers directly in their Thrift compact bytes, without building a metadata
 * object. A file is first split into its row-group bytes and its footer; a cursor then walks the
 * footer's row groups and encodes each one anew with moved offsets and ordinals; last, a footer is
 * rebuilt around a list of such groups and closed with its length and magic. Values that do not
 * change are copied as byte spans, so their meaning need not be known here. Input that does not
 * parse ends in an error and gives no partial result.
 */
#include "storage/sst/nodes/parquet_footer.h"

#include <cstring>
#include <optional>

#include "core/byte_cursor.h"
#include "core/little_endian.h"

namespace korvel::nodes {
namespace {

// Thrift compact type codes.
enum : uint8_t {
    kStop = 0,
    kTrue = 1,
    kFalse = 2,
    kByte = 3,
    kI16 = 4,
    kI32 = 5,
    kI64 = 6,
    kDouble = 7,
    kBinary = 8,
    kList = 9,
    kSet = 10,
    kMap = 11,
    kStruct = 12,
};

// Deeper than any footer we write; a bound on the recursion over bytes we did not check yet.
constexpr int kMaxDepth = 32;

StorageError bad(const std::string& what) { return StorageError::invariant("parquet footer: " + what); }

// The structures whose fields move with the bytes; every other one is copied whole.
enum class Kind { RowGroup, ColumnChunk, ColumnMetaData };

// What becomes of one field of a structure that moves.
enum class Action { Copy, Shift, Ordinal, ColumnChunks, ColumnMetaData };

// Field ids count only within their own structure, so the kind has to be part of the choice: id 9
// is shifted in ColumnMetaData but copied in a RowGroup. An id not listed falls through to Copy,
// which lets unknown fields pass unchanged; a further field that holds a file offset has to be
// listed here, or it would keep its old position.
Action action_of(Kind kind, int64_t id) {
    switch (kind) {
        case Kind::RowGroup:
            if (id == 1) return Action::ColumnChunks;
            if (id == 5) return Action::Shift;  // file_offset
            if (id == 7) return Action::Ordinal;
            break;
        case Kind::ColumnChunk:
            if (id == 3) return Action::ColumnMetaData;
            if (id == 2 || id == 4 || id == 6) return Action::Shift;  // file, offset index, column index
            break;
        case Kind::ColumnMetaData:
            if (id == 9 || id == 10 || id == 11 || id == 14) return Action::Shift;  // data, index, dictionary, bloom
            break;
    }
    return Action::Copy;
}

// The wire type that the rewriting code of an action can parse. Copy takes any type, so kStop is
// only a filler for it, and copy_moved does not ask in that case.
uint8_t expected_type(Action a) {
    switch (a) {
        case Action::Shift: return kI64;
        case Action::Ordinal: return kI16;
        case Action::ColumnChunks: return kList;
        case Action::ColumnMetaData: return kStruct;
        case Action::Copy: break;
    }
    return kStop;
}

// Writes the low seven bits first, with the top bit set on each byte but the last: 300 becomes
// 0xAC 0x02.
void put_varint(std::string& out, uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<char>((v & 0x7F) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}

// Folds the sign into the lowest bit so that small negative numbers stay short: 1 becomes 2 and -1
// becomes 1. The left shift is done unsigned because a large signed value could overflow.
void put_zigzag(std::string& out, int64_t v) {
    put_varint(out, (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63));
}

// Sizes up to 14 share one byte with the element type, so 3 structures give 0x3C. From 15 on the
// high nibble is only a marker and the size follows as a varint: 20 structures give 0xFC 0x14.
void put_list_header(std::string& out, uint64_t size, uint8_t element_type) {
    if (size < 15) {
        out.push_back(static_cast<char>((size << 4) | element_type));
        return;
    }
    out.push_back(static_cast<char>(0xF0 | element_type));
    put_varint(out, size);
}

// The Thrift compact reader over the footer's bytes.
class Cursor {
public:
    explicit Cursor(std::string_view in) : in_(in) {}

    size_t pos() const { return in_.position(); }
    bool at_end() const { return in_.at_end(); }
    std::string_view since(size_t from) const { return in_.since(from); }

    StorageResult<uint8_t> byte() {
        if (auto b = in_.u8()) return *b;
        return err(bad("truncated"));
    }
    // The shifts run 0, 7, up to 63, so at most ten bytes are read; a tenth byte that still
    // announces another one is an error.
    StorageResult<uint64_t> varint() {
        uint64_t v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            const uint8_t b = KORVEL_TRY(byte());
            v |= uint64_t(b & 0x7F) << shift;
            if (!(b & 0x80)) return v;
        }
        return err(bad("varint too long"));
    }
    // Undoes put_zigzag: the lowest bit is the sign, so 3 decodes to 1 ^ -1 = -2.
    StorageResult<int64_t> zigzag() {
        const uint64_t v = KORVEL_TRY(varint());
        return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1);
    }
    StorageResult<void> skip(uint64_t n) {
        if (!in_.skip(n)) return err(bad("truncated"));
        return {};
    }
    // A list or set header: its size (at most the bytes left, as every element takes one) and
    // element type.
    StorageResult<std::pair<uint64_t, uint8_t>> list_header() {
        const uint8_t h = KORVEL_TRY(byte());
        uint64_t size = h >> 4;
        if (size == 15) size = KORVEL_TRY(varint());
        // Callers loop `size` times, so a damaged count has to be refused before they start.
        if (!in_.has(size)) return err(bad("list longer than the footer"));
        return std::pair{size, static_cast<uint8_t>(h & 0x0F)};
    }
    // A field header inside a structure whose last field id was `last`: none at its end.
    StorageResult<std::optional<std::pair<int64_t, uint8_t>>> field_header(int64_t last) {
        const uint8_t h = KORVEL_TRY(byte());
        if (h == kStop) return std::optional<std::pair<int64_t, uint8_t>>{};
        const uint8_t type = h & 0x0F;
        // The high nibble is the distance from the previous id: after field 4, the header 0x16 is
        // field 5 of type i64. A zero nibble means the id is written out in full behind the
        // header. Callers must therefore pass the id of the field just read, and start each
        // structure at 0.
        const int64_t id = (h >> 4) != 0 ? last + (h >> 4) : KORVEL_TRY(zigzag());
        return std::optional{std::pair{id, type}};
    }

    // Steps over one value; a boolean takes a byte only inside a container.
    StorageResult<void> skip_value(uint8_t type, int depth, bool in_container) {
        if (depth > kMaxDepth) return err(bad("nested too deep"));
        switch (type) {
            case kTrue:
            // In a structure the type code in the field header is already the boolean's value, so
            // no byte follows it.
            case kFalse: return in_container ? skip(1) : StorageResult<void>{};
            case kByte: return skip(1);
            case kI16:
            case kI32:
            case kI64: KORVEL_TRY(varint()); return {};
            case kDouble: return skip(8);
            case kBinary: return skip(KORVEL_TRY(varint()));
            case kList:
            case kSet: {
                const auto [size, element] = KORVEL_TRY(list_header());
                for (uint64_t i = 0; i < size; ++i) KORVEL_TRY(skip_value(element, depth + 1, true));
                return {};
            }
            case kMap: {
                const uint64_t size = KORVEL_TRY(varint());
                // An empty map is its zero size alone, with no type byte behind it; reading one
                // here would swallow the next field's header.
                if (size == 0) return {};
                if (!in_.has(size)) return err(bad("map longer than the footer"));
                // One byte holds both types, the key's in the high nibble and the value's in the
                // low one.
                const uint8_t types = KORVEL_TRY(byte());
                for (uint64_t i = 0; i < size; ++i) {
                    KORVEL_TRY(skip_value(types >> 4, depth + 1, true));
                    KORVEL_TRY(skip_value(types & 0x0F, depth + 1, true));
                }
                return {};
            }
            case kStruct: {
                int64_t last = 0;
                while (auto field = KORVEL_TRY(field_header(last))) {
                    last = field->first;
                    KORVEL_TRY(skip_value(field->second, depth + 1, false));
                }
                return {};
            }
            default: return err(bad("unknown type " + std::to_string(type)));
        }
    }

private:
    ByteCursor in_;
};

// How far the bytes of one row group move, and its number in the joined file. The same values are
// handed down to its chunks and their metadata, because offsets on each of these levels count from
// the start of the file.
struct Moves {
    int64_t shift = 0;
    int64_t ordinal = 0;
};

// Copies the structure at `c` to `out`, field headers as written, with the fields that name
// positions in the file moved.
StorageResult<void> copy_moved(Cursor& c, Kind kind, const Moves& m, std::string& out) {
    int64_t last = 0;
    while (true) {
        const size_t head_at = c.pos();
        auto field = KORVEL_TRY(c.field_header(last));
        // The header can stay as written because no field is dropped, added or reordered, so the
        // id distances remain true. At the end of the structure this also copies the stop byte,
        // before the return below.
        out.append(c.since(head_at));
        if (!field) return {};
        const auto [id, type] = *field;
        last = id;
        const Action a = action_of(kind, id);
        // A value about to be rewritten must have the type its parser expects, or the cursor would
        // fall out of step with the bytes.
        if (a != Action::Copy && type != expected_type(a))
            return err(bad("field " + std::to_string(id) + " has type " + std::to_string(type)));
        const size_t value_at = c.pos();
        switch (a) {
            case Action::Copy:
                KORVEL_TRY(c.skip_value(type, 1, false));
                out.append(c.since(value_at));
                break;
            case Action::Shift: {
                // An absolute offset is never 0 (the magic is there); 0 means unset.
                const int64_t v = KORVEL_TRY(c.zigzag());
                // The number is encoded anew because its length can change: with a shift of 1000,
                // offset 4 becomes 1004 and grows from one byte to two.
                put_zigzag(out, v > 0 ? v + m.shift : v);
                break;
            }
            case Action::Ordinal:
                // The old ordinal is read only to move the cursor past it. A row group without
                // this field does not gain one.
                KORVEL_TRY(c.zigzag());
                put_zigzag(out, static_cast<int16_t>(m.ordinal));
                break;
            case Action::ColumnMetaData: KORVEL_TRY(copy_moved(c, Kind::ColumnMetaData, m, out)); break;
            case Action::ColumnChunks: {
                const auto [size, element] = KORVEL_TRY(c.list_header());
                if (element != kStruct) return err(bad("column chunks are not structures"));
                // `value_at` marks the start of the list, so this copies just its header. The size
                // in it stays right, as each chunk is rewritten in its place.
                out.append(c.since(value_at));
                for (uint64_t i = 0; i < size; ++i) KORVEL_TRY(copy_moved(c, Kind::ColumnChunk, m, out));
                break;
            }
        }
    }
}

// FileMetaData fields.
constexpr int64_t kNumRows = 3;
constexpr int64_t kRowGroups = 4;

}  // namespace

// Works from the back, where the footer is followed by its length in four little-endian bytes and
// the magic. In a 100-byte file with a 30-byte footer, the footer starts at 100 - 4 - 4 - 30 = 62
// and the row groups fill bytes 4 to 61. `file` must outlive the returned views.
StorageResult<ParquetFileParts> split_parquet_file(std::string_view file) {
    const size_t magic = kParquetMagic.size();
    if (file.size() < 2 * magic + 4 || file.substr(0, magic) != kParquetMagic ||
        file.substr(file.size() - magic) != kParquetMagic)
        return err(bad("not a whole Parquet file"));
    const uint32_t len = le::load_u32(file.data() + file.size() - magic - 4);
    // The size check above keeps this subtraction from wrapping, and passing this test puts the
    // footer's start at or behind the end of the leading magic.
    if (len > file.size() - 2 * magic - 4) return err(bad("footer longer than the file"));
    const size_t footer_at = file.size() - magic - 4 - len;
    return ParquetFileParts{file.substr(magic, footer_at - magic), file.substr(footer_at, len)};
}

// Each group becomes a string of its own without a list header, so groups from several footers can
// be gathered under one. `shift` is a difference: a file's offsets already count its leading
// magic, so a group placed behind 500 bytes of earlier row groups moves by 500.
StorageResult<std::vector<std::string>> moved_row_groups(std::string_view footer, int64_t shift,
                                                         int64_t first_ordinal) {
    Cursor c(footer);
    std::vector<std::string> out;
    int64_t last = 0;
    bool seen = false;
    while (auto field = KORVEL_TRY(c.field_header(last))) {
        last = field->first;
        if (field->first != kRowGroups) {
            KORVEL_TRY(c.skip_value(field->second, 1, false));
            continue;
        }
        if (field->second != kList) return err(bad("row groups are not a list"));
        const auto [size, element] = KORVEL_TRY(c.list_header());
        if (element != kStruct) return err(bad("row groups are not structures"));
        for (uint64_t i = 0; i < size; ++i) {
            std::string group;
            KORVEL_TRY(copy_moved(c, Kind::RowGroup, Moves{shift, first_ordinal + static_cast<int64_t>(i)}, group));
            out.push_back(std::move(group));
        }
        // Set by the list itself and not by its elements, so an empty list passes and only a
        // missing one is refused.
        seen = true;
    }
    if (!seen) return err(bad("no row groups"));
    // The stop byte must be the footer's last; bytes behind it mean that the stated length and the
    // structure disagree.
    if (!c.at_end()) return err(bad("bytes after the file metadata"));
    return out;
}

// Uses `footer` as a template and swaps two values in place. Nothing is inserted, so both fields
// must already be there.
StorageResult<std::string> footer_with_row_groups(std::string_view footer, int64_t num_rows,
                                                  const std::vector<std::string>& row_groups) {
    Cursor c(footer);
    std::string out;
    int64_t last = 0;
    int replaced = 0;
    while (true) {
        const size_t head_at = c.pos();
        auto field = KORVEL_TRY(c.field_header(last));
        out.append(c.since(head_at));
        if (!field) break;
        const auto [id, type] = *field;
        last = id;
        const size_t value_at = c.pos();
        // The old value is stepped over first because each branch below needs the cursor behind
        // it; the last branch copies the span just crossed.
        KORVEL_TRY(c.skip_value(type, 1, false));
        if (id == kNumRows && type == kI64) {
            put_zigzag(out, num_rows);
            ++replaced;
        } else if (id == kRowGroups && type == kList) {
            put_list_header(out, row_groups.size(), kStruct);
            for (const auto& g : row_groups) out.append(g);
            ++replaced;
        } else {
            out.append(c.since(value_at));
        }
    }
    // A field that is missing or has another wire type was not swapped and leaves this count
    // short; without the check the result would still carry old values.
    if (replaced != 2) return err(bad("no row count or row groups"));
    if (!c.at_end()) return err(bad("bytes after the file metadata"));
    return out;
}

// The counterpart of split_parquet_file. The length covers the footer alone and has 32 bits, so
// the footer must stay below 4 GiB.
std::string parquet_file_tail(std::string_view footer) {
    std::string out(footer);
    const auto len = static_cast<uint32_t>(footer.size());
    le::append_u32(out, len);
    out.append(kParquetMagic);
    return out;
}

}  // namespace korvel::nodes
