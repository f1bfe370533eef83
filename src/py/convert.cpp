#include "py/convert.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <utility>

#include "core/civil_time.h"
#include "core/uuid.h"
#include "py/frame.h"

namespace korvel::py {
namespace {

// The datetime module's classes and timezone.utc, looked up once and kept for the process.
struct DateTimeApi {
    PyObject* date = nullptr;
    PyObject* datetime = nullptr;
    PyObject* utc = nullptr;
};

const DateTimeApi* datetime_api() {
    static DateTimeApi api;
    if (api.utc == nullptr) {
        Ref m = import("datetime");
        if (!m) return nullptr;
        Ref date = Ref::steal(PyObject_GetAttrString(m.get(), "date"));
        Ref datetime = Ref::steal(PyObject_GetAttrString(m.get(), "datetime"));
        Ref timezone = Ref::steal(PyObject_GetAttrString(m.get(), "timezone"));
        Ref utc = timezone ? Ref::steal(PyObject_GetAttrString(timezone.get(), "utc")) : Ref();
        if (!date || !datetime || !utc) return nullptr;
        api.date = date.release();
        api.datetime = datetime.release();
        api.utc = utc.release();
    }
    return &api;
}

// NumPy's boolean scalar, recognised without importing NumPy.
bool is_numpy_bool(PyObject* o) {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(o));
    Ref module = Ref::steal(PyObject_GetAttrString(type, "__module__"));
    std::string m;
    if (!module || !PyUnicode_Check(module.get()) || !utf8(module.get(), m)) {
        PyErr_Clear();
        return false;
    }
    if (m != "numpy") return false;
    std::string name = type_name(o);
    return name == "bool" || name == "bool_";
}

// The steps shared by property values and parameters. Each returns true when it accepted the
// object; a step that fails (its hooks raising included) clears the error and returns false.
bool try_bool(PyObject* o, bool& out) {
    if (PyBool_Check(o)) {
        out = o == Py_True;
        return true;
    }
    // The plain built-in types are never NumPy's: spares the type attribute lookup on the
    // common property values.
    if (PyLong_CheckExact(o) || PyFloat_CheckExact(o) || PyUnicode_CheckExact(o) ||
        PyBytes_CheckExact(o)) {
        return false;
    }
    if (!is_numpy_bool(o)) return false;
    int t = PyObject_IsTrue(o);
    if (t < 0) {
        PyErr_Clear();
        return false;
    }
    out = t != 0;
    return true;
}

bool try_i64(PyObject* o, int64_t& out) {
    if (!PyLong_Check(o) && !PyIndex_Check(o)) return false;
    Ref index = Ref::steal(PyNumber_Index(o));
    if (!index) {
        PyErr_Clear();
        return false;
    }
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (overflow != 0 || (v == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return false;
    }
    out = v;
    return true;
}

bool try_f64(PyObject* o, double& out) {
    // A plain str or bytes has no float form: refused without raising and clearing a TypeError.
    if (PyUnicode_CheckExact(o) || PyBytes_CheckExact(o)) return false;
    double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    out = v;
    return true;
}

bool try_str(PyObject* o, std::string& out) {
    if (!PyUnicode_Check(o)) return false;
    if (!utf8(o, out)) {
        PyErr_Clear();
        return false;
    }
    return true;
}

bool try_bytes(PyObject* o, std::string& out) {
    if (!PyBytes_Check(o)) return false;
    char* data = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_AsStringAndSize(o, &data, &n) < 0) {
        PyErr_Clear();
        return false;
    }
    out.assign(data, static_cast<size_t>(n));
    return true;
}

// The payload of the first six steps, shared by property values and parameters.
using Scalar = std::variant<std::monostate, bool, int64_t, double, std::string, ByteString>;

// None, bool, a 64-bit int, a float, str, bytes: the first that accepts `o` decides.
bool try_scalar(PyObject* o, Scalar& out) {
    bool b = false;
    int64_t i = 0;
    double f = 0;
    std::string s;
    if (o == Py_None) {
        out = std::monostate{};
    } else if (try_bool(o, b)) {
        out = b;
    } else if (try_i64(o, i)) {
        out = i;
    } else if (try_f64(o, f)) {
        out = f;
    } else if (try_str(o, s)) {
        out = std::move(s);
    } else if (try_bytes(o, s)) {
        out = ByteString{std::move(s)};
    } else {
        return false;
    }
    return true;
}

// A sequence whose items all convert to floats, each narrowed to 32 bits.
bool try_float_vector(PyObject* o, std::vector<float>& out) {
    if (!PySequence_Check(o)) return false;
    Ref it = Ref::steal(PyObject_GetIter(o));
    if (!it) {
        PyErr_Clear();
        return false;
    }
    out.clear();
    while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
        double d = 0;
        if (!try_f64(item.get(), d)) return false;
        out.push_back(static_cast<float>(d));
    }
    if (PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return true;
}

// Visits a dict's entries in iteration order; keys must be str. The dict's own iterator
// reports a dict that changes while a value hook runs.
template <class F>
bool for_each_entry(PyObject* dict, F&& visit) {
    Ref it = Ref::steal(PyObject_GetIter(dict));
    if (!it) return false;
    while (Ref key = Ref::steal(PyIter_Next(it.get()))) {
        if (!PyUnicode_Check(key.get())) {
            fail(PyExc_TypeError, "'" + type_name(key.get()) + "' object cannot be converted to 'str' (dict keys must be str)");
            return false;
        }
        std::string name;
        if (!utf8(key.get(), name)) return false;
        Ref value = Ref::borrow(PyDict_GetItemWithError(dict, key.get()));
        if (!value) {
            if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key.get());
            return false;
        }
        if (!visit(std::move(name), value.get())) return false;
    }
    return !PyErr_Occurred();
}

