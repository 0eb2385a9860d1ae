# gmmfit and gmmclassify: each program's logic is also built as a library (without its main) so
# that tests can call it in-process. They alone link GDAL and CLI11.
if(NOT GMMSIG_BUILD_TOOLS)
  return()
endif()
find_package(CLI11 REQUIRED)
find_package(Threads REQUIRED)

add_library(cli_common STATIC ${CMAKE_CURRENT_LIST_DIR}/cli_common.cpp)
gmmsig_target_options(cli_common)
target_include_directories(cli_common PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>)
target_link_libraries(cli_common PUBLIC output_file sigfile band_record sigmodel alloc_util thread_pool textio
  CLI11::CLI11)

foreach(tool gmmfit gmmclassify)
  if(tool STREQUAL "gmmfit")
    set(tool_deps fitting training decision textio rasterio)
  else()
    set(tool_deps gmmclassify_parts scoring textio rasterio)
  endif()
  # A program's own files: <tool>.cpp (with main) and <tool>_*.cpp.
  file(GLOB tool_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/${tool}_*.cpp)
  add_library(${tool}_run STATIC ${CMAKE_CURRENT_LIST_DIR}/${tool}.cpp ${tool_sources})
  add_executable(${tool} ${CMAKE_CURRENT_LIST_DIR}/${tool}.cpp ${tool_sources})
  foreach(t ${tool}_run ${tool})
    gmmsig_target_options(${t})
    target_compile_definitions(${t} PRIVATE GMMSIG_VERSION="${PROJECT_VERSION}")
    target_link_libraries(${t} PRIVATE cli_common ${tool_deps} CLI11::CLI11 Threads::Threads)
  endforeach()
  target_compile_definitions(${tool}_run PRIVATE GMMSIG_TOOL_LIBRARY)
  # The in-process library hands its dependencies on to the test that links it.
  target_link_libraries(${tool}_run INTERFACE cli_common ${tool_deps})
  if(GMMSIG_INSTALL)
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()
