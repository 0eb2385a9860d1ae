# The package's pytest suite, run by ctest on the package assembled in the build tree.
set(python_test_env
  "PYTHONPATH=${CMAKE_CURRENT_BINARY_DIR}"
  "GMMSIG_BUILD_DIR=${PROJECT_BINARY_DIR}"
  "GMMSIG_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
# In a sanitizer build the extension needs the sanitizer runtime in the process before anything
# else (the interpreter itself is not instrumented): it is preloaded, with the C++ runtime so that
# its exception interceptor finds the real one. Leak detection is off: the interpreter keeps
# memory until it exits on purpose.
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=[^ ]*address")
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                  OUTPUT_VARIABLE asan_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++.so
                  OUTPUT_VARIABLE cxx_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
  list(APPEND python_test_env "LD_PRELOAD=${asan_runtime} ${cxx_runtime}"
                              "ASAN_OPTIONS=detect_leaks=0")
endif()
# A rename that fails on demand (tests/failing_rename.c), preloaded into child interpreters by the
# tests of outputs committed together.
add_library(gmmsig_failing_rename MODULE ${CMAKE_CURRENT_SOURCE_DIR}/tests/failing_rename.c)
target_link_libraries(gmmsig_failing_rename PRIVATE ${CMAKE_DL_LIBS})
list(APPEND python_test_env "GMMSIG_FAILING_RENAME=$<TARGET_FILE:gmmsig_failing_rename>")
add_test(NAME python.pytest
  COMMAND ${Python3_EXECUTABLE} -m pytest -q -p no:cacheprovider ${CMAKE_CURRENT_SOURCE_DIR})
set_tests_properties(python.pytest PROPERTIES ENVIRONMENT "${python_test_env}" TIMEOUT 900)

# The tutorial notebook, executed cell by cell with Debian's Jupyter (its kernel is
# /usr/bin/python3); a failing cell fails the test.
find_program(GMMSIG_NBCONVERT jupyter-nbconvert)
if(GMMSIG_NBCONVERT)
  add_test(NAME python.tutorial
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/run_tutorial.sh
            ${PROJECT_SOURCE_DIR}/examples/tutorial.ipynb)
  set_tests_properties(python.tutorial PROPERTIES ENVIRONMENT "${python_test_env}" TIMEOUT 600)
else()
  message(STATUS "python.tutorial: not tested (jupyter-nbconvert not found)")
endif()
