// Checking the arguments of every function before the binding library loads
// them.
//
// The binding library answers an argument it cannot load with a TypeError
// that lists every signature and the repr of every argument (megabytes for a
// long list), and loads some arguments it should refuse: True as a sample
// rate, a complex array as a real signal (its imaginary part dropped with
// only a warning). So each function's call goes first through a check that
// binds the arguments to the parameters the way the binding library does and
// looks at each one by the kind of its parameter, read from the annotation of
// the generated signature; the first wrong one is a one-line TypeError naming
// the argument, the type it must have and the type it has. Arrays are handed
// on converted, and aligned: the native code reads float64 and complex128
// arrays in place, and a view at an odd byte offset must not reach it.
#include <Python.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "bindings.hpp"

namespace tavi::python {
namespace {

using py::detail::function_record;

enum class Kind { Unchecked, Real, Integer, Text, RealPair, IntegerPair, RealArray, ComplexArray };

struct Parameter {
    std::string name;
    Kind kind = Kind::Unchecked;
    bool takes_none = false;  // annotated "X | None" or "typing.Optional[X]"
};

struct Overload {
    const function_record* record;
    std::vector<Parameter> parameters;
};

struct Function {
    std::string name;
    std::vector<Overload> overloads;
};

// The binding library's dispatcher, shared by all its functions, and what
// each function of this module takes, by the record its function object holds.
PyCFunctionWithKeywords library_dispatcher = nullptr;
std::unordered_map<const function_record*, Function>& functions() {
    static auto* table = new std::unordered_map<const function_record*, Function>();
    return *table;
}

Kind kind_of(const std::string& annotation) {
    if (annotation == "typing.SupportsFloat") return Kind::Real;
    if (annotation == "typing.SupportsInt") return Kind::Integer;
    if (annotation == "str") return Kind::Text;
    if (annotation == "tuple[typing.SupportsFloat, typing.SupportsFloat]") return Kind::RealPair;
    if (annotation == "tuple[typing.SupportsInt, typing.SupportsInt]") return Kind::IntegerPair;
    if (annotation.find("NDArray[numpy.float64]") != std::string::npos) return Kind::RealArray;
    if (annotation.find("NDArray[numpy.complex128]") != std::string::npos ||
        annotation.find("NDArray[numpy.complex64]") != std::string::npos) {
        return Kind::ComplexArray;
    }
    return Kind::Unchecked;
}

Parameter parameter_of(const std::string& name, std::string annotation) {
    Parameter parameter{name};
    const std::string optional = "typing.Optional[";
    const std::string or_none = " | None";
    if (annotation.compare(0, optional.size(), optional) == 0 && annotation.back() == ']') {
        annotation = annotation.substr(optional.size(), annotation.size() - optional.size() - 1);
        parameter.takes_none = true;
    } else if (annotation.size() > or_none.size() &&
               annotation.compare(annotation.size() - or_none.size(), or_none.size(), or_none) == 0) {
        annotation.resize(annotation.size() - or_none.size());
        parameter.takes_none = true;
    }
    parameter.kind = kind_of(annotation);
    return parameter;
}

// The parameters of a generated signature line "(a: T, b: U = d, *, c: V) -> R":
// split at the commas outside brackets and quotes; "*" and "/" are markers.
std::vector<Parameter> parse_signature(const std::string& signature) {
    std::vector<std::string> pieces;
    std::string piece;
    int depth = 0;
    char quote = 0;
    for (std::size_t i = 1; i < signature.size(); ++i) {
        const char c = signature[i];
        if (quote != 0) {
            if (c == '\\' && i + 1 < signature.size()) {
                piece += c;
                piece += signature[++i];
                continue;
            }
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '[' || c == '(' || c == '{') {
            ++depth;
        } else if (c == ']' || c == '}' || (c == ')' && depth > 0)) {
            --depth;
        } else if (c == ')' || (c == ',' && depth == 0)) {
            pieces.push_back(piece);
            piece.clear();
            if (c == ')') break;
            if (i + 1 < signature.size() && signature[i + 1] == ' ') ++i;
            continue;
        }
        piece += c;
    }
    std::vector<Parameter> parameters;
    for (const std::string& text : pieces) {
        const std::size_t colon = text.find(": ");
        if (colon == std::string::npos) continue;  // "*", "/", or an empty list
        std::string annotation = text.substr(colon + 2);
        // A default follows " = " outside brackets; annotations hold none.
        depth = 0;
        for (std::size_t i = 0; i + 2 < annotation.size(); ++i) {
            const char c = annotation[i];
            if (c == '[' || c == '(') ++depth;
            if (c == ']' || c == ')') --depth;
            if (depth == 0 && annotation.compare(i, 3, " = ") == 0) {
                annotation.resize(i);
                break;
            }
        }
        parameters.push_back(parameter_of(text.substr(0, colon), annotation));
    }
    return parameters;
}

// ------------------------------------------------------------ describing values

const std::size_t kMaxTypeName = 80;

std::string clip(std::string text, std::size_t limit) {
    if (text.size() > limit) text = text.substr(0, limit - 3) + "...";
    return text;
}

std::string type_name(py::handle value) {
    PyTypeObject* type = Py_TYPE(value.ptr());
    py::object qualified = py::reinterpret_steal<py::object>(PyType_GetFullyQualifiedName(type));
    if (!qualified) {
        PyErr_Clear();
        return clip(type->tp_name, kMaxTypeName);
    }
    return clip(qualified.cast<std::string>(), kMaxTypeName);
}

std::string shape_text(const py::array& array) {
    std::string text = "(";
    for (py::ssize_t axis = 0; axis < array.ndim(); ++axis) {
        if (axis > 0) text += ", ";
        text += std::to_string(array.shape(axis));
    }
    return text + (array.ndim() == 1 ? ",)" : ")");
}

std::string dtype_text(const py::array& array) {
    return clip(py::str(array.dtype()).cast<std::string>(), kMaxTypeName);
}

// ------------------------------------------------------------ checking values

py::module_& numpy() {
    static py::module_ module = py::module_::import("numpy");
    return module;
}

bool is_numpy_bool(py::handle value) {
    return py::isinstance(value, numpy().attr("bool_"));
}

bool is_complex_number(py::handle value) {
    return PyComplex_Check(value.ptr()) || py::isinstance(value, numpy().attr("complexfloating"));
}

// What a check found: nothing wrong (an empty `expected`), possibly with a
// replacement for the argument; or what the argument must be and what it is.
struct Verdict {
    std::string expected;
    std::string given;
    py::object replacement;
};

const char* const kRealNumber = "a real number (float or int)";

Verdict check_real(py::handle value) {
    PyObject* p = value.ptr();
    if (PyBool_Check(p)) return {kRealNumber, "bool"};
    if (PyFloat_Check(p) || PyLong_Check(p)) return {};
    if (is_complex_number(value) || is_numpy_bool(value)) return {kRealNumber, type_name(value)};
    PyNumberMethods* number = Py_TYPE(p)->tp_as_number;
    if (number != nullptr && (number->nb_float != nullptr || number->nb_index != nullptr)) return {};
    return {kRealNumber, type_name(value)};
}

Verdict check_integer(py::handle value) {
    const char* expected = "an integer";
    PyObject* p = value.ptr();
    if (PyBool_Check(p)) return {expected, "bool"};
    if (PyLong_Check(p)) return {};
    if (!PyIndex_Check(p) || is_numpy_bool(value)) return {expected, type_name(value)};
    return {};
}

Verdict check_text(py::handle value) {
    PyObject* p = value.ptr();
    if (PyUnicode_Check(p) || PyBytes_Check(p) || PyByteArray_Check(p)) return {};
    return {"str", type_name(value)};
}

Verdict check_pair(py::handle value, bool integers) {
    const char* expected = integers ? "a pair of integers" : "a pair of real numbers (fmin, fmax)";
    PyObject* p = value.ptr();
    if (PyUnicode_Check(p) || PyBytes_Check(p) || PyByteArray_Check(p) || !PySequence_Check(p)) {
        return {expected, type_name(value)};
    }
    const Py_ssize_t length = PySequence_Size(p);
    if (length < 0) {
        PyErr_Clear();
        return {expected, type_name(value)};
    }
    if (length != 2) return {expected, type_name(value) + " of length " + std::to_string(length)};
    for (Py_ssize_t i = 0; i < 2; ++i) {
        py::object item = py::reinterpret_steal<py::object>(PySequence_GetItem(p, i));
        if (!item) throw py::error_already_set();
        const Verdict verdict = integers ? check_integer(item) : check_real(item);
        if (!verdict.expected.empty()) {
            return {expected, type_name(value) + " holding " + verdict.given};
        }
    }
    return {};
}

// Arrays: anything NumPy reads as an array of numbers with the right number
// of dimensions; a real array takes no complex numbers (these transforms are
// for real signals).
Verdict check_array(py::handle value, bool complex_allowed) {
    const std::string expected = complex_allowed
                                     ? "a 2-D (or 1-D) array of complex numbers"
                                     : "a 1-D array of real numbers (shape (n,) or (n, 1))";
    py::array array;
    py::object replacement;
    if (py::isinstance<py::array>(value)) {
        array = py::reinterpret_borrow<py::array>(value);
    } else {
        // A list or another sequence: NumPy's own reading of it is handed on,
        // so that it is converted once.
        try {
            array = numpy().attr("asarray")(value);
        } catch (py::error_already_set&) {
            return {expected, type_name(value) + " that NumPy cannot read as an array of numbers"};
        }
        replacement = array;
    }
    const auto given = [&] { return type_name(value) + " of dtype " + dtype_text(array); };
    const char kind = array.dtype().kind();
    if (kind == 'O') {
        try {
            array = numpy().attr("asarray")(array, complex_allowed ? "complex128" : "float64");
        } catch (py::error_already_set&) {
            return {expected, given() + " holding other than numbers"};
        }
        replacement = array;
    } else if (!(kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f' ||
                 (kind == 'c' && complex_allowed))) {
        return {expected, given()};
    }
    const bool shape_fits = complex_allowed
                                ? (array.ndim() == 1 || array.ndim() == 2)
                                : (array.ndim() == 1 || (array.ndim() == 2 && array.shape(1) == 1));
    if (!shape_fits) return {expected, type_name(value) + " of shape " + shape_text(array)};
    // Read in place by the native code only when aligned; any other dtype is
    // converted into a new, aligned array anyway.
    const bool in_place = complex_allowed ? (py::array_t<std::complex<double>>::check_(array) ||
                                             py::array_t<std::complex<float>>::check_(array))
                                          : py::array_t<double>::check_(array);
    const auto flags = py::detail::array_proxy(array.ptr())->flags;
    if (in_place && (flags & py::detail::npy_api::NPY_ARRAY_ALIGNED_) == 0) {
        replacement = numpy().attr("array")(array);
    }
    return {"", "", replacement};
}

Verdict check_value(const Parameter& parameter, py::handle value) {
    if (parameter.takes_none && value.is_none()) return {};
    switch (parameter.kind) {
        case Kind::Real: return check_real(value);
        case Kind::Integer: return check_integer(value);
        case Kind::Text: return check_text(value);
        case Kind::RealPair: return check_pair(value, false);
        case Kind::IntegerPair: return check_pair(value, true);
        case Kind::RealArray: return check_array(value, false);
        case Kind::ComplexArray: return check_array(value, true);
        case Kind::Unchecked: return {};
    }
    return {};
}

// ------------------------------------------------------------ binding a call

// The arguments of a call bound to one overload's parameters as the binding
// library binds them; `failure` says why they do not bind.
struct Binding {
    std::vector<py::handle> values;      // null where the default applies
    std::vector<bool> by_keyword;
    std::string failure;
};

Binding bind(const Overload& overload, py::tuple args, py::handle kwargs) {
    const function_record& record = *overload.record;
    Binding binding;
    const std::size_t count = record.args.size();
    const std::size_t positional = args.size();
    binding.values.resize(count);
    binding.by_keyword.resize(count, false);
    if (positional > record.nargs_pos) {
        binding.failure = "takes at most " + std::to_string(record.nargs_pos) +
                          " positional arguments, got " + std::to_string(positional);
        return binding;
    }
    for (std::size_t i = 0; i < positional; ++i) binding.values[i] = args[i];
    std::size_t used = 0;
    const bool has_keywords = kwargs && PyDict_GET_SIZE(kwargs.ptr()) > 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char* name = record.args[i].name;
        PyObject* given = nullptr;
        if (has_keywords && name != nullptr && i >= record.nargs_pos_only) {
            given = PyDict_GetItemString(kwargs.ptr(), name);
        }
        if (given != nullptr) {
            if (i < positional) {
                binding.failure = std::string("got two values for argument '") + name + "'";
                return binding;
            }
            binding.values[i] = given;
            binding.by_keyword[i] = true;
            ++used;
        } else if (i >= positional && !record.args[i].value) {
            binding.failure = std::string("missing argument '") + (name ? name : "?") + "'";
            return binding;
        }
    }
    if (has_keywords && used < static_cast<std::size_t>(PyDict_GET_SIZE(kwargs.ptr()))) {
        for (auto item : py::reinterpret_borrow<py::dict>(kwargs)) {
            const std::string key = py::str(item.first).cast<std::string>();
            bool known = false;
            for (std::size_t i = record.nargs_pos_only; i < count; ++i) {
                if (record.args[i].name != nullptr && key == record.args[i].name) known = true;
            }
            if (!known) {
                binding.failure = "got an unexpected keyword argument '" + clip(key, 60) + "'";
                return binding;
            }
        }
    }
    return binding;
}

std::string parameter_list(const Function& function, const Overload& overload) {
    std::string text = function.name + "(";
    for (std::size_t i = 0; i < overload.parameters.size(); ++i) {
        if (i > 0) text += ", ";
        text += overload.parameters[i].name;
    }
    return text + ")";
}

[[noreturn]] void type_error(const std::string& message) { throw py::type_error(message); }

// The call with every argument checked: arguments to hand on (converted
// arrays in place of the given ones), or a TypeError.
std::pair<py::tuple, py::object> checked_arguments(const Function& function, py::tuple args,
                                                   py::handle kwargs) {
    std::vector<std::string> failures;
    std::string arity;
    for (const Overload& overload : function.overloads) {
        Binding binding = bind(overload, args, kwargs);
        if (overload.parameters.size() != binding.values.size()) {
            return {args, py::reinterpret_borrow<py::object>(kwargs)};  // a signature not understood
        }
        if (!binding.failure.empty()) {
            if (arity.empty()) arity = binding.failure;
            continue;
        }
        // The cheap checks first, so that a call bound to fail converts no
        // long list.
        std::vector<py::object> replacements(binding.values.size());
        std::string failure;
        for (int pass = 0; pass < 2 && failure.empty(); ++pass) {
            for (std::size_t i = 0; i < binding.values.size() && failure.empty(); ++i) {
                const Parameter& parameter = overload.parameters[i];
                const bool array = parameter.kind == Kind::RealArray ||
                                   parameter.kind == Kind::ComplexArray;
                if (!binding.values[i] || array != (pass == 1)) continue;
                Verdict verdict = check_value(parameter, binding.values[i]);
                if (!verdict.expected.empty()) {
                    failure = parameter.name + " must be " + verdict.expected + ", got " + verdict.given;
                }
                replacements[i] = std::move(verdict.replacement);
            }
        }
        if (!failure.empty()) {
            failures.push_back(failure);
            continue;
        }
        py::tuple new_args = args;
        py::object new_kwargs = py::reinterpret_borrow<py::object>(kwargs);
        for (std::size_t i = 0; i < replacements.size(); ++i) {
            if (!replacements[i]) continue;
            if (binding.by_keyword[i]) {
                if (new_kwargs.is(py::reinterpret_borrow<py::object>(kwargs))) {
                    new_kwargs = py::reinterpret_steal<py::object>(PyDict_Copy(kwargs.ptr()));
                }
                new_kwargs[py::str(overload.parameters[i].name)] = replacements[i];
            } else {
                if (new_args.is(args)) {
                    new_args = py::reinterpret_steal<py::tuple>(PyTuple_GetSlice(args.ptr(), 0, args.size()));
                }
                const auto index = static_cast<Py_ssize_t>(i);
                PyObject* old = PyTuple_GET_ITEM(new_args.ptr(), index);
                PyTuple_SET_ITEM(new_args.ptr(), index, replacements[i].release().ptr());
                Py_DECREF(old);
            }
        }
        return {new_args, new_kwargs};
    }
    if (!failures.empty()) {
        std::string message = function.name + ": " + failures[0];
        for (std::size_t i = 1; i < failures.size(); ++i) message += "; or " + failures[i];
        type_error(message);
    }
    if (function.overloads.size() == 1) type_error(function.name + ": " + arity);
    std::string message = function.name + ": the arguments given (" + std::to_string(args.size()) +
                          " positional";
    if (kwargs && PyDict_GET_SIZE(kwargs.ptr()) > 0) {
        message += "; keywords";
        std::string names;
        for (auto item : py::reinterpret_borrow<py::dict>(kwargs)) {
            names += " " + clip(py::str(item.first).cast<std::string>(), 40);
        }
        message += clip(names, 200);
    }
    message += ") fit none of";
    for (std::size_t i = 0; i < function.overloads.size(); ++i) {
        message += (i == 0 ? " " : ", ") + parameter_list(function, function.overloads[i]);
    }
    type_error(message);
}

// What the binding library still refuses after the checks: an integer out of
// the range of its native type. Its own message is replaced by one line.
void shorten_library_type_error(const Function& function, py::tuple args, py::handle kwargs) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
    py::error_already_set error;
    const std::string text = py::str(error.value()).cast<std::string>();
    if (text.compare(0, function.name.size() + 3, function.name + "():") != 0) {
        error.restore();
        return;
    }
    std::string message = function.name + ": the arguments match no signature of";
    for (std::size_t i = 0; i < function.overloads.size(); ++i) {
        message += (i == 0 ? " " : ", ") + parameter_list(function, function.overloads[i]);
    }
    for (const Overload& overload : function.overloads) {
        Binding binding = bind(overload, args, kwargs);
        if (!binding.failure.empty()) continue;
        for (std::size_t i = 0; i < binding.values.size(); ++i) {
            if (overload.parameters[i].kind != Kind::Integer || !binding.values[i]) continue;
            py::int_ value = py::reinterpret_borrow<py::object>(binding.values[i]);
            int overflow = 0;
            const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
            if (overflow == 0 && v >= INT32_MIN && v <= INT32_MAX) continue;
            const std::string digits = py::str(value).cast<std::string>();
            message = function.name + ": " + overload.parameters[i].name +
                      " must be an integer within the range of its native type, got " +
                      (digits.size() <= 30 ? digits
                                           : "an integer of " + std::to_string(digits.size()) + " digits");
        }
    }
    PyErr_SetString(PyExc_TypeError, message.c_str());
}

