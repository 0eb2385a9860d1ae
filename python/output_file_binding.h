// The Python binding of the programs' output files (io/output_file): gmmsig._core.OutputFile and
// commit_outputs (python/output_file_binding.cpp), so that the package's outputs are committed
// as the programs' are.
#ifndef GMMSIG_PYTHON_OUTPUT_FILE_BINDING_H
#define GMMSIG_PYTHON_OUTPUT_FILE_BINDING_H

#include <pybind11/pybind11.h>

#include <string>

namespace gmmsig {
namespace python {

// Adds OutputFile and commit_outputs to the module.
void add_output_file(pybind11::module_ &m);

// Raises OSError (the subclass errno chooses) with errno code, the text what and the file path.
[[noreturn]] void raise_file_error(int code, const std::string &what, const std::string &path);

}  // namespace python
}  // namespace gmmsig

#endif  // GMMSIG_PYTHON_OUTPUT_FILE_BINDING_H
