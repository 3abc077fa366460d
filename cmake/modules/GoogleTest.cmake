# GoogleTest for the tests: an installed package when building natively, or else the sources
# that Debian's googletest package installs (THUNK_GOOGLETEST_SOURCE), built with the project's
# own compiler and flags. A cross build always takes the sources: an installed package there
# would be one for the build machine.
set(THUNK_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's source tree")
if(NOT CMAKE_CROSSCOMPILING)
  find_package(GTest CONFIG QUIET)
endif()
if(NOT TARGET GTest::gtest_main)
  if(NOT EXISTS ${THUNK_GOOGLETEST_SOURCE}/CMakeLists.txt)
    message(FATAL_ERROR "GoogleTest's sources are not in '${THUNK_GOOGLETEST_SOURCE}': install "
                        "Debian's googletest package (scripts/setup), set "
                        "THUNK_GOOGLETEST_SOURCE, or configure with -DTHUNK_BUILD_TESTS=OFF")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  add_subdirectory(${THUNK_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()
include(GoogleTest)
