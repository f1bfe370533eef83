/*
 * Turns the arguments of a Python method call into C++ values and raises the matching Python
 * exception when they do not fit. bind_call settles the receiver and hands over to bind_args,
 * which fills one slot per declared name with borrowed references; the extract and check functions
 * then take a slot's object and its argument name. They report failure by a false or null result
 * with the Python exception set, so the GIL must be held. The exception type made by
 * init_panic_type is the one piece of shared state.
 */
#include "py/frame.h"

#include <string_view>

namespace korvel::py {

namespace {

// Null until init_panic_type succeeds; the reference is then kept and not released here.
PyObject* g_panic_type = nullptr;

// str() can run Python code that raises. That second error is cleared and replaced by a
// placeholder, so building the message can go on.
std::string text_of(PyObject* o) {
    Ref s = Ref::steal(PyObject_Str(o));
    std::string out;
    if (!s || !utf8(s.get(), out)) {
        PyErr_Clear();
        return "<exception str() failed>";
    }
    return out;
}

// Turns a pending TypeError into TypeError "argument '{}': {}"; the new exception takes over
// the old one's __cause__. Other exceptions stay as they are.
void rewrap_type_error(const char* arg) {
    // Needs a pending exception. An OverflowError from a negative count or a UnicodeEncodeError
    // from a lone surrogate is no TypeError and leaves here unchanged.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    // PyErr_Fetch clears the pending error and hands over three owned references; normalizing
    // makes the value a real exception instance, which reading its text and cause relies on.
    PyErr_NormalizeException(&type, &value, &tb);
    Ref old_type = Ref::steal(type), old = Ref::steal(value), old_tb = Ref::steal(tb);
    std::string message = "argument '";
    message += arg;
    message += "': ";
    message += old ? text_of(old.get()) : std::string();
    Ref text = str(message);
    if (!text) return;
    Ref fresh = call(PyExc_TypeError, {text.get()});
    if (!fresh) return;
    if (old) {
        PyObject* cause = PyException_GetCause(old.get());  // new reference or null
        if (cause != nullptr) PyException_SetCause(fresh.get(), cause);  // steals
    }
    PyErr_SetObject(PyExc_TypeError, fresh.get());
}

std::string joined_names(const std::vector<const char*>& names) {
    // Python's wording: 'a'; 'a' and 'b'; 'a', 'b', and 'c'.
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            // Three names get ", " before the second and ", and " before the third; two names get
            // only " and ".
            if (names.size() > 2) out += ",";
            out += (i + 1 == names.size()) ? " and " : " ";
        }
        out += "'";
        out += names[i];
        out += "'";
    }
    return out;
}

}  // namespace

Ref raise(const Pending& p) { return fail(p.type, p.message); }

Pending storage_failure(const StorageError& e) {
    return {PyExc_RuntimeError, "korvel storage error: " + e.message()};
}

// Falls back to SystemError before initialization, so callers get a usable exception type at any
// time.
PyObject* panic_type() { return g_panic_type != nullptr ? g_panic_type : PyExc_SystemError; }

bool init_panic_type() {
    // Repeated calls keep the first type, so except clauses that already refer to it go on
    // matching.
    if (g_panic_type != nullptr) return true;
    g_panic_type = PyErr_NewExceptionWithDoc(
        "korvel.PanicException",
        "An internal failure of korvel. Derives from BaseException so that `except Exception` "
        "does not swallow it.",
        PyExc_BaseException, nullptr);
    return g_panic_type != nullptr;
}

// The message does not name the argument; the checks below add that by calling rewrap_type_error
// right after.
Ref fail_conversion(PyObject* o, const char* kind) {
    return fail(PyExc_TypeError,
                "'" + type_name(o) + "' object cannot be converted to '" + kind + "'");
}

// A slot left null means the argument was not given, which differs from an explicit None. The
// slots borrow from `args` and `kwargs` and are valid only while those keep the objects alive.
bool bind_args(const MethodSpec& spec, PyObject* args, PyObject* kwargs,
               std::vector<PyObject*>& out) {
    const size_t n = spec.names.size();
    out.assign(n, nullptr);
    const Py_ssize_t given = args != nullptr ? PyTuple_Size(args) : 0;
    if (given < 0) return false;
    if (n == 0) {
        // The interpreter's refusal for a method that takes no arguments: keywords first.
        if (kwargs != nullptr && PyDict_Size(kwargs) > 0) {
            fail(PyExc_TypeError, std::string(spec.qualname) + "() takes no keyword arguments");
            return false;
        }
        if (given > 0) {
            fail(PyExc_TypeError, std::string(spec.qualname) + "() takes no arguments (" +
                                      std::to_string(given) + " given)");
            return false;
        }
        return true;
    }
    // Must come before the positional copy, which would otherwise write past the end of `out`.
    // With two names, one of them required, three arguments give "takes from 1 to 2 positional
    // arguments but 3 were given".
    if (static_cast<size_t>(given) > n) {
        std::string m = std::string(spec.qualname) + "() takes ";
        if (spec.required == n) {
            m += std::to_string(n);
        } else {
            m += "from " + std::to_string(spec.required) + " to " + std::to_string(n);
        }
        m += n == 1 && spec.required == n ? " positional argument" : " positional arguments";
        m += " but " + std::to_string(given) + (given == 1 ? " was" : " were") + " given";
        fail(PyExc_TypeError, m);
        return false;
    }
    for (Py_ssize_t i = 0; i < given; ++i) out[static_cast<size_t>(i)] = PyTuple_GetItem(args, i);

    if (kwargs != nullptr) {
        PyObject *key = nullptr, *value = nullptr;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            std::string name;
            if (!PyUnicode_Check(key) || !utf8(key, name)) {
                // Drops the encoding error of a key that has no UTF-8 form, so the TypeError takes
                // its place.
                PyErr_Clear();
                fail(PyExc_TypeError, std::string(spec.qualname) + "() keywords must be strings");
                return false;
            }
            // The value n marks a name that was not found, as valid indexes end at n - 1.
            size_t idx = n;
            for (size_t j = 0; j < n; ++j) {
                if (name == spec.names[j]) idx = j;
            }
            if (idx == n) {
                fail(PyExc_TypeError, std::string(spec.qualname) +
                                          "() got an unexpected keyword argument '" + name + "'");
                return false;
            }
            // Dict keys are unique, so a filled slot was taken by a positional argument.
            if (out[idx] != nullptr) {
                fail(PyExc_TypeError, std::string(spec.qualname) +
                                          "() got multiple values for argument '" + name + "'");
                return false;
            }
            out[idx] = value;
        }
    }

    std::vector<const char*> missing;
    // Required parameters must come first in `names`, since only the first `required` slots are
    // tested.
    for (size_t j = 0; j < spec.required; ++j) {
        if (out[j] == nullptr) missing.push_back(spec.names[j]);
    }
    if (!missing.empty()) {
        std::string m = std::string(spec.qualname) + "() missing " +
                        std::to_string(missing.size()) + " required positional argument" +
                        (missing.size() == 1 ? "" : "s") + ": " + joined_names(missing);
        fail(PyExc_TypeError, m);
        return false;
    }
    return true;
}

