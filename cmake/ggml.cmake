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
