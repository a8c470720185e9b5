# The pinned ggml tree, fetched and checked into a cache outside the work tree.
execute_process(
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/fetch_ggml.sh
  OUTPUT_VARIABLE VXG_GGML_DIR
  OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE _vxg_fetch_rc)
if(NOT _vxg_fetch_rc EQUAL 0 OR NOT EXISTS "${VXG_GGML_DIR}/CMakeLists.txt")
  message(FATAL_ERROR "ggml could not be fetched or failed its checks (see the lines above).")
endif()
message(STATUS "ggml source: ${VXG_GGML_DIR}")

# ggml's CPU code for the build machine (native, the default) or held to AVX2, FMA and F16C,
# what every x86-64 machine of this project's kind has. The rounding of ggml's kernels
# depends on this choice; the tests must pass under both (scripts/sweep.sh runs them).
set(VXG_GGML_CPU "native" CACHE STRING "ggml's CPU instruction set: native or avx2")
set_property(CACHE VXG_GGML_CPU PROPERTY STRINGS native avx2)
if(VXG_GGML_CPU STREQUAL "avx2")
  set(GGML_NATIVE OFF CACHE BOOL "" FORCE)
  foreach(_isa SSE42 AVX AVX2 BMI2 FMA F16C)
    set(GGML_${_isa} ON CACHE BOOL "" FORCE)
  endforeach()
  foreach(_isa AVX_VNNI AVX512 AVX512_VBMI AVX512_VNNI AVX512_BF16 AMX_TILE AMX_INT8 AMX_BF16)
    set(GGML_${_isa} OFF CACHE BOOL "" FORCE)
  endforeach()
elseif(VXG_GGML_CPU STREQUAL "native")
  set(GGML_NATIVE ON CACHE BOOL "" FORCE)
else()
  message(FATAL_ERROR "VXG_GGML_CPU must be native or avx2, not '${VXG_GGML_CPU}'.")
endif()
set(GGML_OPENMP OFF CACHE BOOL "" FORCE)
set(GGML_BACKEND_DL OFF CACHE BOOL "" FORCE)
set(GGML_BUILD_TESTS OFF CACHE BOOL "" FORCE)
set(GGML_BUILD_EXAMPLES OFF CACHE BOOL "" FORCE)
set(GGML_CCACHE OFF CACHE BOOL "" FORCE)
set(GGML_BLAS OFF CACHE BOOL "" FORCE)
if(APPLE)
  set(GGML_METAL ON CACHE BOOL "" FORCE)
  set(GGML_METAL_EMBED_LIBRARY ON CACHE BOOL "" FORCE)
else()
  set(GGML_METAL OFF CACHE BOOL "" FORCE)
endif()
set(_vxg_saved_shared ${BUILD_SHARED_LIBS})
set(BUILD_SHARED_LIBS OFF)
add_subdirectory(${VXG_GGML_DIR} ${CMAKE_BINARY_DIR}/ggml EXCLUDE_FROM_ALL)
set(BUILD_SHARED_LIBS ${_vxg_saved_shared})
# ggml's private headers (the backend interface) for the platform layer.
set(VXG_GGML_SRC_DIR ${VXG_GGML_DIR}/src)
