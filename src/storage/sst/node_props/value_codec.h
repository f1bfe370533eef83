// The cell value codec of node property pages: one tag byte, then the tag's payload; lists and
// maps nest. The writer measures a value against the limits before streaming any byte of it;
// the reader decodes with every length, count and depth bounded before it allocates.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/value.h"
#include "storage/sst/node_props/limits.h"

namespace korvel::property_pages {

// The encoded size of a non-null top-level value, after the depth, element, length and size
// checks (Precondition errors naming the limit; Invariant on counter overflow). On a refusal,
// `variable` (when given) receives the variable of the limit broken, or null for the format's
// own u32 bounds.
StorageResult<uint64_t> measure_value(const Value& v, const NodePropertyLimits& limits,
                                      const char** variable = nullptr);

// Receives encoded bytes in chunks of at most 16384 bytes.
using ByteSink = std::function<StorageResult<void>(std::string_view)>;

// Streams the encoding of a measured value into `sink`; returns the bytes written.
StorageResult<uint64_t> stream_value(const Value& v, const ByteSink& sink);

// The encoding of a value that nests nothing and has no element array (every kind but list,
// map and the two vectors) in two parts: its fixed head (tag, fixed payload or length) in
// `head`, returning the head's size, and the bytes after it (a string's or bytes' content) in
// `tail`. Returns 0 for the other kinds. The parts are what stream_value writes, without a
// sink or a buffer of its own.
size_t scalar_value_parts(const Value& v, char (&head)[9], std::string_view& tail);

// Decodes one value cell: 1 to max_value_bytes bytes, used whole, not a top-level null.
// Every failure is Corrupted at "<node-property-pages>".
StorageResult<Value> decode_cell_value(std::string_view bytes, const NodePropertyLimits& limits);

// A position in one cell's value bytes with its shared element counter.
struct ValueCursor {
    std::string_view bytes;
    const NodePropertyLimits* limits = nullptr;
    size_t pos = 0;
    uint64_t elements = 0;
};
// Decodes one value (and everything nested in it) starting at `depth`, advancing the cursor.
// Nesting is walked with an explicit stack, so a deep crafted value cannot exhaust the stack.
StorageResult<Value> decode_value(ValueCursor& cursor, uint32_t depth);

}  // namespace korvel::property_pages