Ref make_date(int64_t days) {
    auto d = civil::checked_from_days(days);
    if (!d) return fail(PyExc_ValueError, d.error());
    const DateTimeApi* api = datetime_api();
    if (api == nullptr) return Ref();
    return call(api->date,
                {int_i64(d->year).get(), int_i64(d->month).get(), int_i64(d->day).get()});
}

Ref make_date_time(int64_t micros) {
    auto t = civil::checked_from_micros(micros);
    if (!t) return fail(PyExc_ValueError, t.error());
    const DateTimeApi* api = datetime_api();
    if (api == nullptr) return Ref();
    return call(api->datetime,
                {int_i64(t->date.year).get(), int_i64(t->date.month).get(),
                 int_i64(t->date.day).get(), int_i64(t->hour).get(), int_i64(t->minute).get(),
                 int_i64(t->second).get(), int_i64(t->microsecond).get(), api->utc});
}

// Result rows, nodes, edges and the items of long values: Ctrl-C drops the half-made list.
template <class Seq, class F>
Ref list_of(const Seq& items, F&& convert) {
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
    if (!list) return list;
    Py_ssize_t i = 0;
    for (const auto& item : items) {
        Ref o = convert(item);
        if (!o) return o;
        PyList_SetItem(list.get(), i++, o.release());
        if (signal_raised()) return Ref();
    }
    return list;
}

Ref float_list(const std::vector<float>& v) {
    return list_of(v, [](float f) { return Ref::steal(PyFloat_FromDouble(f)); });
}

Ref int8_vector_list(const std::vector<int8_t>& codes, float scale) {
    // Multiplied in 32-bit floats, as the stored form defines the element, then widened.
    return list_of(codes, [scale](int8_t c) {
        return Ref::steal(PyFloat_FromDouble(static_cast<float>(c) * scale));
    });
}

