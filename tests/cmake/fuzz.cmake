# Fuzz targets. Each one is replayed over its seed corpus and its past findings by the ordinary
# suite (test fuzz_replay.<name>). With GMMSIG_FUZZ=ON, in a build directory configured with clang,
# the libFuzzer binaries fuzz_<name> are built too (target fuzzers; the fuzz preset), under
# AddressSanitizer and UBSan, with every library instrumented for coverage (gmmsig_target_options);
# scripts/fuzz.sh runs them from the list fuzz_targets.txt.
set(GMMSIG_FUZZ_DIR ${CMAKE_CURRENT_SOURCE_DIR}/fuzz)
set(GMMSIG_FUZZ_LIST ${CMAKE_BINARY_DIR}/fuzz_targets.txt)
file(WRITE ${GMMSIG_FUZZ_LIST} "")
if(GMMSIG_FUZZ)
  add_custom_target(fuzzers)  # builds every libFuzzer binary
endif()

# gmmsig_add_fuzz(<name> CORPUS <folder under fuzz/corpus> [DICT <file under fuzz/dict>]
#                 LIBS <targets>)
function(gmmsig_add_fuzz name)
  cmake_parse_arguments(F "" "CORPUS;DICT" "LIBS" ${ARGN})
  set(source ${GMMSIG_FUZZ_DIR}/${name}_fuzz.cpp)
  set(inputs ${GMMSIG_FUZZ_DIR}/corpus/${F_CORPUS})
  if(EXISTS ${GMMSIG_FUZZ_DIR}/regressions/${name})
    list(APPEND inputs ${GMMSIG_FUZZ_DIR}/regressions/${name})
  endif()

  add_executable(fuzz_${name}_replay ${source} ${GMMSIG_FUZZ_DIR}/replay_main.cpp)
  gmmsig_target_options(fuzz_${name}_replay)
  target_include_directories(fuzz_${name}_replay PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(fuzz_${name}_replay PRIVATE ${F_LIBS})
  add_test(NAME fuzz_replay.${name} COMMAND fuzz_${name}_replay ${inputs})
  set_tests_properties(fuzz_replay.${name} PROPERTIES
    ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")

  if(GMMSIG_FUZZ)
    add_executable(fuzz_${name} ${source})
    gmmsig_target_options(fuzz_${name})
    target_include_directories(fuzz_${name} PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(fuzz_${name} PRIVATE ${F_LIBS})
    target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer ${GMMSIG_FUZZ_FLAGS})
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer ${GMMSIG_FUZZ_FLAGS})
    add_dependencies(fuzzers fuzz_${name})
    # One line per target: name, binary, seed corpus, past findings, dictionary ("-": none).
    set(dict -)
    if(F_DICT)
      set(dict ${GMMSIG_FUZZ_DIR}/dict/${F_DICT})
    endif()
    file(APPEND ${GMMSIG_FUZZ_LIST}
      "${name} ${CMAKE_CURRENT_BINARY_DIR}/fuzz_${name} ${GMMSIG_FUZZ_DIR}/corpus/${F_CORPUS} "
      "${GMMSIG_FUZZ_DIR}/regressions/${name} ${dict}\n")
  endif()
endfunction()

gmmsig_add_fuzz(sigfile_read CORPUS sigfile DICT sigfile.dict LIBS gmmsig::sigfile)
gmmsig_add_fuzz(sigfile_roundtrip CORPUS sigfile DICT sigfile.dict LIBS gmmsig::sigfile)
gmmsig_add_fuzz(mixsep CORPUS sigfile DICT sigfile.dict LIBS gmmsig::mixsep_cli gmmsig::sigfile)
gmmsig_add_fuzz(textio CORPUS textio DICT textio.dict LIBS gmmsig::textio)
gmmsig_add_fuzz(estimate CORPUS estimate LIBS gmmsig::subcluster gmmsig::scoring)
gmmsig_add_fuzz(priors CORPUS priors LIBS gmmsig::decision gmmsig::sigmodel)
gmmsig_add_fuzz(band_record CORPUS band_record DICT sigfile.dict LIBS gmmsig::band_record gmmsig::sigfile)
