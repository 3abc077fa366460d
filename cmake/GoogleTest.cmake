# GoogleTest, built from the sources that Debian's googletest package installs (or from
# THUNK_GOOGLETEST_SOURCE), with the project's own compiler and flags.
set(THUNK_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's source tree")
if(NOT EXISTS ${THUNK_GOOGLETEST_SOURCE}/CMakeLists.txt)
  message(FATAL_ERROR "GoogleTest's sources are not in ${THUNK_GOOGLETEST_SOURCE}: install "
                      "Debian's googletest package (scripts/setup) or set THUNK_GOOGLETEST_SOURCE, "
                      "or configure with -DTHUNK_BUILD_TESTS=OFF")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${THUNK_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
include(GoogleTest)
