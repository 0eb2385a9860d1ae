# Helpers shared by every module folder.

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
endfunction()

# gmmsig_add_module(NAME <lib> SOURCES <files> [HEADERS <public headers>] [DEPS <gmmsig libs>])
# Builds the static library <lib> with alias gmmsig::<lib>. Public headers are installed under
# include/gmmsig/<folder>/ and are included as "<folder>/<header>".
function(gmmsig_add_module)
  cmake_parse_arguments(M "" "NAME" "SOURCES;HEADERS;DEPS" ${ARGN})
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
