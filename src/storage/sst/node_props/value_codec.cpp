/*
 * Converts property values to their encoded bytes and back, each value being a tag byte followed
 * by little-endian fields. Encoding is split in two: a measuring pass computes the size and
 * applies the configured limits, and a streaming pass emits the bytes in chunks without checking
 * those limits. The sizes computed by the first must match what the second writes, so a layout
 * change has to be made in both and in the decoder. Decoding keeps open lists and maps on an
 * explicit stack instead of recursing, and carries its position and element count in the cursor.
 * Bad values are precondition errors when encoding and corruption when decoding.
 */
#include "storage/sst/node_props/value_codec.h"

#include "core/utf8.h"

#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "storage/sst/node_props/format.h"

namespace korvel::property_pages {
namespace {

using node_property_pages::corrupt;
constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

StorageError pre(std::string m) { return StorageError::precondition(std::move(m)); }
StorageError u32_exceeded(const char* what) { return pre(std::string(what) + " length exceeds u32"); }

// Checked a + b for the wire-length sums; false on overflow.
bool add(uint64_t& acc, uint64_t n) {
    // `acc` keeps its old sum when the addition would wrap.
    if (acc > kU64Max - n) return false;
    acc += n;
    return true;
}

// The encoded size of a value that nests nothing and has no element array (every kind but list,
// map and the two vectors), or none.
std::optional<uint64_t> flat_size(const Value& v) {
    // Sizes include the tag byte, and strings and byte strings add a 4-byte length: "abc" takes 1
    // + 4 + 3 = 8 bytes.
    switch (v.kind()) {
        case Value::Kind::Null: return 1;
        case Value::Kind::Bool: return 2;
        case Value::Kind::I64:
        case Value::Kind::F64:
        case Value::Kind::DateTime: return 9;
        case Value::Kind::Date: return 5;
        case Value::Kind::Str: return 5 + static_cast<uint64_t>(std::get<std::string>(v.variant()).size());
        case Value::Kind::Bytes: return 5 + static_cast<uint64_t>(std::get<ByteString>(v.variant()).bytes.size());
        default: return std::nullopt;
    }
}

// One instance serves one top-level value, because `elements` counts across the whole tree. The
// walk recurses, and its depth is bounded by the check at the start of run().
struct Measure {
    const NodePropertyLimits& limits;
    uint64_t elements = 0;
    // The variable of the limit a refusal broke; stays null for the format's own u32 bounds.
    const char* variable = nullptr;

    // Tests before counting, so exactly max_value_elements elements are accepted and the next one
    // is refused.
    StorageResult<void> count_one() {
        if (elements == kU64Max)
            return err(StorageError::invariant("node property Value elements exceed u64"));
        if (elements >= limits.max_value_elements) return err(elements_exceeded());
        ++elements;
        return {};
    }
    // Adds first and compares afterwards, which admits the same maximum as count_one(). After a
    // refusal `elements` stays above the limit, so the walk must not go on.
    StorageResult<void> count_many(uint64_t n) {
        if (!add(elements, n))
            return err(StorageError::invariant("node property Value elements exceed u64"));
        if (elements > limits.max_value_elements) return err(elements_exceeded());
        return {};
    }
    // Also records the variable behind the refusal, so it should be called only when the limit has
    // really been broken.
    StorageError elements_exceeded() {
        variable = "KORVEL_NODE_PROPERTY_MAX_VALUE_ELEMENTS";
        return pre("node property Value elements exceed " + std::to_string(limits.max_value_elements));
    }

