# vxg_add_test(NAME SOURCES... LIBS ... [BACKENDS])
# BACKENDS: the binary runs twice, once per backend type the library offers here
# (2 = CPU, 1 = Metal), chosen through VXG_TEST_BACKEND.
# Few compute threads per test: many test processes share the machine. scripts/sweep.sh
# sets other counts, since ggml splits work, and so rounds, by thread.
set(VXG_TEST_CPU_THREADS 2 CACHE STRING "VX_GGML_CPU_THREADS of each library test process")
function(vxg_add_test name)
  cmake_parse_arguments(T "BACKENDS" "" "SOURCES;LIBS" ${ARGN})
  if(NOT VXG_BUILD_TESTS)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  if(T_BACKENDS)
    foreach(pair "cpu;2" "metal;1")
      list(GET pair 0 tag)
      list(GET pair 1 type)
      add_test(NAME ${name}.${tag} COMMAND ${name})
      set_tests_properties(${name}.${tag} PROPERTIES
        ENVIRONMENT "VXG_TEST_BACKEND=${type};VX_GGML_CPU_THREADS=${VXG_TEST_CPU_THREADS}" TIMEOUT 600)
    endforeach()
  else()
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT 600)
  endif()
endfunction()
