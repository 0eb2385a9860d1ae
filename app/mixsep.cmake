# mixsep and its in-process entry.

add_library(mixsep_cli STATIC ${CMAKE_CURRENT_LIST_DIR}/mixsep_cli.cpp)
add_library(gmmsig::mixsep_cli ALIAS mixsep_cli)
gmmsig_target_options(mixsep_cli)
target_link_libraries(mixsep_cli PUBLIC sigfile output_file)

add_executable(mixsep ${CMAKE_CURRENT_LIST_DIR}/mixsep.cpp)
gmmsig_target_options(mixsep)
target_link_libraries(mixsep PRIVATE mixsep_cli)
if(GMMSIG_INSTALL)
  install(TARGETS mixsep RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