    // Returns the encoded size of `v` including everything nested in it. The top value is at depth
    // 0, and a value at exactly max_value_depth still passes.
    StorageResult<uint64_t> run(const Value& v, uint64_t depth) {
        if (depth > limits.max_value_depth) {
            variable = "KORVEL_NODE_PROPERTY_MAX_VALUE_DEPTH";
            return err(pre("node property Value depth exceeds " + std::to_string(limits.max_value_depth)));
        }
        KORVEL_TRY(count_one());
        uint64_t size = 0;
        const auto& var = v.variant();
        switch (v.kind()) {
            case Value::Kind::Null:
            case Value::Kind::Bool:
            case Value::Kind::I64:
            case Value::Kind::F64:
            case Value::Kind::DateTime:
            case Value::Kind::Date: size = *flat_size(v); break;
            case Value::Kind::Str:
            case Value::Kind::Bytes: {
                const bool is_str = v.kind() == Value::Kind::Str;
                // Subtracting the 5 bytes of tag and length field gives back the content length,
                // which is what has to fit the 4-byte field.
                if (*flat_size(v) - 5 > kU32Max)
                    return err(u32_exceeded(is_str ? "node property String" : "node property Bytes"));
                size = *flat_size(v);
                break;
            }
            case Value::Kind::Vec: {
                const uint64_t n = std::get<std::vector<float>>(var).size();
                // A vector counts as one element plus one for each component, so three floats make
                // 4 elements and 5 + 4 * 3 = 17 bytes. The u32 check comes before the
                // multiplication and keeps it from overflowing.
                KORVEL_TRY(count_many(n));
                if (n > kU32Max) return err(u32_exceeded("node property vector"));
                size = 5 + 4 * n;
                break;
            }
            case Value::Kind::VecI8: {
                const uint64_t n = std::get<Int8Vector>(var).codes.size();
                KORVEL_TRY(count_many(n));
                if (n > kU32Max) return err(u32_exceeded("node property int8 vector"));
                // The 9 fixed bytes are the tag, the 4-byte count and the 4-byte scale that
                // follows the codes.
                size = 9 + n;
                break;
            }
            case Value::Kind::List: {
                const auto& list = std::get<ValueList>(var);
                if (list.size() > kU32Max) return err(u32_exceeded("node property List"));
                // Starts with the tag and the count. Elements are not counted here, because each
                // counts itself in its own run(): a list of an I64 and a Null takes 5 + 9 + 1 = 15
                // bytes and 3 elements.
                size = 5;
                for (const Value& e : list) {
                    const uint64_t s = KORVEL_TRY(run(e, depth + 1));
                    if (!add(size, s)) return err(pre("List wire length exceeds usize"));
                }
                break;
            }
            case Value::Kind::Map: {
                const auto& map = std::get<PropertyMap>(var);
                if (map.size() > kU32Max) return err(u32_exceeded("node property Map"));
                size = 5;
                for (const auto& [key, e] : map) {
                    if (key.size() > limits.max_name_bytes) {
                        variable = "KORVEL_NODE_PROPERTY_MAX_NAME_BYTES";
                        return err(pre("node property Map key requires " + std::to_string(key.size()) +
                                       " bytes, above " + std::to_string(limits.max_name_bytes)));
                    }
                    if (key.size() > kU32Max) return err(u32_exceeded("node property Map key"));
                    const uint64_t s = KORVEL_TRY(run(e, depth + 1));
                    // Every entry costs a 4-byte key length, the key and the value; keys add bytes
                    // but no elements. A map of "ab" to true comes to 5 + 4 + 2 + 2 = 13 bytes.
                    uint64_t entry = 4;
                    if (!add(entry, key.size()) || !add(entry, s) || !add(size, entry))
                        return err(pre("Map wire length exceeds usize"));
                }
                break;
            }
        }
        // Since run() is recursive, this ceiling is applied to nested values too, before their
        // sizes are added to the enclosing one.
        if (size > limits.max_value_bytes) {
            variable = "KORVEL_NODE_PROPERTY_MAX_VALUE_BYTES";
            return err(pre("encoded node property value exceeds " +
                           std::to_string(limits.max_value_bytes) + " bytes"));
        }
        return size;
    }
};

// Collects encoded bytes and hands them to the sink in chunks of at most 16384 bytes.
class Streamer {
public:
    // No chunk reserved up front: most values are a few bytes and fit the string's own inline
    // room, and one 16 KiB allocation per cell cost more than encoding it.
    explicit Streamer(const ByteSink& sink) : sink_(sink) {}