bool set_item(PyObject* dict, const char* key, Ref value) {
    return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

template <class Map, class F>
Ref dict_of(const Map& m, F&& convert) {
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return dict;
    for (const auto& [k, item] : m) {
        Ref key = str(k);
        Ref value = convert(item);
        if (!key || !value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) {
            return Ref();
        }
    }
    return dict;
}

// "label" (the first label in byte order, "" for none), then "labels": every node dict has both.
bool set_label_items(PyObject* dict, const std::set<std::string>& labels) {
    return set_item(dict, "label", str(labels.empty() ? std::string() : *labels.begin())) &&
           labels_to_list(dict, labels);
}

// The query node dict: "_kind", "id", "label", "labels", "properties", in this order.
Ref node_dict(const NodeValue& n) {
    const std::set<std::string> labels(n.labels.begin(), n.labels.end());
    Ref dict = Ref::steal(PyDict_New());
    if (!dict || !set_item(dict.get(), "_kind", str("node")) ||
        !set_item(dict.get(), "id", str(n.id.to_string())) ||
        !set_label_items(dict.get(), labels) ||
        !set_item(dict.get(), "properties", dict_of(n.properties, runtime_value_to_python))) {
        return Ref();
    }
    return dict;
}

// The query relationship dict: "_kind", "edge_type", "src", "dst", "properties".
Ref rel_dict(const RelValue& r) {
    Ref dict = Ref::steal(PyDict_New());
    if (!dict || !set_item(dict.get(), "_kind", str("rel")) ||
        !set_item(dict.get(), "edge_type", str(r.edge_type)) ||
        !set_item(dict.get(), "src", str(r.src.to_string())) ||
        !set_item(dict.get(), "dst", str(r.dst.to_string())) ||
        !set_item(dict.get(), "properties", dict_of(r.properties, runtime_value_to_python))) {
        return Ref();
    }
    return dict;
}

// Reads an int attribute (the date fields of a date or datetime object).
bool int_attr(PyObject* o, const char* name, int64_t& out) {
    Ref v = Ref::steal(PyObject_GetAttrString(o, name));
    if (!v) return false;
    long long x = PyLong_AsLongLong(v.get());
    if (x == -1 && PyErr_Occurred()) return false;
    out = x;
    return true;
}

// What a datetime parameter gives.
enum class DateTimeParam { NotDateTime, Instant, Naive, Failed };

// A datetime as the microseconds since the epoch of its UTC instant, whatever its zone. A naive
// one (no tzinfo, or one whose utcoffset() is None) has no instant: the caller refuses it rather
// than guess a zone. Failed: the object's own hooks raised, with the exception set.
DateTimeParam datetime_instant(const DateTimeApi& api, PyObject* o, int64_t& out) {
    int is_dt = PyObject_IsInstance(o, api.datetime);
    if (is_dt <= 0) {
        PyErr_Clear();
        return DateTimeParam::NotDateTime;
    }
    Ref offset = Ref::steal(PyObject_CallMethod(o, "utcoffset", nullptr));
    if (!offset) return DateTimeParam::Failed;
    if (offset.get() == Py_None) return DateTimeParam::Naive;
    int64_t y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, us = 0;
    int64_t off_days = 0, off_sec = 0, off_us = 0;
    if (!int_attr(o, "year", y) || !int_attr(o, "month", mo) || !int_attr(o, "day", d) ||
        !int_attr(o, "hour", h) || !int_attr(o, "minute", mi) || !int_attr(o, "second", sec) ||
        !int_attr(o, "microsecond", us) || !int_attr(offset.get(), "days", off_days) ||
        !int_attr(offset.get(), "seconds", off_sec) || !int_attr(offset.get(), "microseconds", off_us)) {
        return DateTimeParam::Failed;
    }
    // Fields and offset both come from datetime, which bounds them far inside 64 bits.
    int64_t days = civil::to_days(y, static_cast<int>(mo), static_cast<int>(d));
    int64_t local = (days * 86400 + h * 3600 + mi * 60 + sec) * 1'000'000 + us;
    out = local - ((off_days * 86400 + off_sec) * 1'000'000 + off_us);
    return DateTimeParam::Instant;
}

// A date as days since the epoch, from the date written in the object.
bool try_date(const DateTimeApi& api, PyObject* o, int32_t& out) {
    int is_date = PyObject_IsInstance(o, api.date);
    if (is_date <= 0) {
        PyErr_Clear();
        return false;
    }
    int64_t y = 0, mo = 0, d = 0;
    if (!int_attr(o, "year", y) || !int_attr(o, "month", mo) || !int_attr(o, "day", d)) {
        PyErr_Clear();
        return false;
    }
    out = static_cast<int32_t>(civil::to_days(y, static_cast<int>(mo), static_cast<int>(d)));
    return true;
}

}  // namespace

// What a property value may be, appended to the refusal of any other value.
constexpr std::string_view kPropertyKinds =
    " (expected None, bool, int, float, str, bytes or a list of numbers)";

bool parse_uuid_arg(const std::string& text, NodeId& out) {
    auto parsed = uuid::parse(text);
    if (!parsed) {
        fail(PyExc_ValueError, "invalid UUID '" + text + "': " + parsed.error());
        return false;
    }
    out = NodeId{*parsed};
    return true;
}

