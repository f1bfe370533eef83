// The QueryResult class: the columns and rows of one Cypher request, shown as dicts or as an
// Arrow, pandas or polars table. Immutable once made; every view is built anew.
#include <Python.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <arrow/c/abi.h>

#include "core/text.h"
#include "py/classes.h"
#include "py/convert.h"
#include "py/frame.h"
#include "py/interrupt.h"
#include "py/methods.h"
#include "py/pyref.h"
#include "query/exec/arrow_rows.h"

namespace korvel::py {
namespace {

// Kept in a heap block of its own because the Python allocator that makes the object runs no C++
// constructors or destructors.
struct ResultData {
    std::vector<std::string> columns;
    std::vector<Row> rows;
};

// The Python object itself. ob_base must stay the first member, as the casts between PyObject and
// this struct depend on it. data is owned: new_query_result creates it and dealloc deletes it.
struct QueryResultObject {
    PyObject ob_base;
    ResultData* data;
};

// Both texts end in "Original error: " because import_or_explain appends the type and message of
// the failed import right after them.
constexpr const char* kPyarrowMissing =
    "pyarrow is required for Arrow / pandas / polars output. It is a hard dependency of "
    "`korvel` \xe2\x80\x94 if you are seeing this, your environment is broken. Original error: ";
constexpr const char* kPolarsMissing =
    "polars is required for QueryResult.to_polars(). Install it with "
    "`pip install 'korvel[polars]'`. Original error: ";

// Returns self under its real struct type without adding a reference, or null with an exception
// set. Each member goes through this check before it touches data.
QueryResultObject* receiver(PyObject* self) {
    PyObject* type = query_result_type();
    if (type == nullptr) return nullptr;
    // The real type, as for Client: isinstance() can be made to lie.
    if (!PyObject_TypeCheck(self, reinterpret_cast<PyTypeObject*>(type))) {
        fail(PyExc_TypeError,
             "'" + type_name(self) + "' object cannot be converted to 'QueryResult'");
        return nullptr;
    }
    return reinterpret_cast<QueryResultObject*>(self);
}

// Binding, then the receiver check (see methods.h).
QueryResultObject* enter(const MethodSpec& spec, PyObject* self, PyObject* args,
                         PyObject* kwargs) {
    // The specs in this file take no arguments, so binding serves to refuse surplus ones and the
    // filled vector is dropped.
    std::vector<PyObject*> a;
    PyObject* r = bind_call(spec, self, args, kwargs, a);
    return r != nullptr ? receiver(r) : nullptr;
}

// Imports a module; a failure becomes ImportError with `prefix` and the original error shown
// as "{type qualname}: {text}".
Ref import_or_explain(const char* name, const char* prefix) {
    // On success no error is pending and the module goes straight back; everything below works on
    // the exception that the import left.
    Ref m = import(name);
    if (m) return m;
    // Fetching clears the pending error and hands over three references. Normalizing then makes
    // the value a real exception instance, so that its str() gives the usual message.
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    // A Ctrl-C (or an exit) during the import is no failure of the import: it goes on as it is.
    if (!PyErr_GivenExceptionMatches(type, PyExc_Exception)) {
        // Restoring gives the three references back to the interpreter, so this exit has to come
        // before the Refs below take them over.
        PyErr_Restore(type, value, tb);
        return Ref();
    }
    Ref t = Ref::steal(type), v = Ref::steal(value), trace = Ref::steal(tb);
    std::string original = t ? type_qualname(t.get()) : "?";
    original += ": ";
    Ref text = v ? Ref::steal(PyObject_Str(v.get())) : Ref();
    std::string s;
    // str() of an exception can run Python code and fail itself. That second error is cleared, so
    // the ImportError is raised with a placeholder in place of the text.
    if (text && utf8(text.get(), s)) {
        original += s;
    } else {
        PyErr_Clear();
        original += "<exception str() failed>";
    }
    return fail(PyExc_ImportError, std::string(prefix) + original);
}

// Raises an Arrow status as the matching pyarrow exception.
Ref raise_arrow(PyObject* pyarrow, const arrow::Status& st) {
    // Out of memory maps to the builtin exception and needs no lookup in pyarrow, which could fail
    // for the same reason.
    if (st.IsOutOfMemory()) return fail(PyExc_MemoryError, st.message());
    const char* cls = st.IsInvalid() ? "ArrowInvalid" : st.IsTypeError() ? "ArrowTypeError"
                                                                          : "ArrowException";
    // If pyarrow lacks the class, the lookup's own exception is what the caller sees.
    Ref type = Ref::steal(PyObject_GetAttrString(pyarrow, cls));
    if (!type) return type;
    return fail(type.get(), st.message());
}

// Destructor of the stream capsule, run when its last reference goes. It owns the struct that
// table_to_pyarrow allocated, whether or not a consumer took the stream out of it.
void release_stream_capsule(PyObject* capsule) {
    auto* stream =
        static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule, "arrow_array_stream"));
    // A null pointer comes with an exception set. A destructor cannot report it, and left pending
    // it would show up in unrelated code.
    if (stream == nullptr) {
        PyErr_Clear();
        return;
    }
    // A consumer that imported the stream has moved it out and cleared `release`.
    if (stream->release != nullptr) stream->release(stream);
    // Pairs with the calloc in table_to_pyarrow. Moving the stream out empties the struct but does
    // not free it.
    std::free(stream);
}

}  // namespace

