// Entry point of the extension module `tavi`.
//
// The standard module macro gives the multi-phase definition, the guard that
// refuses interpreters other than the one the module was built for, and the
// per-interpreter cache that makes a second import return the same module.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>

#include <omp.h>

#include <stdexcept>

#include "bindings.hpp"
#include "tavi/common.hpp"

namespace tavi::python {

const char* transform_name(const FsstResult&) { return "fsst"; }
const char* transform_name(const WsstResult&) { return "wsst"; }

void warn_if_threshold_dropped_energy(const SqueezeStats& stats, const char* function) {
    if (!(stats.dropped_energy > 1e-6 * stats.total_energy)) return;
    char share[32];
    std::snprintf(share, sizeof share, "%.3g%%", 100.0 * stats.dropped_energy / stats.total_energy);
    const std::string message =
        std::string(function) + ": the threshold dropped " + share +
        " of the transform's energy (the coefficients at or below it); the threshold is an "
        "absolute magnitude, so pass one scaled to the signal, e.g. threshold=1e-6 * "
        "np.max(np.abs(signal)), or threshold=0 to keep every coefficient";
    if (PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 1) != 0) throw py::error_already_set();
}

namespace {

// The interrupt check of the native transforms: runs the Python signal
// handlers (Ctrl-C's raises KeyboardInterrupt) and asks the call to stop when
// one raised, leaving that exception pending for the caller to re-raise.
// Called on the thread that made the call, which gave up the interpreter lock
// for the computation and takes it back here for a moment.
bool python_signal_raised() {
    if (Py_IsFinalizing()) return false;
    const PyGILState_STATE state = PyGILState_Ensure();
    const bool raised = PyErr_CheckSignals() != 0;
    PyGILState_Release(state);
    return raised;
}

// The exception a signal handler raised during a call wins over whatever
// ended the call (Interrupted, or an error a worker hit meanwhile): it stays
// pending and is raised once. Interrupted with nothing pending cannot come
// from the check above; it is a KeyboardInterrupt all the same.
void translate_interrupt(std::exception_ptr thrown) {
    if (PyErr_Occurred()) return;
    try {
        std::rethrow_exception(thrown);
    } catch (const Interrupted&) {
        PyErr_SetNone(PyExc_KeyboardInterrupt);
    }
}

}  // namespace
}  // namespace tavi::python

namespace tavi::python {
namespace {

// The companion modules written in Python (tavi.blocks, tavi.dask) lie in a
// folder named `tavi` beside this file. Giving the module a __path__ makes it
// their package: `import tavi.blocks` finds them there, while `import tavi`
// itself still loads this extension (a folder without __init__.py never
// shadows a module of the same name).
void add_companion_path(py::module_& m) {
    if (!py::hasattr(m, "__file__")) return;
    py::object path = py::module_::import("os.path");
    py::object folder = path.attr("join")(path.attr("dirname")(m.attr("__file__")), "tavi");
    py::list search;
    search.append(folder);
    m.attr("__path__") = search;
}

// Teams larger than this gain nothing and can bring the OpenMP runtime down
// (with 100000 threads GNU's crashes while it starts the team).
int most_threads() { return std::max(1024, 4 * omp_get_num_procs()); }

// OpenMP keeps the thread count per calling thread, so a Dask worker thread
// (or any thread) can size tavi's teams without touching the others.
int set_num_threads(int count) {
    if (count < 1 || count > most_threads()) {
        throw std::invalid_argument("set_num_threads: count must be 1 to " + std::to_string(most_threads()) +
                                    ", got " + std::to_string(count));
    }
    const int previous = omp_get_max_threads();
    omp_set_num_threads(count);
    return previous;
}

}  // namespace
}  // namespace tavi::python

PYBIND11_MODULE(tavi, m) {
    m.doc() = "Synchrosqueezed Transform implementations (FSST and WSST)";
    tavi::python::add_companion_path(m);
    tavi::python::bind_fourier(m);
    tavi::python::bind_wavelet(m);
    tavi::python::bind_windows(m);
    tavi::python::bind_ridges(m);
    tavi::python::bind_fft(m);
    m.def("set_num_threads", &tavi::python::set_num_threads, pybind11::arg("count"),
          "Set the number of OpenMP threads of the transforms called from this thread.\n\n"
          "Parameters\n----------\ncount : int\n    Threads per call, 1 to 1024 (or four per processor where "
          "that is more).\n    The setting "
          "belongs to the calling thread (each\n    thread starts with the OpenMP runtime's "
          "default, OMP_NUM_THREADS or the\n    number of cores); other threads keep theirs.\n\n"
          "Returns\n-------\nint\n    The calling thread's previous setting.\n\n"
          "Raises\n------\nValueError\n    For a count outside that range.");
    tavi::python::check_arguments_of_functions(m);
    pybind11::register_local_exception_translator(&tavi::python::translate_interrupt);
    tavi::set_interrupt_check(&tavi::python::python_signal_raised);
}