bool python_to_value(PyObject* o, Value& out, std::string_view property) {
    Scalar scalar;
    std::vector<float> vec;
    if (try_scalar(o, scalar)) {
        out = std::visit([](auto&& v) { return Value(Value::Variant(std::move(v))); },
                         std::move(scalar));
    } else if (try_float_vector(o, vec)) {
        out = Value::vec(std::move(vec));
    } else {
        std::string where = property.empty() ? std::string() : " for property `" + std::string(property) + "`";
        fail(PyExc_ValueError, "unsupported Python value: " + type_name(o) + where + std::string(kPropertyKinds));
        return false;
    }
    return true;
}

bool property_dict_to_map(PyObject* dict, PropertyMap& out) { return row_dict_to_map(dict, {}, out); }

namespace {

// The plain built-in scalars, converted without running any Python code: None, bool, an int
// that fits 64 bits, float, str. Anything else (subclasses, hooks, big ints, containers) is
// false, left to the general conversion, which gives these the same payload.
bool plain_scalar(PyObject* o, Scalar& out) {
    if (PyUnicode_CheckExact(o)) {
        Py_ssize_t n = 0;
        const char* s = PyUnicode_AsUTF8AndSize(o, &n);
        if (s == nullptr) {
            PyErr_Clear();  // a lone surrogate: the general conversion reports it
            return false;
        }
        out = std::string(s, static_cast<size_t>(n));
        return true;
    }
    if (PyLong_CheckExact(o)) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (overflow != 0 || (v == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return false;
        }
        out = int64_t{v};
        return true;
    }
    if (PyFloat_CheckExact(o)) {
        out = PyFloat_AsDouble(o);
        return true;
    }
    if (PyBool_Check(o)) {
        out = o == Py_True;
        return true;
    }
    if (o == Py_None) {
        out = std::monostate{};
        return true;
    }
    return false;
}

// Hands each entry of a dict (not a subclass) whose keys are all str and whose values are all
// plain scalars to `take(name, scalar)`, in one pass over its entries; false, whatever was taken
// to be discarded, for any other dict. No Python code runs here, so the dict cannot change
// under the walk.
template <class Take>
bool plain_dict_entries(PyObject* dict, Take&& take) {
    if (!PyDict_CheckExact(dict)) return false;
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) return false;
        Py_ssize_t n = 0;
        const char* k = PyUnicode_AsUTF8AndSize(key, &n);
        if (k == nullptr) {
            PyErr_Clear();
            return false;
        }
        Scalar v;
        if (!plain_scalar(value, v)) return false;
        take(std::string_view(k, static_cast<size_t>(n)), std::move(v));
    }
    return true;
}

bool plain_row_to_map(PyObject* dict, std::initializer_list<std::string_view> skip, PropertyMap& out) {
    return plain_dict_entries(dict, [&](std::string_view name, Scalar v) {
        if (std::find(skip.begin(), skip.end(), name) != skip.end()) return;
        out.insert_or_assign(std::string(name),
                             std::visit([](auto&& x) { return Value(Value::Variant(std::move(x))); },
                                        std::move(v)));
    });
}

}  // namespace

bool row_dict_to_map(PyObject* dict, std::initializer_list<std::string_view> skip, PropertyMap& out) {
    out.clear();
    // Rows are nearly always plain dicts of plain values; those skip the general conversion's
    // iterator, second lookup per key and type probes. The values it accepts convert to the
    // same Values as below, and valid str always gives valid UTF-8.
    if (plain_row_to_map(dict, skip, out)) return true;
    out.clear();
    return for_each_entry(dict, [&](std::string name, PyObject* o) {
        if (std::find(skip.begin(), skip.end(), name) != skip.end()) return true;
        Value v;
        if (!python_to_value(o, v, name)) return false;
        // A vector holding NaN or an infinity could be written but never read back.
        auto storable = check_storable(v);
        if (!storable) {
            fail(PyExc_ValueError, storable.error().message());
            return false;
        }
        out.insert_or_assign(std::move(name), std::move(v));
        return true;
    });
}

