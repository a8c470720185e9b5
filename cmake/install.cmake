# What `cmake --install` puts under the prefix: the library with its public headers, a
# CMake package and a pkg-config file for consumers, and the three programs. ggml is
# linked into the library and installs nothing of its own.
include(CMakePackageConfigHelpers)

install(TARGETS graphops EXPORT graphopsTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/graphops/include/graphops.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/graphops/include/graphops DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")

set(_vxg_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/graphops)
install(EXPORT graphopsTargets NAMESPACE graphops:: DESTINATION ${_vxg_cmake_dir})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/package/graphopsConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/graphopsConfig.cmake INSTALL_DESTINATION ${_vxg_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/graphopsConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/graphopsConfig.cmake
  ${PROJECT_BINARY_DIR}/package/graphopsConfigVersion.cmake DESTINATION ${_vxg_cmake_dir})

# The prefix is found from where the file lies, so an install under another prefix holds.
file(RELATIVE_PATH VXG_PC_TO_PREFIX /p/${CMAKE_INSTALL_LIBDIR}/pkgconfig /p)
configure_file(${PROJECT_SOURCE_DIR}/cmake/package/graphops.pc.in ${PROJECT_BINARY_DIR}/package/graphops.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/graphops.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(TARGETS Quillmoor.Agent.Host.Helper quillmoor-apple-fm tessaly-pty-spawn
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# A consumer built against an install (a sanitizer build's library needs its runtime first,
# which a plain consumer lacks).
if(VXG_BUILD_TESTS AND NOT VXG_SANITIZE)
  add_test(NAME graphops_install_consumer
    COMMAND bash ${PROJECT_SOURCE_DIR}/cmake/package/consumer_test.sh ${PROJECT_BINARY_DIR})
endif()