// Builds a table in C++ and passes it to pyarrow as an Arrow C stream inside a capsule, from which
// pyarrow makes a reader and then a table. make runs without the interpreter lock, so it must
// touch no Python object. pyarrow is imported first, so that a missing package is reported before
// any conversion work.
Ref table_to_pyarrow(const std::function<arrow::Result<std::shared_ptr<arrow::Table>>()>& make) {
    Ref pyarrow = import_or_explain("pyarrow", kPyarrowMissing);
    if (!pyarrow) return pyarrow;
    // Zeroed memory leaves release null, which marks a stream that holds nothing. It lives on the
    // heap because the capsule may outlast this call.
    auto* stream = static_cast<ArrowArrayStream*>(std::calloc(1, sizeof(ArrowArrayStream)));
    if (stream == nullptr) return Ref::steal(PyErr_NoMemory());
    arrow::Status st;
    // Ctrl-C stops a long conversion; nothing but the table under construction is lost.
    InterruptWatch watch;
    {
        // What the table is built from never changes meanwhile, so other threads may run.
        GilRelease nogil;
        // Declared after nogil, so the cancel scope ends before the interpreter lock is taken
        // back.
        auto scope = watch.cancel_scope();
        auto table = make();
        st = table.ok() ? arrow_rows::export_stream(*std::move(table), stream) : table.status();
    }
    if (!st.ok()) {
        std::free(stream);
        // Asked before the status is translated, so that a Ctrl-C is raised as an interrupt and
        // not as the Arrow error it caused.
        if (watch.raise_if_interrupted()) return Ref();
        return raise_arrow(pyarrow.get(), st);
    }
    Ref capsule =
        Ref::steal(PyCapsule_New(stream, "arrow_array_stream", release_stream_capsule));
    // Without a capsule no destructor will run, so the exported stream and its struct are both
    // given up by hand here.
    if (!capsule) {
        stream->release(stream);
        std::free(stream);
        return capsule;
    }
    // From here on the capsule owns the stream: an early return just drops the Ref, and the
    // destructor does the cleaning up.
    Ref reader_cls = Ref::steal(PyObject_GetAttrString(pyarrow.get(), "RecordBatchReader"));
    if (!reader_cls) return reader_cls;
    Ref reader = call_method(reader_cls.get(), "_import_from_c_capsule", {capsule.get()});
    if (!reader) return reader;
    return call_method(reader.get(), "read_all", {});
}