namespace {

// Lists and dicts nest at most this deep: a self-containing list would otherwise recurse until
// the stack runs out.
constexpr int kMaxParamDepth = 128;

bool param_at_depth(PyObject* o, RuntimeValue& out, int depth, const std::string& param);

RuntimeValue scalar_param(Scalar v) {
    return std::visit([](auto&& x) { return RuntimeValue(RuntimeValue::Variant(std::move(x))); },
                      std::move(v));
}

// `param`: the top-level parameter the dict sits in, for messages; empty for the top level.
bool params_at_depth(PyObject* dict, RuntimeMap& out, int depth, const std::string& param) {
    out.clear();
    // The rows of a bulk statement are nearly always plain dicts of plain values: one pass over
    // the entries instead of an iterator, a second lookup per key and the general type probes.
    if (plain_dict_entries(dict, [&](std::string_view name, Scalar v) {
            out.insert_or_assign(std::string(name), scalar_param(std::move(v)));
        })) {
        return true;
    }
    out.clear();
    return for_each_entry(dict, [&](std::string name, PyObject* o) {
        RuntimeValue v;
        if (!param_at_depth(o, v, depth, depth == 0 ? name : param)) return false;
        out.insert_or_assign(std::move(name), std::move(v));
        return true;
    });
}

bool map_param_at_depth(PyObject* dict, RuntimeValue& out, int depth, const std::string& param) {
    RuntimeMap map;
    if (!params_at_depth(dict, map, depth + 1, param)) return false;
    out = RuntimeValue::map(std::move(map));
    return true;
}

bool param_at_depth(PyObject* o, RuntimeValue& out, int depth, const std::string& param) {
    if ((PyList_Check(o) || PyDict_Check(o)) && depth >= kMaxParamDepth) {
        fail(PyExc_ValueError, "Cypher parameter nested deeper than " +
                                   std::to_string(kMaxParamDepth) + " lists and maps");
        return false;
    }
    Scalar scalar;
    if (plain_scalar(o, scalar)) {
        out = scalar_param(std::move(scalar));
        return true;
    }
    // A plain dict is no scalar, date or list: spared those probes (a float conversion raising
    // and clearing a TypeError among them), as the rows of a bulk statement are.
    if (PyDict_CheckExact(o)) return map_param_at_depth(o, out, depth, param);
    int64_t micros = 0;
    int32_t days = 0;
    const DateTimeApi* api = datetime_api();
    if (api == nullptr) return false;
    DateTimeParam instant = DateTimeParam::NotDateTime;
    if (try_scalar(o, scalar)) {
        out = scalar_param(std::move(scalar));
    } else if ((instant = datetime_instant(*api, o, micros)) != DateTimeParam::NotDateTime) {
        if (instant == DateTimeParam::Failed) return false;
        if (instant == DateTimeParam::Naive) {
            // Its time of day means nothing without a zone; taking the date alone silently
            // dropped it.
            fail(PyExc_ValueError, "naive datetime for parameter `$" + param +
                                       "`: give it a tzinfo, e.g. timezone.utc");
            return false;
        }
        out = RuntimeValue::date_time(micros);
    } else if (try_date(*api, o, days)) {
        out = RuntimeValue::date(days);
    } else if (PyList_Check(o)) {
        RuntimeList items;
        // A bulk statement's rows arrive as one long list: sized once instead of regrown.
        if (PyList_CheckExact(o)) items.reserve(static_cast<size_t>(PyList_Size(o)));
        Ref it = Ref::steal(PyObject_GetIter(o));
        if (!it) return false;
        while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
            RuntimeValue v;
            if (!param_at_depth(item.get(), v, depth + 1, param)) return false;
            items.push_back(std::move(v));
            if (signal_raised()) return false;
        }
        if (PyErr_Occurred()) return false;
        out = RuntimeValue::list(std::move(items));
    } else if (PyDict_Check(o)) {
        return map_param_at_depth(o, out, depth, param);
    } else {
        fail(PyExc_ValueError, "unsupported Python value for Cypher parameter: " + type_name(o) + " (in `$" + param +
                                   "`; expected None, bool, int, float, str, bytes, list, dict, datetime.date or an "
                                   "aware datetime.datetime)");
        return false;
    }
    return true;
}

}  // namespace

bool signal_raised() {
    // Only ever touched with the GIL held.
    static size_t items = 0;
    return (++items & 1023) == 0 && PyErr_CheckSignals() < 0;
}

bool python_to_param(PyObject* o, RuntimeValue& out, const std::string& name) {
    return param_at_depth(o, out, 0, name);
}

