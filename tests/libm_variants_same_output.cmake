# gmmfit and gmmclassify give byte-identical outputs on the bundled scene whether or not the C
# library's FMA and AVX2 variants of its maths functions are available (GLIBC_TUNABLES turns them
# off, as on an older processor) and with the portable kernels: the library computes exp and log
# itself, so the C library's choice of variant changes nothing. Run by ctest as
#   cmake -DGMMFIT=<path> -DGMMCLASSIFY=<path> -DSCENE=<tif> -DWORK=<folder> -P libm_variants_same_output.cmake
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
# Three classes of training areas, 25 pixels square, in the scene's coordinates.
set(areas "")
foreach(area "water 295901.25 9112210.75" "forest 290913.75 9118623.25"
             "urban 289488.75 9112923.25" "urban 295901.25 9117198.25")
  separate_arguments(a UNIX_COMMAND "${area}")
  list(GET a 0 name)
  list(GET a 1 x0)
  list(GET a 2 y0)
  # 25 pixels of 28.5 m: 712.5 m, written out to keep to integer arithmetic.
  string(REGEX REPLACE "\\..*" "" xi "${x0}")
  string(REGEX REPLACE "\\..*" "" yi "${y0}")
  math(EXPR xe "${xi} + 712")
  math(EXPR ye "${yi} - 712")
  set(x1 "${xe}.75")
  set(y1 "${ye}.25")
  if(x0 MATCHES "\\.75$")
    math(EXPR xe "${xi} + 713")
    set(x1 "${xe}.25")
  endif()
  if(y0 MATCHES "\\.25$")
    math(EXPR ye "${yi} - 713")
    set(y1 "${ye}.75")
  endif()
  if(NOT areas STREQUAL "")
    string(APPEND areas ",\n")
  endif()
  string(APPEND areas "  {\"type\": \"Feature\", \"properties\": {\"class\": \"${name}\"}, "
         "\"geometry\": {\"type\": \"Polygon\", \"coordinates\": [[[${x0}, ${y0}], [${x1}, ${y0}], "
         "[${x1}, ${y1}], [${x0}, ${y1}], [${x0}, ${y0}]]]}}")
endforeach()
file(WRITE "${WORK}/training.geojson"
     "{\"type\": \"FeatureCollection\",\n"
     " \"crs\": {\"type\": \"name\", \"properties\": {\"name\": \"urn:ogc:def:crs:EPSG::31985\"}},\n"
     " \"features\": [\n${areas}\n ]}\n")

set(outputs sig priors.csv labels.tif posterior.tif confidence.tif)
foreach(run native reduced)
  if(run STREQUAL "reduced")
    set(environment GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2,-FMA GMMSIG_ISA=portable)
  else()
    set(environment "")
  endif()
  set(out "${WORK}/${run}")
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -E env ${environment}
            "${GMMFIT}" "${SCENE}" "${out}.sig" --training "${WORK}/training.geojson"
            --class-field class --write-priors "${out}.priors.csv" --quiet
    RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gmmfit (${run}): status ${status}\n${errors}")
  endif()
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -E env ${environment}
            "${GMMCLASSIFY}" "${out}.sig" "${SCENE}" "${out}.labels.tif"
            --priors "${out}.priors.csv" --posterior "${out}.posterior.tif"
            --confidence "${out}.confidence.tif" --reject-fraction 0.001 --reject-value 255
            --quiet
    RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gmmclassify (${run}): status ${status}\n${errors}")
  endif()
endforeach()

foreach(output ${outputs})
  execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${WORK}/native.${output}"
                          "${WORK}/reduced.${output}" RESULT_VARIABLE differ)
  if(NOT differ EQUAL 0)
    message(FATAL_ERROR "without the C library's FMA/AVX2 variants the ${output} file differs "
                        "(${WORK}/native.${output}, ${WORK}/reduced.${output})")
  endif()
endforeach()