PyObject* checked_dispatcher(PyObject* self, PyObject* args_in, PyObject* kwargs_in) {
    const auto found = functions().find(py::detail::function_record_ptr_from_PyObject(self));
    if (found == functions().end()) return library_dispatcher(self, args_in, kwargs_in);
    const Function& function = found->second;
    try {
        const py::tuple args = py::reinterpret_borrow<py::tuple>(args_in);
        const auto [new_args, new_kwargs] = checked_arguments(function, args, kwargs_in);
        PyObject* result = library_dispatcher(self, new_args.ptr(), new_kwargs.ptr());
        if (result == nullptr) shorten_library_type_error(function, new_args, new_kwargs);
        return result;
    } catch (py::error_already_set& error) {
        error.restore();
    } catch (const py::builtin_exception& error) {
        error.set_error();
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    }
    return nullptr;
}

void check_arguments_of(py::object function) {
    if (!PyCFunction_Check(function.ptr())) return;
    PyObject* self = PyCFunction_GET_SELF(function.ptr());
    const function_record* first = self ? py::detail::function_record_ptr_from_PyObject(self) : nullptr;
    if (first == nullptr) return;
    PyMethodDef* definition = reinterpret_cast<PyCFunctionObject*>(function.ptr())->m_ml;
    auto dispatcher = reinterpret_cast<PyCFunctionWithKeywords>(
        reinterpret_cast<void (*)()>(definition->ml_meth));
    if (dispatcher == &checked_dispatcher) return;
    if (library_dispatcher != nullptr && dispatcher != library_dispatcher) return;
    library_dispatcher = dispatcher;
    Function entry{first->name};
    for (const function_record* record = first; record != nullptr; record = record->next) {
        if (record->has_args || record->has_kwargs) return;  // bound as it is
        entry.overloads.push_back({record, parse_signature(record->signature)});
    }
    functions().emplace(first, std::move(entry));
    definition->ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&checked_dispatcher));
}

}  // namespace

void check_arguments_of_functions(py::module_& m) {
    for (auto item : m.attr("__dict__").cast<py::dict>()) {
        py::object value = py::reinterpret_borrow<py::object>(item.second);
        if (py::isinstance<py::module_>(value)) {
            py::module_ sub = value.cast<py::module_>();
            check_arguments_of_functions(sub);
        } else {
            check_arguments_of(value);
        }
    }
}

}  // namespace tavi::python
