# gmmclassify's own tests: labels, posteriors, rejection, formats and output faults.
if(TARGET gmmclassify)
  add_library(no_threads SHARED no_threads.c)
  gmmsig_add_test(gmmclassify_test SOURCES gmmclassify_test.cpp
    LIBS gmmclassify_run gmmsig::rasterio)
  target_compile_definitions(gmmclassify_test PRIVATE
    GMMCLASSIFY_PATH="$<TARGET_FILE:gmmclassify>" NO_THREADS_PATH="$<TARGET_FILE:no_threads>")
  add_dependencies(gmmclassify_test gmmclassify no_threads)
endif()