bool params_from_dict(PyObject* dict, RuntimeMap& out) { return params_at_depth(dict, out, 0, std::string()); }

namespace {

// Query values nest as deep as parameters may (a list of lists built by the query can go
// deeper): past that the conversion raises instead of running the stack out.
constexpr int kMaxOutputDepth = kMaxParamDepth;
thread_local int t_output_depth = 0;

// Holds one nesting level of the conversion for its scope.
class OutputLevel {
public:
    OutputLevel() { ++t_output_depth; }
    ~OutputLevel() { --t_output_depth; }
    OutputLevel(const OutputLevel&) = delete;
    OutputLevel& operator=(const OutputLevel&) = delete;
};

bool is_container(const RuntimeValue& v) {
    return v.get_if<RuntimeList>() || v.get_if<RuntimeMap>() || v.get_if<NodeValue>() ||
           v.get_if<RelValue>() || v.get_if<PathValue>();
}

}  // namespace

Ref runtime_value_to_python(const RuntimeValue& v) {
    if (is_container(v) && t_output_depth >= kMaxOutputDepth) {
        return fail(PyExc_ValueError, "query value nested deeper than " + std::to_string(kMaxOutputDepth) +
                                          " lists and maps");
    }
    OutputLevel level;
    struct Visit {
        Ref operator()(std::monostate) const { return none(); }
        Ref operator()(bool b) const { return Ref::borrow(b ? Py_True : Py_False); }
        Ref operator()(int64_t i) const { return int_i64(i); }
        Ref operator()(double d) const { return Ref::steal(PyFloat_FromDouble(d)); }
        Ref operator()(const std::string& s) const { return str(s); }
        Ref operator()(const RuntimeList& l) const { return list_of(l, runtime_value_to_python); }
        Ref operator()(const RuntimeMap& m) const { return dict_of(m, runtime_value_to_python); }
        Ref operator()(const NodeValue& n) const { return node_dict(n); }
        Ref operator()(const RelValue& r) const { return rel_dict(r); }
        Ref operator()(const DateDays& d) const { return make_date(d.days); }
        Ref operator()(const DateTimeMicros& t) const { return make_date_time(t.micros); }
        Ref operator()(const ByteString& b) const {
            return Ref::steal(PyBytes_FromStringAndSize(b.bytes.data(),
                                                        static_cast<Py_ssize_t>(b.bytes.size())));
        }
        Ref operator()(const std::vector<float>& f) const { return float_list(f); }
        Ref operator()(const Int8Vector& q) const { return int8_vector_list(q.codes, q.scale); }
        Ref operator()(const PathValue& p) const {
            return list_of(p.items, runtime_value_to_python);
        }
    };
    return std::visit(Visit{}, v.variant());
}

Ref row_to_dict(const Row& row, const std::vector<std::string>& columns) {
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return dict;
    for (const std::string& name : columns) {
        auto it = row.find(name);
        Ref value = it == row.end() ? none() : runtime_value_to_python(it->second);
        Ref key = str(name);
        if (!key || !value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) {
            return Ref();
        }
    }
    return dict;
}

bool labels_to_list(PyObject* dict, const std::set<std::string>& labels) {
    return set_item(dict, "labels", list_of(labels, [](const std::string& t) { return str(t); }));
}

Ref node_to_dict(const NodeRecord& n) {
    Ref dict = Ref::steal(PyDict_New());
    if (!dict || !set_item(dict.get(), "id", str(n.id.to_string())) ||
        !set_label_items(dict.get(), n.labels) || !set_item(dict.get(), "lsn", int_u64(n.lsn)) ||
        !set_item(dict.get(), "schema_version", int_u64(n.schema_version)) ||
        !set_item(dict.get(), "properties", dict_of(n.properties, value_to_python))) {
        return Ref();
    }
    return dict;
}

namespace {

// What every dictionary of one list of edges shares: its key objects and the text of the last
// edge type seen (a list usually holds one type), so they are made once, not once per edge.
struct EdgeDictParts {
    Ref edge_type = str("edge_type"), src = str("src"), dst = str("dst"), lsn = str("lsn"),
        properties = str("properties");
    Ref type_text;
    std::string type;

