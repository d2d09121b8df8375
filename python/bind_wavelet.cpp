// wsst and iwsst.
#include "bindings.hpp"

namespace tavi::python {

void bind_wavelet(py::module_&) {}

}  // namespace tavi::python
