// gmmsig._core.accuracy_run: gmmaccuracy's assessment called in-process from Python (the
// package's gmmsig.raster.accuracy), so that the package and the program give the same reports
// from the same inputs. What the assessment prints is returned, never written to the process's
// streams.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "python/accuracy_binding.h"

#include "app/gmmaccuracy.h"

namespace py = pybind11;

namespace gmmsig {
namespace python {

void add_accuracy(py::module_ &m) {
  m.def(
      "accuracy_run",
      [](const std::vector<std::string> &args) {
        std::ostringstream out, err;
        int status;
        {
          py::gil_scoped_release released;
          status = gmmaccuracy_run(args, out, err);
        }
        return std::make_tuple(status, out.str(), err.str());
      },
      py::arg("args"),
      "Runs gmmaccuracy's assessment with the program's arguments (without its name): (exit "
      "status, standard output, standard error) as the program would give them.");
}

}  // namespace python
}  // namespace gmmsig
