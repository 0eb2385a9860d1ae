# gmmfit and gmmclassify under each value of GMMSIG_ISA give byte-identical outputs: the kernel
# families change only the speed. Run by ctest as
#   cmake -DGMMFIT=<path> -DGMMCLASSIFY=<path> -DWORK=<folder> -P families_same_output.cmake
# The samples are made here: three classes of 600 samples in five bands from a fixed
# linear-congruential sequence, values with a fraction so that the fit scales the bands.
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
set(seed 20270102)
set(text "")
foreach(i RANGE 1 1800)
  math(EXPR class "${i} % 3 + 1")
  set(line "${class}")
  foreach(b RANGE 1 5)
    math(EXPR seed "(${seed} * 1103515245 + 12345) % 2147483648")
    math(EXPR whole "${seed} % 997 + ${class} * ${b} * 211 + (${seed} / 997) % 3 * 3000")
    math(EXPR fraction "${seed} % 89")
    string(APPEND line ",${whole}.${fraction}")
  endforeach()
  string(APPEND text "${line}\n")
endforeach()
file(WRITE "${WORK}/samples.csv" "${text}")

foreach(isa portable avx2 avx512)
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -E env GMMSIG_ISA=${isa}
            "${GMMFIT}" --class-column 1 --subclasses 6 --threads 3 "${WORK}/samples.csv"
            "${WORK}/${isa}.sig"
    RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gmmfit with GMMSIG_ISA=${isa}: status ${status}\n${errors}")
  endif()
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -E env GMMSIG_ISA=${isa}
            "${GMMCLASSIFY}" --class-column 1 --all --posteriors --threads 3 --quiet
            "${WORK}/${isa}.sig" "${WORK}/samples.csv" "${WORK}/${isa}.csv"
    RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gmmclassify with GMMSIG_ISA=${isa}: status ${status}\n${errors}")
  endif()
endforeach()

foreach(isa avx2 avx512)
  foreach(output sig csv)
    execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${WORK}/portable.${output}"
                            "${WORK}/${isa}.${output}" RESULT_VARIABLE differ)
    if(NOT differ EQUAL 0)
      message(FATAL_ERROR "GMMSIG_ISA=${isa} gives another ${output} file than portable "
                          "(${WORK}/${isa}.${output})")
    endif()
  endforeach()
endforeach()
