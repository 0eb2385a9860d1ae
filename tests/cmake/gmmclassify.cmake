# gmmclassify's own tests: labels, posteriors, rejection, formats and output faults.
if(GMMSIG_BUILD_TOOLS)
  add_library(no_threads SHARED no_threads.c)
  gmmsig_add_test(gmmclassify_test SOURCES gmmclassify_test.cpp failing_rename.cpp
    LIBS gmmsig::gmmclassify_cli gmmsig::rasterio)
  target_compile_definitions(gmmclassify_test PRIVATE
    GMMCLASSIFY_PATH="$<TARGET_FILE:gmmclassify>" NO_THREADS_PATH="$<TARGET_FILE:no_threads>")
  add_dependencies(gmmclassify_test gmmclassify no_threads)
endif()
# The supervised walk-through: training polygons, gmmfit, gmmclassify, gmmaccuracy.
if(GMMSIG_BUILD_TOOLS)
  add_test(NAME examples.supervised
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/supervised_example_test.sh ${PROJECT_BINARY_DIR})
  set_tests_properties(examples.supervised PROPERTIES TIMEOUT 300)
endif()
# The labelling rules of application/labels.
gmmsig_add_test(labels_test SOURCES labels_test.cpp LIBS gmmsig::labels)
