# libFuzzer targets, built only in a fuzzing tree (VXG_FUZZ=ON, clang): every source of
# the tree is compiled with coverage, ASan and UBSan; each target links libFuzzer's main.
# vxg_add_fuzzer(NAME SOURCES... LIBS...): its seed corpus is fuzz/corpus/NAME beside it.
function(vxg_add_fuzzer name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY VXG_FUZZERS "${name}=${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name}")
endfunction()

# Writes the list of targets and their corpora for scripts/fuzz.sh.
function(vxg_write_fuzzer_list)
  get_property(list GLOBAL PROPERTY VXG_FUZZERS)
  string(REPLACE ";" "\n" text "${list}")
  file(WRITE ${CMAKE_BINARY_DIR}/fuzzers.txt "${text}\n")
endfunction()
