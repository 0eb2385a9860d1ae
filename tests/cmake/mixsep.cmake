gmmsig_add_test(output_file_test SOURCES output_file_test.cpp failing_rename.cpp LIBS gmmsig::output_file
                LABELS threads)
gmmsig_add_test(mixsep_test SOURCES mixsep_test.cpp LIBS gmmsig::mixsep_cli)
target_compile_definitions(mixsep_test PRIVATE MIXSEP_PATH="$<TARGET_FILE:mixsep>")
add_dependencies(mixsep_test mixsep)
