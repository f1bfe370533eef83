// The one reader of a stored property document: a JSON object of tagged values (a node table's
// overflow cell, an edge's overflow properties, a write record's map). Entries go to a sink as
// they are read, so a caller can put them straight into columns or into a map.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/json/json_reader.h"
#include "core/value.h"

namespace korvel::record_json {

// Receives one document's entries in order. A key may repeat; the later entry replaces the
// earlier. Keys and texts are valid during the call only.
class PropertySink {
public:
    virtual ~PropertySink() = default;
    virtual void null(std::string_view key) = 0;
    virtual void boolean(std::string_view key, bool v) = 0;
    virtual void integer(std::string_view key, int64_t v) = 0;
    virtual void real(std::string_view key, double v) = 0;
    virtual void text(std::string_view key, std::string_view v) = 0;
    // Any value, scalars included, as Value::deserialize reads it.
    virtual void value(std::string_view key, Value v) = 0;
};

// One entry of a plain document, as the quick scanner reads it before any goes to the sink.
struct PlainEntry {
    enum class Kind : uint8_t { Null, Bool, Int, Real, Text };
    std::string_view key;
    Kind kind = Kind::Null;
    int64_t i = 0;
    double d = 0;
    std::string_view text;
};

// The quick scanner alone: the entries of a plain document (flat; ASCII strings without
// escapes, numbers, booleans, nulls) as the general reader would give them, or false (entries
// unspecified) for any other document. For loops that put entries straight into columns.
bool scan_plain_properties(std::string_view doc, std::vector<PlainEntry>& entries);

// A whole document holding one object (whitespace around it allowed, nothing else). The common
// flat document (ASCII strings without escapes, numbers, booleans, nulls) is read by a quick
// scanner that gives nothing to the sink unless the whole document is such; any other goes to
// the general reader, with the same entries and its errors. On failure the sink may have
// received some entries.
json::JsonResult<void> read_properties(std::string_view doc, PropertySink& sink);
// The general reader: the object at the reader's position, entries given as Values.
json::JsonResult<void> read_properties(json::Reader& reader, PropertySink& sink);

}  // namespace korvel::record_json
