// The two classes of the module. Each class object is created once per process, on first
// use, and kept until the process ends.
#pragma once

#include <Python.h>

#include <arrow/result.h>
#include <arrow/table.h>

#include <functional>
#include <memory>

#include <string>
#include <vector>

#include "py/pyref.h"
#include "query/exec/row.h"

namespace korvel::py {

// The class objects (borrowed); null with the exception set when creation failed.
PyObject* client_type();
PyObject* query_result_type();

// A new QueryResult holding the given columns and rows.
Ref new_query_result(std::vector<std::string> columns, std::vector<Row> rows);

// The table `make` builds (run without the GIL), handed to pyarrow as a C stream and read back
// as a pyarrow.Table. ImportError when pyarrow cannot be imported; an Arrow failure becomes the
// matching pyarrow exception.
Ref table_to_pyarrow(const std::function<arrow::Result<std::shared_ptr<arrow::Table>>()>& make);
// Sets TypeError "No constructor defined for {}" (the tp_new of classes Python cannot build).
PyObject* no_constructor(PyTypeObject* type, PyObject* args, PyObject* kwargs);

}  // namespace korvel::py
