// The JSON bodies of staged node and edge writes. Staging encodes a record once; every later
// reader (commit, memtable reads, flush, compaction, index builds) decodes the same bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json_reader.h"
#include "core/value.h"

namespace korvel {

struct NodeWriteRecord {
    PropertyMap properties;
    uint64_t schema_version = 0;
    std::vector<uint32_t> labels;  // label ids, indexes into the namespace's label dictionary

    // {"properties":{...},"schema_version":N,"labels":[...]}, compact. Cannot fail.
    std::string to_json() const;
    // The same text into `out` (its old content replaced, its room kept): a caller that keeps one
    // buffer then copies out each text at its exact size.
    void write_json(std::string& out) const;
    // Reads the object form (keys in any order, unknown keys skipped, absent keys defaulted) or
    // the array form (fields by position); whitespace may surround it, nothing else.
    static json::JsonResult<NodeWriteRecord> from_json(std::string_view bytes);
    // The same into the caller's fields, emptied first (also on failure): a reader decoding
    // record after record keeps one label buffer.
    static json::JsonResult<void> read_json(std::string_view bytes, PropertyMap& properties,
                                            uint64_t& schema_version, std::vector<uint32_t>& labels);

    friend bool operator==(const NodeWriteRecord&, const NodeWriteRecord&) = default;
};

// Where read_written_node_record puts a record's properties, one at a time.
class WrittenRecordSink {
public:
    // The value the next property is read into (reused or fresh); null stops the read.
    virtual Value* slot() = 0;
    // The property just read into `value` (a slot from slot()); false stops the read.
    virtual bool property(std::string_view name, Value& value) = 0;

protected:
    ~WrittenRecordSink() = default;
};

// Reads a node record in the exact bytes write_json writes (compact, property names plain ASCII
// and strictly ascending) without the general reader: plain strings, literals, short integers and
// {"$date":N} directly, in the forms the general reader reads the same way, every other value by
// that reader at the same position and depth. False on any other layout, any fault or a sink that
// stops it (what was handed over is then to be dropped): the caller reads the record the general
// way, which names the fault. So it never accepts a record from_json refuses, nor reads one
// differently.
bool read_written_node_record(std::string_view bytes, WrittenRecordSink& sink, uint64_t& schema_version,
                              std::vector<uint32_t>& labels);

struct EdgeWriteRecord {
    PropertyMap properties;
    uint64_t schema_version = 0;

    // {"properties":{...},"schema_version":N}, compact. Cannot fail.
    std::string to_json() const;
    void write_json(std::string& out) const;
    // As NodeWriteRecord::from_json; a "labels" key is skipped like any unknown key.
    static json::JsonResult<EdgeWriteRecord> from_json(std::string_view bytes);

    friend bool operator==(const EdgeWriteRecord&, const EdgeWriteRecord&) = default;
};

}  // namespace korvel
