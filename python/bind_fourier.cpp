// fsst and ifsst.
#include "bindings.hpp"

namespace tavi::python {

void bind_fourier(py::module_&) {}

}  // namespace tavi::python