namespace {

// The table of the stored rows.
Ref build_table(const ResultData& d) {
    // The lambda refers to d without a copy. That holds because the caller's receiver stays alive
    // during the call and its data is not changed after creation, even while other threads run.
    return table_to_pyarrow([&] { return arrow_rows::rows_to_table(d.columns, d.rows); });
}

// --- members -------------------------------------------------------------------------------

const MethodSpec kRows{"QueryResult.rows", {}, 0};
const MethodSpec kFirst{"QueryResult.first", {}, 0};
const MethodSpec kToArrow{"QueryResult.to_arrow", {}, 0};
const MethodSpec kToPandas{"QueryResult.to_pandas", {}, 0};
const MethodSpec kToPolars{"QueryResult.to_polars", {}, 0};

// A property getter receives no arguments, so it checks the receiver directly and skips the
// binding step. Each access builds a new list, so changing it leaves the result as it was.
PyObject* get_columns(PyObject* self, void*) {
    return guarded([&]() -> Ref {
        QueryResultObject* r = receiver(self);
        if (r == nullptr) return Ref();
        const auto& cols = r->data->columns;
        Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(cols.size())));
        if (!list) return list;
        for (size_t i = 0; i < cols.size(); ++i) {
            Ref s = str(cols[i]);
            if (!s) return s;
            // PyList_SetItem takes over the reference, hence release(). If a later string fails,
            // dropping the half-filled list is fine, since its empty slots are null.
            PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), s.release());
        }
        return list;
    });
}

PyObject* rows(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> Ref {
        QueryResultObject* r = enter(kRows, self, args, kwargs);
        if (r == nullptr) return Ref();
        // Ctrl-C drops the half-made list; the result itself is unchanged.
        return rows_to_list(r->data->rows, r->data->columns);
    });
}

PyObject* first(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> Ref {
        QueryResultObject* r = enter(kFirst, self, args, kwargs);
        if (r == nullptr) return Ref();
        const ResultData& d = *r->data;
        // An empty result gives None and no exception, so callers can test the return value.
        if (d.rows.empty()) return none();
        return row_to_dict(d.rows.front(), d.columns);
    });
}

PyObject* to_arrow(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> Ref {
        QueryResultObject* r = enter(kToArrow, self, args, kwargs);
        if (r == nullptr) return Ref();
        return build_table(*r->data);
    });
}

PyObject* to_pandas(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> Ref {
        QueryResultObject* r = enter(kToPandas, self, args, kwargs);
        if (r == nullptr) return Ref();
        Ref table = build_table(*r->data);
        if (!table) return table;
        // There is no import check up front as in to_polars: the conversion is the table's own
        // method, and whatever it raises goes to the caller.
        return call_method(table.get(), "to_pandas", {});
    });
}

PyObject* to_polars(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> Ref {
        QueryResultObject* r = enter(kToPolars, self, args, kwargs);
        if (r == nullptr) return Ref();
        // Imported before the table is built, so a missing optional package is reported without
        // first converting the rows.
        Ref polars = import_or_explain("polars", kPolarsMissing);
        if (!polars) return polars;
        // A table that failed (a column pyarrow cannot unify) raises its own error here.
        Ref table = build_table(*r->data);
        if (!table) return table;
        return call_method(polars.get(), "from_arrow", {table.get()});
    });
}

// Backs len(), and through it truth testing, so an empty result is false in Python. The slot
// returns a number and not an object, and -1 with an exception set is its sign of failure.
Py_ssize_t length(PyObject* self) {
    QueryResultObject* r = receiver(self);
    if (r == nullptr) return -1;
    return static_cast<Py_ssize_t>(r->data->rows.size());
}

// Shows the row count and the column names but no row values, so its cost does not grow with the
// rows. A result without rows or columns reads QueryResult(rows=0, columns=[]).
PyObject* repr(PyObject* self) {
    return guarded([&]() -> Ref {
        QueryResultObject* r = receiver(self);
        if (r == nullptr) return Ref();
        const ResultData& d = *r->data;
        std::string out = "QueryResult(rows=" + std::to_string(d.rows.size()) + ", columns=[";
        for (size_t i = 0; i < d.columns.size(); ++i) {
            if (i > 0) out += ", ";
            append_printable_quoted(out, d.columns[i]);
        }
        out += "])";
        return str(out);
    });
}

// The type is read first because self is gone after free_fn. An instance of a heap type holds a
// reference to its type, which is dropped last. data may still be null if creating it failed, and
// deleting null does nothing.
void dealloc(PyObject* self) {
    auto* r = reinterpret_cast<QueryResultObject*>(self);
    PyTypeObject* type = Py_TYPE(self);
    delete r->data;
    r->data = nullptr;
    // The limited API hides the fields of PyTypeObject, so the free function is fetched through
    // its slot.
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_fn(self);
    Py_DECREF(type);
}

