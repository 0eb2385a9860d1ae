# Leak check: the library driver and the programs under valgrind in an ordinary build, and the
# driver under LeakSanitizer in a sanitizer build (valgrind cannot run sanitized binaries). Either
# way only the titles that the records keep on purpose are suppressed.
set(leaks_dir ${CMAKE_CURRENT_SOURCE_DIR}/leaks)
add_executable(leak_driver ${leaks_dir}/leak_driver.cpp)
gmmsig_target_options(leak_driver)
target_include_directories(leak_driver PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(leak_driver PRIVATE gmmsig::mixsep_cli gmmsig::sigfile gmmsig::subcluster
  gmmsig::scoring)
set(leak_input ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/sigfile/two_classes.sig)

if(CMAKE_CXX_FLAGS MATCHES "sanitize=address")
  add_test(NAME leaks.lsan COMMAND leak_driver ${leak_input})
  set_tests_properties(leaks.lsan PROPERTIES ENVIRONMENT
    "ASAN_OPTIONS=detect_leaks=1;LSAN_OPTIONS=suppressions=${leaks_dir}/lsan_titles.supp")
else()
  find_program(VALGRIND valgrind)
  if(VALGRIND)
    set(programs $<TARGET_FILE:mixsep>)
    if(GMMSIG_BUILD_TOOLS)
      list(APPEND programs $<TARGET_FILE:gmmfit> $<TARGET_FILE:gmmclassify>)
    endif()
    add_test(NAME leaks.valgrind COMMAND ${leaks_dir}/leak_check.sh ${leak_input}
      $<TARGET_FILE:leak_driver> ${programs})
    set_tests_properties(leaks.valgrind PROPERTIES TIMEOUT 600)
  endif()
endif()
