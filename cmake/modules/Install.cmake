# Installs the library, its public headers under include/Thunk, and the CMake package Thunk with
# the target Thunk::Thunk, so that a consumer writes
#
#     find_package(Thunk 1.0 CONFIG REQUIRED)
#     target_link_libraries(app PRIVATE Thunk::Thunk)
#
# The package records what it was built as: its processor (Thunk_PROCESSOR), which its version
# file checks against the consumer's, and whether its callbacks use the fixed pool
# (Thunk_FIXED_POOL, and the component FixedPool).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(THUNK_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Thunk)

install(TARGETS thunk EXPORT ThunkTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/Thunk DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/README.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The README's links lead into docs/, beside it.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(EXPORT ThunkTargets NAMESPACE Thunk:: DESTINATION ${THUNK_PACKAGE_DIR})

if(THUNK_FIXED_POOL)
  set(THUNK_PACKAGE_FIXED_POOL TRUE)
else()
  set(THUNK_PACKAGE_FIXED_POOL FALSE)
endif()
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/ThunkConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/ThunkConfig.cmake
  INSTALL_DESTINATION ${THUNK_PACKAGE_DIR})
# Which versions serve a request: any 1.x for 1.y with y <= x. The processor is the version
# file's own check (ThunkConfigVersion.cmake.in), not the pointer size that CMake's would compare:
# x64 and ARM64 have the same.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/ThunkVersionNumber.cmake
  COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
configure_file(${CMAKE_CURRENT_LIST_DIR}/ThunkConfigVersion.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/ThunkConfigVersion.cmake @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/ThunkConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/ThunkConfigVersion.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/ThunkVersionNumber.cmake
  ${CMAKE_CURRENT_LIST_DIR}/ThunkProcessor.cmake
  DESTINATION ${THUNK_PACKAGE_DIR})