// With a null `self` the first positional argument becomes the receiver: (c, "q") binds "q" to
// slot 0 and returns c. The result is a borrowed reference whose type is not checked here.
PyObject* bind_call(const MethodSpec& spec, PyObject* self, PyObject* args, PyObject* kwargs,
                    std::vector<PyObject*>& out) {
    if (self != nullptr) return bind_args(spec, args, kwargs, out) ? self : nullptr;
    const Py_ssize_t given = args != nullptr ? PyTuple_Size(args) : 0;
    if (given < 0) return nullptr;
    if (given == 0) {
        fail(PyExc_TypeError,
             std::string("unbound method ") + spec.qualname + "() needs an argument");
        return nullptr;
    }
    // The slice's items stay alive in `args`, which outlives the call.
    Ref rest = Ref::steal(PyTuple_GetSlice(args, 1, given));
    if (!rest || !bind_args(spec, rest.get(), kwargs, out)) return nullptr;
    return PyTuple_GetItem(args, 0);
}

// The explicit length keeps embedded NUL characters, and the copy outlives the str object that
// owns the buffer.
bool utf8(PyObject* o, std::string& out) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(o, &n);
    if (s == nullptr) return false;
    out.assign(s, static_cast<size_t>(n));
    return true;
}

// Only str and its subclasses pass; other objects are refused rather than turned into text.
bool extract_text(PyObject* o, const char* arg, std::string& out) {
    if (!PyUnicode_Check(o)) {
        fail_conversion(o, kTextKind);
        rewrap_type_error(arg);
        return false;
    }
    if (!utf8(o, out)) {
        rewrap_type_error(arg);
        return false;
    }
    return true;
}

bool check_dict(PyObject* o, const char* arg) {
    if (PyDict_Check(o)) return true;
    fail_conversion(o, kDictKind);
    rewrap_type_error(arg);
    return false;
}

bool check_list(PyObject* o, const char* arg) {
    if (PyList_Check(o)) return true;
    fail_conversion(o, kListKind);
    rewrap_type_error(arg);
    return false;
}

bool extract_count(PyObject* o, const char* arg, uint64_t& out) {
    // Accepts integers and objects with __index__, so True counts as 1, while a float raises
    // TypeError.
    Ref index = Ref::steal(PyNumber_Index(o));
    if (!index) {
        rewrap_type_error(arg);
        return false;
    }
    unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
    // The error value equals the valid count 2^64 - 1, so only a pending exception tells failure
    // from that number.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        rewrap_type_error(arg);
        return false;
    }
    out = v;
    return true;
}

bool extract_text_list(PyObject* o, const char* arg, std::vector<std::string>& out) {
    out.clear();
    // A str is itself a sequence: without this test 'Person' would be read as six one-letter
    // items.
    if (PyUnicode_Check(o)) {
        fail(PyExc_TypeError, "'str' object cannot be converted to 'list of str' (give a list, e.g. ['Person'])");
        rewrap_type_error(arg);
        return false;
    }
    if (!PySequence_Check(o)) {
        fail_conversion(o, kSequenceKind);
        rewrap_type_error(arg);
        return false;
    }
    // The claimed length (__len__) is not trusted to size anything: the list grows as items
    // arrive.
    Ref it = Ref::steal(PyObject_GetIter(o));
    if (!it) {
        rewrap_type_error(arg);
        return false;
    }
    while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
        std::string s;
        // extract_text has already put the argument name into its error; rewrapping again would
        // repeat the prefix.
        if (!extract_text(item.get(), arg, s)) return false;
        out.push_back(std::move(s));
    }
    // PyIter_Next returns null both at the end and on an error, and only the pending exception
    // separates them. After a failure `out` still holds the items read so far.
    if (PyErr_Occurred()) {
        rewrap_type_error(arg);
        return false;
    }
    return true;
}

}  // namespace korvel::py
