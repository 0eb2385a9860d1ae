# The package's pytest suite, run by ctest on the package assembled in the build tree.
add_test(NAME python.pytest
  COMMAND ${Python3_EXECUTABLE} -m pytest -q -p no:cacheprovider ${CMAKE_CURRENT_SOURCE_DIR}/tests)
set_tests_properties(python.pytest PROPERTIES
  ENVIRONMENT "PYTHONPATH=${CMAKE_CURRENT_BINARY_DIR};GMMSIG_BUILD_DIR=${PROJECT_BINARY_DIR};GMMSIG_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
  TIMEOUT 900)
