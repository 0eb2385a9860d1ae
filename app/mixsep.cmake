# mixsep, its in-process entry, and the safe output file that every program shares.

add_library(output_file STATIC ${CMAKE_CURRENT_LIST_DIR}/output_file.cpp)
add_library(gmmsig::output_file ALIAS output_file)
gmmsig_target_options(output_file)
target_include_directories(output_file PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>)
