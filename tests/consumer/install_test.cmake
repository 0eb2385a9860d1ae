# Installs the build tree into a fresh prefix, then builds the consumer project against it twice:
# with find_package(gmmsig), and with the compiler flags and libraries that pkg-config gives.
# Called with -DBUILD_DIR, -DSOURCE_DIR, -DCXX, -DCXX_FLAGS, -DLINK_FLAGS, -DGENERATOR; every file
# goes to a new temporary folder, removed when the test passes (-DWORK_DIR names another, kept).
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "failed (${status}): ${command}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

set(temporary OFF)
if(NOT WORK_DIR)
  execute_process(COMMAND mktemp -d /tmp/gmmsig-install-XXXXXX OUTPUT_VARIABLE WORK_DIR
                  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cannot make a temporary folder")
  endif()
  set(temporary ON)
endif()
message(STATUS "work folder: ${WORK_DIR}")
set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
foreach(file include/gmmsig/gmmsig.h include/gmmsig/sigset/sigset.h include/gmmsig/sigset/sigfile.h
             bin/mixsep)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
file(GLOB_RECURSE private_headers ${prefix}/include/*_detail.h)
if(private_headers)
  message(FATAL_ERROR "private headers installed: ${private_headers}")
endif()

# find_package
run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/cmake-build -G ${GENERATOR}
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=${CXX}
    "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${LINK_FLAGS}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-build)
run(${WORK_DIR}/cmake-build/consumer)

# pkg-config
file(GLOB pc_dirs ${prefix}/*/pkgconfig ${prefix}/*/*/pkgconfig)
run(${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${pc_dirs} pkg-config --cflags --libs gmmsig)
string(STRIP "${run_output}" pc_flags)
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
separate_arguments(cxx_flags UNIX_COMMAND "${CXX_FLAGS} ${LINK_FLAGS}")
run(${CXX} -std=c++17 ${cxx_flags} ${SOURCE_DIR}/consumer.cpp ${pc_flags}
    -o ${WORK_DIR}/consumer-pc)
run(${WORK_DIR}/consumer-pc)

# The installed program runs.
execute_process(COMMAND ${prefix}/bin/mixsep RESULT_VARIABLE status ERROR_VARIABLE err)
if(NOT status EQUAL 255 OR NOT err MATCHES "InputParameters OutputParameters")
  message(FATAL_ERROR "installed mixsep: status ${status}, stderr: ${err}")
endif()
if(temporary)
  file(REMOVE_RECURSE ${WORK_DIR})
endif()
