// Client.load_parquet_nodes and Client.load_parquet_edges: bulk loads of local Parquet files.
#pragma once

#include <Python.h>

namespace korvel::py {

// The method table entries of the two methods.
PyMethodDef load_parquet_nodes_method();
PyMethodDef load_parquet_edges_method();

}  // namespace korvel::py
