// Entry point of the extension module `tavi`.
//
// The standard module macro gives the multi-phase definition, the guard that
// refuses interpreters other than the one the module was built for, and the
// per-interpreter cache that makes a second import return the same module.
#include "bindings.hpp"

PYBIND11_MODULE(tavi, m) {
    m.doc() = "Synchrosqueezed Transform implementations (FSST and WSST)";
    tavi::python::bind_fourier(m);
    tavi::python::bind_wavelet(m);
    tavi::python::bind_windows(m);
    tavi::python::bind_ridges(m);
}
