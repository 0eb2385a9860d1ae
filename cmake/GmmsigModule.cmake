# Helpers shared by every module folder.

# Sanitizers of the libFuzzer build (option GMMSIG_FUZZ), for the libraries and the fuzz targets.
set(GMMSIG_FUZZ_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)

# Warnings and floating-point rules for every target of the project. The arithmetic of the
# library follows a fixed order and grouping, so contraction into fused multiply-add is off.
function(gmmsig_target_options target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:C,CXX>:-Wall -Wextra -Wpedantic -ffp-contract=off>)
  if(GMMSIG_WERROR)
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:C,CXX>:-Werror>)
  endif()
  get_target_property(type ${target} TYPE)
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    target_compile_features(${target} PRIVATE cxx_std_17)
  endif()
  # A fuzz build instruments every library for coverage and the sanitizers, so the fuzz targets
  # see into all the code they reach.
  if(GMMSIG_FUZZ AND type STREQUAL "STATIC_LIBRARY")
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link ${GMMSIG_FUZZ_FLAGS})
  endif()
endfunction()

# gmmsig_add_module(NAME <lib> SOURCES <files> [HEADERS <public headers>] [DEPS <gmmsig libs>])
# Builds the static library <lib> with alias gmmsig::<lib> and records it, in the order of the
# calls, in the global property GMMSIG_MODULES: the umbrella target gmmsig::gmmsig links every
# recorded module and the pkg-config file lists them. Public headers are installed under
# include/gmmsig/<folder>/ and are included as "<folder>/<header>".
function(gmmsig_add_module)
  cmake_parse_arguments(M "" "NAME" "SOURCES;HEADERS;DEPS" ${ARGN})
  set_property(GLOBAL APPEND PROPERTY GMMSIG_MODULES ${M_NAME})
  add_library(${M_NAME} STATIC ${M_SOURCES})
  add_library(gmmsig::${M_NAME} ALIAS ${M_NAME})
  gmmsig_target_options(${M_NAME})
  target_include_directories(${M_NAME} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/gmmsig>)
  if(M_DEPS)
    target_link_libraries(${M_NAME} PUBLIC ${M_DEPS})
  endif()
  if(GMMSIG_INSTALL)
    file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    install(TARGETS ${M_NAME} EXPORT gmmsigTargets
            ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
    if(M_HEADERS)
      install(FILES ${M_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/gmmsig/${folder})
    endif()
  endif()
endfunction()

# gmmsig_add_program(NAME <program> MAIN <file> SOURCES <files> [LIBS <targets>])
# Adds a program in two parts: the static library <program>_cli (alias gmmsig::<program>_cli) of
# SOURCES, the program's logic behind its in-process entry, which links LIBS publicly so that a
# test linking it gets everything the program uses; and the executable <program>, built from MAIN
# alone (the file with main) and that library, installed into bin/. The library's sources see
# GMMSIG_VERSION, the project's version for --version.
function(gmmsig_add_program)
  cmake_parse_arguments(P "" "NAME;MAIN" "SOURCES;LIBS" ${ARGN})
  set(lib ${P_NAME}_cli)
  add_library(${lib} STATIC ${P_SOURCES})
  add_library(gmmsig::${lib} ALIAS ${lib})
  gmmsig_target_options(${lib})
  target_include_directories(${lib} PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>)
  target_compile_definitions(${lib} PRIVATE GMMSIG_VERSION="${PROJECT_VERSION}")
  if(P_LIBS)
    target_link_libraries(${lib} PUBLIC ${P_LIBS})
  endif()
  add_executable(${P_NAME} ${P_MAIN})
  gmmsig_target_options(${P_NAME})
  target_link_libraries(${P_NAME} PRIVATE ${lib})
  if(GMMSIG_INSTALL)
    install(TARGETS ${P_NAME} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endfunction()