// The null setter makes columns read-only, and the row of nulls ends the table. The type keeps
// pointing at this array, so it has to be static.
PyGetSetDef getset[] = {
    {"columns", get_columns, nullptr,
     "The result's column names, in projection order.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef methods[] = {
    method_entry("rows", rows,
                 "rows($self)\n--\n\n"
                 "All rows as a list of `dict[str, Any]`, keyed by column name."),
    method_entry("first", first,
                 "first($self)\n--\n\n"
                 "First row as `dict[str, Any]` or `None` if the result is empty."),
    method_entry("to_arrow", to_arrow, "to_arrow($self)\n--\n\nThe rows as a `pyarrow.Table`."),
    method_entry("to_pandas", to_pandas,
                 "to_pandas($self)\n--\n\nThe rows as a `pandas.DataFrame`, by way of `to_arrow`."),
    method_entry("to_polars", to_polars,
                 "to_polars($self)\n--\n\n"
                 "The rows as a `polars.DataFrame`, by way of `to_arrow`; needs the\n"
                 "optional `polars` extra."),
    {nullptr, nullptr, 0, nullptr},
};

// The tp_new entry matters: without it the class would inherit object's and Python code could
// create an instance whose data is null. The method table is not listed here, since
// query_result_type installs it separately.
PyType_Slot slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_getset, getset},
    {Py_mp_length, reinterpret_cast<void*>(length)},
    {Py_tp_repr, reinterpret_cast<void*>(repr)},
    {Py_tp_doc,
     const_cast<char*>("The result of a Cypher query: its column names and rows, shown as a list "
                       "of dicts or as an Arrow, pandas or polars table.")},
    {0, nullptr},
};

// The default flags leave out the base type flag, so Python code cannot subclass QueryResult.
PyType_Spec spec = {
    "korvel.QueryResult",
    static_cast<int>(sizeof(QueryResultObject)),
    0,
    Py_TPFLAGS_DEFAULT,
    slots,
};

// Holds one strong reference once the class exists and is not released again. It is read and
// written under the interpreter lock.
PyObject* g_type = nullptr;

}  // namespace

// Creates the class on first use and returns it without adding a reference. g_type is set only
// when both creation and method installation succeed, so a failed attempt is tried afresh on the
// next call.
PyObject* query_result_type() {
    if (g_type == nullptr) {
        Ref type = Ref::steal(PyType_FromSpec(&spec));
        // Methods are added before anyone can see the class.
        if (type && install_methods(type.get(), methods)) g_type = type.release();
        // Callers take null to mean that an exception is set, so a failure that left none gets one
        // here.
        if (g_type == nullptr && !PyErr_Occurred()) {
            PyErr_SetString(panic_type(), "failed to create type object for QueryResult");
        }
    }
    return g_type;
}

// Takes both vectors by value and moves them into the object, so a caller that moves its own in
// pays for no copy of the rows.
Ref new_query_result(std::vector<std::string> columns, std::vector<Row> rows) {
    PyObject* type = query_result_type();
    if (type == nullptr) return Ref();
    auto* t = reinterpret_cast<PyTypeObject*>(type);
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(t, Py_tp_alloc));
    // Allocates through tp_alloc because tp_new refuses every call. The memory comes zeroed, so if
    // creating ResultData throws, the Ref drops an object with null data, which dealloc accepts.
    Ref obj = Ref::steal(alloc(t, 0));
    if (!obj) return obj;
    auto* r = reinterpret_cast<QueryResultObject*>(obj.get());
    r->data = new ResultData{std::move(columns), std::move(rows)};
    return obj;
}

// Stands in the tp_new slot to refuse construction from Python. The class name is read from the
// type it is called with, so other classes can use the same function.
PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) {
    std::string name = type_qualname(reinterpret_cast<PyObject*>(type));
    PyErr_Format(PyExc_TypeError, "No constructor defined for %s", name.c_str());
    return nullptr;
}

}  // namespace korvel::py
