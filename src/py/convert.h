// Conversions between Python objects and the engine's values. All need the GIL; each returns
// false (or an empty Ref) with the Python exception set on failure.
#pragma once

#include <Python.h>

#include <map>
#include <string>
#include <vector>

#include "core/node_id.h"
#include "core/value.h"
#include "py/pyref.h"
#include "query/exec/row.h"

namespace korvel::py {

// A node identifier from the text of a str argument; ValueError "invalid UUID '{}': {}".
bool parse_uuid_arg(const std::string& text, NodeId& out);

// One Python object to a stored property value (None, bool, int, float, str, bytes, or a
// sequence of numbers as a float vector); ValueError "unsupported Python value: {}".
bool python_to_value(PyObject* o, Value& out);
// A dict with str keys to a property map ordered by name.
bool property_dict_to_map(PyObject* dict, PropertyMap& out);

// One Python object to a query parameter; ValueError
// "unsupported Python value for Cypher parameter: {}".
bool python_to_param(PyObject* o, RuntimeValue& out);
// A dict with str keys to the parameter map.
bool params_from_dict(PyObject* dict, RuntimeMap& out);

// Stored and query values to new Python objects. A date or date-time outside the years 1 to
// 9999 raises ValueError naming the stored value.
Ref value_to_python(const Value& v);
Ref runtime_value_to_python(const RuntimeValue& v);
// One result row as a dict of the named columns, in column order (None where unbound).
Ref row_to_dict(const Row& row, const std::vector<std::string>& columns);

}  // namespace korvel::py
