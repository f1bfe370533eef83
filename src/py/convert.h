// Conversions between Python objects and the engine's values. All need the GIL; each returns
// false (or an empty Ref) with the Python exception set on failure.
#pragma once

#include <Python.h>

#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/node_id.h"
#include "core/value.h"
#include "py/pyref.h"
#include "query/exec/row.h"
#include "storage/compact/compaction_report.h"
#include "storage/read/edge_record.h"
#include "storage/read/node_record.h"

namespace korvel::py {

// Conversions of many items run in C with the interpreter lock held, where Python's own
// handling of Ctrl-C cannot reach: they call this after each item. Every 1024th call over all
// conversions runs Python's signal handlers; true with their exception (KeyboardInterrupt by
// default) set when one raised. Needs the GIL.
bool signal_raised();

// A node identifier from the text of a str argument; ValueError "invalid UUID '{}': {}".
bool parse_uuid_arg(const std::string& text, NodeId& out);

// One Python object to a stored property value (None, bool, int, float, str, bytes, or a
// sequence of numbers as a float vector); ValueError "unsupported Python value: {}", naming
// `property` when given and the kinds accepted.
bool python_to_value(PyObject* o, Value& out, std::string_view property = {});
// A dict with str keys to a property map ordered by name.
bool property_dict_to_map(PyObject* dict, PropertyMap& out);
// As property_dict_to_map, leaving out the entries under the keys in `skip` (the identifier
// keys of a merge row).
bool row_dict_to_map(PyObject* dict, std::initializer_list<std::string_view> skip, PropertyMap& out);

// One Python object to the query parameter `name`; ValueError
// "unsupported Python value for Cypher parameter: {}", or for lists and maps nested deeper than
// 128 (a self-containing list included). An aware datetime in any zone gives the DateTime of its
// UTC instant; a naive one is refused with a ValueError naming `name`; a date stays a date.
bool python_to_param(PyObject* o, RuntimeValue& out, const std::string& name);
// A dict with str keys to the parameter map.
bool params_from_dict(PyObject* dict, RuntimeMap& out);

// Stored and query values to new Python objects. A date or date-time outside the years 1 to
// 9999 raises ValueError naming the stored value.
Ref value_to_python(const Value& v);
Ref runtime_value_to_python(const RuntimeValue& v);
// One result row as a dict of the named columns, in column order (None where unbound).
Ref row_to_dict(const Row& row, const std::vector<std::string>& columns);
// One row dict per row, in the given order.
Ref rows_to_list(const std::vector<Row>& rows, const std::vector<std::string>& columns);

// Records and reports as the dicts the read and compaction methods return, keys in a fixed
// order callers may rely on. Node: "id", "label" (first label in byte order, "" for none),
// "labels", "lsn", "schema_version", "properties". Edge: "edge_type", "src", "dst", "lsn",
// "properties". Identifiers in the hyphenated lower-case form.
Ref node_to_dict(const NodeRecord& n);
// One node dict per record, in the given order.
Ref nodes_to_list(const std::vector<NodeRecord>& nodes);
// Stores a new list of the labels, in the set's (ascending) order, under "labels" of `dict`.
bool labels_to_list(PyObject* dict, const std::set<std::string>& labels);
Ref edge_to_dict(const EdgeRecord& e);
// One edge dict per record, in the given order.
Ref edges_to_list(const std::vector<EdgeRecord>& edges);
// "applied", "manifest_version_before", "manifest_version_after", "l0_before", "l0_after",
// "source_ssts_removed", "new_ssts_written", "bloom_sidecars_written".
Ref report_to_dict(const CompactionReport& r);

}  // namespace korvel::py