    // A full buffer is flushed at once, so `take` is at least 1 on every pass and the loop makes
    // progress. With 16380 bytes buffered, a 10-byte input is split into 4 bytes, a flush, and 6
    // bytes.
    StorageResult<void> put(std::string_view b) {
        while (!b.empty()) {
            const size_t take = std::min(b.size(), kChunk - buf_.size());
            buf_.append(b.substr(0, take));
            b.remove_prefix(take);
            if (buf_.size() == kChunk) KORVEL_TRY(flush());
        }
        return {};
    }
    // Shifting out the bytes gives little-endian output whatever the host's byte order. `width`
    // may be at most 8, the size of `tmp`.
    StorageResult<void> le(uint64_t v, int width) {
        char tmp[8];
        for (int i = 0; i < width; ++i) tmp[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
        return put(std::string_view(tmp, static_cast<size_t>(width)));
    }
    StorageResult<void> flush() {
        if (buf_.empty()) return {};
        if (written_ > kU64Max - buf_.size())
            return err(StorageError::invariant("streamed node property Value exceeds u64"));
        // Bytes are counted as they go to the sink, so written() is the full size only after a
        // last flush(). The buffer is cleared and refilled once the sink returns; a sink that
        // needs the bytes later has to keep its own copy.
        written_ += buf_.size();
        KORVEL_TRY(sink_(buf_));
        buf_.clear();
        return {};
    }
    uint64_t written() const { return written_; }

    StorageResult<void> value(const Value& v) {
        char head[9];
        std::string_view tail;
        // A result of 0 means a vector, list or map, which is written below; any other kind is
        // finished with its head and tail.
        if (const size_t n = scalar_value_parts(v, head, tail)) {
            KORVEL_TRY(put(std::string_view(head, n)));
            return put(tail);
        }
        const auto& var = v.variant();
        // The tag is the numeric value of Value::Kind, while read_head() switches on npp::Tag. The
        // numbers of the two enumerations have to stay equal, and changing them changes the stored
        // format.
        KORVEL_TRY(le(static_cast<uint8_t>(v.kind()), 1));
        switch (v.kind()) {
            case Value::Kind::Vec: {
                const auto& f = std::get<std::vector<float>>(var);
                // Counts are written in 4 bytes, which would cut off a larger one. measure_value()
                // refuses such values, so it has to accept a value before it is streamed.
                KORVEL_TRY(le(f.size(), 4));
                for (float x : f) {
                    uint32_t bits;
                    std::memcpy(&bits, &x, 4);
                    KORVEL_TRY(le(bits, 4));
                }
                return {};
            }
            case Value::Kind::VecI8: {
                const auto& q = std::get<Int8Vector>(var);
                KORVEL_TRY(le(q.codes.size(), 4));
                KORVEL_TRY(put(std::string_view(reinterpret_cast<const char*>(q.codes.data()),
                                                q.codes.size())));
                uint32_t bits;
                std::memcpy(&bits, &q.scale, 4);
                return le(bits, 4);
            }
            case Value::Kind::List: {
                const auto& list = std::get<ValueList>(var);
                KORVEL_TRY(le(list.size(), 4));
                for (const Value& e : list) KORVEL_TRY(value(e));
                return {};
            }
            case Value::Kind::Map: {
                const auto& map = std::get<PropertyMap>(var);
                KORVEL_TRY(le(map.size(), 4));
                // Entries go out in the map's iteration order, and read_key() accepts them only
                // when the keys ascend strictly.
                for (const auto& [k, e] : map) {
                    KORVEL_TRY(le(k.size(), 4));
                    KORVEL_TRY(put(k));
                    KORVEL_TRY(value(e));
                }
                return {};
            }
            default: break;  // the scalars, above
        }
        return {};
    }

private:
    static constexpr size_t kChunk = 16384;
    // Held by reference, so the sink has to outlive the Streamer.
    const ByteSink& sink_;
    std::string buf_;
    uint64_t written_ = 0;
};

// ---- decoding ----

StorageResult<std::string_view> take(ValueCursor& c, uint64_t n) {
    // Ruling out a wrap first makes the sum in the next test meaningful. The cursor moves only on
    // success, and the returned view points into the cursor's bytes.
    if (c.pos > kU64Max - n) return err(corrupt("node property Value cursor overflows"));
    if (c.pos + n > c.bytes.size()) return err(corrupt("node property Value is truncated"));
    std::string_view out = c.bytes.substr(c.pos, static_cast<size_t>(n));
    c.pos += static_cast<size_t>(n);
    return out;
}
StorageResult<uint64_t> take_le(ValueCursor& c, int width) {
    const std::string_view b = KORVEL_TRY(take(c, static_cast<uint64_t>(width)));
    return npp::get_le(b, 0, width);
}

StorageError elements_exceeded(const ValueCursor& c) {
    return corrupt("node property Value elements exceed " + std::to_string(c.limits->max_value_elements));
}

// A collection count: bounded by the element limit, and (for vectors) added to the counter.
StorageResult<uint64_t> collection_count(ValueCursor& c, bool add_to_counter) {
    const uint64_t n = KORVEL_TRY(take_le(c, 4));
    // The declared count is tested before any element is read, so a huge count fails before memory
    // is set aside for it. c.elements already includes the collection itself: with a limit of 10
    // and 8 counted so far, a vector of 3 is refused.
    if (n > c.limits->max_value_elements)
        return err(corrupt("node property Value collection exceeds " +
                           std::to_string(c.limits->max_value_elements) + " elements"));
    if (c.elements > kU64Max - n) return err(corrupt("node property Value element count overflows"));
    if (c.elements + n > c.limits->max_value_elements) return err(elements_exceeded(c));
    // Vector components have no head of their own and are added here. List and map elements are
    // counted one by one in read_head(), so adding them here would count them twice.
    if (add_to_counter) c.elements += n;
    return n;
}

// A list or map being filled while its elements are decoded.
struct Frame {
    bool is_map = false;
    // Starts above zero, since empty collections are finished without a frame.
    uint64_t remaining = 0;
    uint32_t child_depth = 0;
    ValueList list;
    PropertyMap map;
    // Still holds the previous key when read_key() compares the next one, which is why it is
    // copied into the map and not moved.
    std::string key;       // key of the map value being decoded
    bool has_key = false;  // a previous key exists (for the order check)
};

// Reads the head of one value at `depth`: true with a finished value in `out`, or false after
// pushing a frame for a non-empty list or map on `stack`.
StorageResult<bool> read_head(ValueCursor& c, uint32_t depth, std::vector<Frame>& stack, Value& out) {
    if (depth > c.limits->max_value_depth)
        return err(corrupt("node property Value depth exceeds " + std::to_string(c.limits->max_value_depth)));
    if (c.elements == kU64Max) return err(corrupt("node property Value element count overflows"));
    // Counts the value before reading its tag, by the same rule as count_one(): with a limit of 3,
    // `before` may be 0, 1 or 2, and a fourth value is refused.
    const uint64_t before = c.elements++;
    if (before >= c.limits->max_value_elements) return err(elements_exceeded(c));
    const uint8_t tag = static_cast<uint8_t>(KORVEL_TRY(take_le(c, 1)));
    switch (static_cast<npp::Tag>(tag)) {
        case npp::Tag::Null:
            out = Value::null();
            return true;
        case npp::Tag::Bool: {
            const uint64_t b = KORVEL_TRY(take_le(c, 1));
            // Accepting just 0 and 1 leaves a single encoding for each boolean.
            if (b > 1) return err(corrupt("node property Bool has a non-canonical byte"));
            out = Value::boolean(b == 1);
            return true;
        }
        case npp::Tag::I64:
            out = Value::i64(static_cast<int64_t>(KORVEL_TRY(take_le(c, 8))));
            return true;
        case npp::Tag::DateTime:
            out = Value::date_time(static_cast<int64_t>(KORVEL_TRY(take_le(c, 8))));
            return true;
        case npp::Tag::F64: {
            const uint64_t bits = KORVEL_TRY(take_le(c, 8));
            double d;
            std::memcpy(&d, &bits, 8);
            out = Value::f64(d);
            return true;
        }
        case npp::Tag::Date:
            // Narrowing to 32 bits before the signed cast restores negative days: four FF bytes
            // become -1, not 4294967295.
            out = Value::date(static_cast<int32_t>(static_cast<uint32_t>(KORVEL_TRY(take_le(c, 4)))));
            return true;
        case npp::Tag::Str:
        case npp::Tag::Bytes: {
            const uint64_t n = KORVEL_TRY(take_le(c, 4));
            // The length is checked against the bytes present before the string is copied, so a
            // false length cannot cause a large allocation.
            const std::string_view b = KORVEL_TRY(take(c, n));
            if (tag == static_cast<uint8_t>(npp::Tag::Bytes)) {
                out = Value::bytes(std::string(b));
                return true;
            }
            if (auto e = utf8::error_text(b)) return err(corrupt("node property String is not UTF-8: " + *e));
            out = Value::str(std::string(b));
            return true;
        }
        case npp::Tag::Vec: {
            const uint64_t n = KORVEL_TRY(collection_count(c, true));
            if (n > kU64Max / 4) return err(corrupt("node property vector byte length overflows"));
            // Taking the bytes before creating the vector ties its size to input that is really
            // there.
            const std::string_view b = KORVEL_TRY(take(c, 4 * n));
            std::vector<float> f(static_cast<size_t>(n));
            for (size_t i = 0; i < f.size(); ++i) {
                const uint32_t bits = static_cast<uint32_t>(npp::get_le(b, 4 * i, 4));
                std::memcpy(&f[i], &bits, 4);
            }
            out = Value::vec(std::move(f));
            return true;
        }
        case npp::Tag::VecI8: {
            const uint64_t n = KORVEL_TRY(collection_count(c, true));
            const std::string_view b = KORVEL_TRY(take(c, n));
            std::vector<int8_t> codes(b.size());
            // data() of an empty vector may be null, and memcpy does not allow null pointers even
            // for a length of 0.
            if (!b.empty()) std::memcpy(codes.data(), b.data(), b.size());
            const uint32_t bits = static_cast<uint32_t>(KORVEL_TRY(take_le(c, 4)));
            float scale;
            std::memcpy(&scale, &bits, 4);
            out = Value::vec_i8(std::move(codes), scale);
            return true;
        }
        case npp::Tag::List:
        case npp::Tag::Map: {
            const bool is_map = tag == static_cast<uint8_t>(npp::Tag::Map);
            const uint64_t n = KORVEL_TRY(collection_count(c, false));
            // An empty collection must not get a frame: decode_value() would try to read a first
            // element that does not exist.
            if (n == 0) {
                out = is_map ? Value::map({}) : Value::list({});
                return true;
            }
            Frame f;
            f.is_map = is_map;
            f.remaining = n;
            f.child_depth = depth + 1;
            // Every element takes at least one byte, so the bytes left cap the reservation.
            if (!is_map) f.list.reserve(static_cast<size_t>(std::min<uint64_t>(n, c.bytes.size() - c.pos)));
            stack.push_back(std::move(f));
            return false;
        }
    }
    return err(corrupt("node property Value has unknown tag " + std::to_string(tag)));
}

StorageResult<void> read_key(ValueCursor& c, Frame& f) {
    const uint64_t n = KORVEL_TRY(take_le(c, 4));
    if (n > c.limits->max_name_bytes)
        return err(corrupt("node property Map key exceeds configured name ceiling"));
    const std::string_view k = KORVEL_TRY(take(c, n));
    if (auto e = utf8::error_text(k)) return err(corrupt("node property Map key is not UTF-8: " + *e));
    // Equal keys fail as well, so duplicates are refused. has_key tells "no key yet" from an empty
    // key; without it, a first key of length 0 would be compared with the initially empty f.key
    // and refused.
    if (f.has_key && !(std::string_view(f.key) < k))
        return err(corrupt("node property Map keys are not strictly sorted"));
    f.key.assign(k);
    f.has_key = true;
    return {};
}

}  // namespace

StorageResult<uint64_t> measure_value(const Value& v, const NodePropertyLimits& limits, const char** variable) {
    // Most values are flat and well within the ceilings: one element at depth 0 whose size is all
    // there is to check. The rest, and every refusal, take the full walk.
    if (auto size = flat_size(v); size && *size <= limits.max_value_bytes && *size <= kU32Max &&
                                  limits.max_value_elements >= 1)
        return *size;
    Measure m{limits};
    auto r = m.run(v, 0);
    // `*variable` is left alone on success. After a refusal it names the configured limit, or is
    // null if the cause was another bound, such as a u32 length.
    if (!r && variable) *variable = m.variable;
    return r;
}

// Returns how many bytes of `head` are in use, at most the tag plus 8, or 0 for kinds it does not
// handle. For the string "abc" the head is the tag and 3, 0, 0, 0, the result is 5 and `tail` is
// "abc". `tail` refers to the value's own storage, so `v` has to outlive it.
size_t scalar_value_parts(const Value& v, char (&head)[9], std::string_view& tail) {
    const auto& var = v.variant();
    auto le = [&](uint64_t x, size_t width) {
        for (size_t i = 0; i < width; ++i) head[1 + i] = static_cast<char>((x >> (8 * i)) & 0xFF);
        return 1 + width;
    };
    head[0] = static_cast<char>(static_cast<uint8_t>(v.kind()));
    tail = {};
    switch (v.kind()) {
        case Value::Kind::Null: return 1;
        case Value::Kind::Bool: return le(std::get<bool>(var) ? 1 : 0, 1);
        case Value::Kind::I64: return le(static_cast<uint64_t>(std::get<int64_t>(var)), 8);
        case Value::Kind::F64: {
            uint64_t bits;
            std::memcpy(&bits, &std::get<double>(var), 8);
            return le(bits, 8);
        }
        case Value::Kind::DateTime: return le(static_cast<uint64_t>(std::get<DateTimeMicros>(var).micros), 8);
        case Value::Kind::Date: return le(static_cast<uint32_t>(std::get<DateDays>(var).days), 4);
        case Value::Kind::Str: tail = std::get<std::string>(var); return le(tail.size(), 4);
        case Value::Kind::Bytes: tail = std::get<ByteString>(var).bytes; return le(tail.size(), 4);
        default: return 0;
    }
}

StorageResult<uint64_t> stream_value(const Value& v, const ByteSink& sink) {
    Streamer s(sink);
    KORVEL_TRY(s.value(v));
    // Sends the last partial chunk; a value shorter than one chunk reaches the sink only through
    // this call. If the sink fails midway, it may already have received part of the value.
    KORVEL_TRY(s.flush());
    return s.written();
}

// Decodes one value and leaves the cursor just behind it; position and element count continue from
// what the cursor holds. For the list [true, null], read_head() pushes a frame with 2 remaining.
// `true` lowers that to 1 and the loop reads on; null lowers it to 0, the finished list becomes
// `v`, and the empty stack returns it.
StorageResult<Value> decode_value(ValueCursor& c, uint32_t depth) {
    std::vector<Frame> stack;
    uint32_t next_depth = depth;
    while (true) {
        // In a map each value is preceded by its key, so the key is read whenever the innermost
        // open collection is a map.
        if (!stack.empty() && stack.back().is_map) KORVEL_TRY(read_key(c, stack.back()));
        Value v;
        bool done = KORVEL_TRY(read_head(c, next_depth, stack, v));
        // Hand finished values up through every frame they complete.
        while (done) {
            if (stack.empty()) return v;
            Frame& top = stack.back();
            // read_key() has made sure that keys ascend, so the end of the map is the right hint
            // for each insertion.
            if (top.is_map) top.map.emplace_hint(top.map.end(), top.key, std::move(v));
            else top.list.push_back(std::move(v));
            if (--top.remaining > 0) break;
            // The contents are moved out before pop_back(), which destroys the frame that `top`
            // refers to.
            v = top.is_map ? Value::map(std::move(top.map)) : Value::list(std::move(top.list));
            stack.pop_back();
        }
        // The stack cannot be empty here: either read_head() has just pushed a frame, or the inner
        // loop stopped at one that still waits for elements.
        next_depth = stack.back().child_depth;
    }
}

StorageResult<Value> decode_cell_value(std::string_view bytes, const NodePropertyLimits& limits) {
    if (bytes.empty() || bytes.size() > limits.max_value_bytes)
        return err(corrupt("node property encoded Value has an invalid length"));
    ValueCursor c{bytes, &limits, 0, 0};
    Value v = KORVEL_TRY(decode_value(c, 0));
    // The encoding has to fill the cell exactly, so leftover bytes are an error even after a valid
    // value.
    if (c.pos != bytes.size()) return err(corrupt("node property Value has trailing bytes"));
    // Only a Null at the top level is refused; inside lists and maps it is an ordinary element.
    if (v.is_null()) return err(corrupt("top-level Null must use the explicit property-cell state"));
    return v;
}

}  // namespace korvel::property_pages