    bool ok() const { return edge_type && src && dst && lsn && properties; }
};

bool put(PyObject* dict, const Ref& key, Ref value) {
    return value && PyDict_SetItem(dict, key.get(), value.get()) == 0;
}

Ref edge_dict(const EdgeRecord& e, EdgeDictParts& parts) {
    if (!parts.type_text || parts.type != e.edge_type) {
        parts.type_text = str(e.edge_type);
        parts.type = e.edge_type;
        if (!parts.type_text) return Ref();
    }
    Ref dict = Ref::steal(PyDict_New());
    if (!dict || !put(dict.get(), parts.edge_type, Ref::borrow(parts.type_text.get())) ||
        !put(dict.get(), parts.src, str(e.src.to_string())) || !put(dict.get(), parts.dst, str(e.dst.to_string())) ||
        !put(dict.get(), parts.lsn, int_u64(e.lsn)) ||
        !put(dict.get(), parts.properties, dict_of(e.properties, value_to_python))) {
        return Ref();
    }
    return dict;
}

}  // namespace

Ref edge_to_dict(const EdgeRecord& e) {
    EdgeDictParts parts;
    if (!parts.ok()) return Ref();
    return edge_dict(e, parts);
}

namespace {

// The cyclic collector paused while a list of fresh dictionaries is built: it would otherwise
// run again and again over the ones made so far (half the time of a scan of a million edges),
// and none of them can form a cycle. Restored as it was.
struct CollectorPause {
    int was_enabled = PyGC_Disable();
    ~CollectorPause() {
        if (was_enabled) PyGC_Enable();
    }
};

}  // namespace

Ref edges_to_list(const std::vector<EdgeRecord>& edges) {
    EdgeDictParts parts;
    if (!parts.ok()) return Ref();
    CollectorPause pause;
    return list_of(edges, [&](const EdgeRecord& e) { return edge_dict(e, parts); });
}

Ref rows_to_list(const std::vector<Row>& rows, const std::vector<std::string>& columns) {
    CollectorPause pause;
    return list_of(rows, [&](const Row& row) { return row_to_dict(row, columns); });
}

Ref nodes_to_list(const std::vector<NodeRecord>& nodes) {
    CollectorPause pause;
    return list_of(nodes, node_to_dict);
}

Ref report_to_dict(const CompactionReport& r) {
    Ref dict = Ref::steal(PyDict_New());
    if (!dict || !set_item(dict.get(), "applied", Ref::borrow(r.applied ? Py_True : Py_False)) ||
        !set_item(dict.get(), "manifest_version_before", int_u64(r.manifest_version_before)) ||
        !set_item(dict.get(), "manifest_version_after", int_u64(r.manifest_version_after)) ||
        !set_item(dict.get(), "l0_before", int_u64(r.l0_before)) ||
        !set_item(dict.get(), "l0_after", int_u64(r.l0_after)) ||
        !set_item(dict.get(), "source_ssts_removed", int_u64(r.source_ssts_removed)) ||
        !set_item(dict.get(), "new_ssts_written", int_u64(r.new_ssts_written)) ||
        !set_item(dict.get(), "bloom_sidecars_written", int_u64(r.bloom_sidecars_written))) {
        return Ref();
    }
    return dict;
}

Ref value_to_python(const Value& v) {
    struct Visit {
        Ref operator()(std::monostate) const { return none(); }
        Ref operator()(bool b) const { return Ref::borrow(b ? Py_True : Py_False); }
        Ref operator()(int64_t i) const { return int_i64(i); }
        Ref operator()(double d) const { return Ref::steal(PyFloat_FromDouble(d)); }
        Ref operator()(const std::string& s) const { return str(s); }
        Ref operator()(const ByteString& b) const {
            return Ref::steal(PyBytes_FromStringAndSize(b.bytes.data(),
                                                        static_cast<Py_ssize_t>(b.bytes.size())));
        }
        Ref operator()(const std::vector<float>& f) const { return float_list(f); }
        Ref operator()(const Int8Vector& q) const { return int8_vector_list(q.codes, q.scale); }
        Ref operator()(const DateDays& d) const { return make_date(d.days); }
        Ref operator()(const DateTimeMicros& t) const { return make_date_time(t.micros); }
        Ref operator()(const ValueList& l) const { return list_of(l, value_to_python); }
        Ref operator()(const PropertyMap& m) const { return dict_of(m, value_to_python); }
    };
    return std::visit(Visit{}, v.variant());
}

}  // namespace korvel::py
