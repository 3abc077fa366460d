# Installs the library, its public headers under include/Thunk, and the CMake package Thunk with
# the target Thunk::Thunk, so that a consumer writes
#
#     find_package(Thunk 1.0 CONFIG REQUIRED)
#     target_link_libraries(app PRIVATE Thunk::Thunk)
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(THUNK_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Thunk)

install(TARGETS thunk EXPORT ThunkTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/Thunk DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/README.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(EXPORT ThunkTargets NAMESPACE Thunk:: DESTINATION ${THUNK_PACKAGE_DIR})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/ThunkConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/ThunkConfig.cmake
  INSTALL_DESTINATION ${THUNK_PACKAGE_DIR})
# The library is built for one processor: a package of the other size is not compatible.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/ThunkConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/ThunkConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/ThunkConfigVersion.cmake
  DESTINATION ${THUNK_PACKAGE_DIR})
