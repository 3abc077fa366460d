# Runs the cross-built programs under Wine, in a prefix of the build's own (never the user's).
# The prefix is made once, as part of the build, so that tests can start in parallel.
if(THUNK_ARM64)
  include(${THUNK_CMAKE_MODULES}/WineArm64.cmake)
else()
  find_program(WINE wine REQUIRED)
  find_program(WINEBOOT wineboot REQUIRED)
  find_program(WINESERVER wineserver REQUIRED)
endif()

set(WINE_PREFIX ${CMAKE_BINARY_DIR}/wine-prefix)
# No debug chatter, no offer to install Mono or Gecko, and no Wayland driver (Wine 10 has one,
# and there is no display to find).
set(WINE_ENVIRONMENT WINEPREFIX=${WINE_PREFIX} WINEDEBUG=-all
  WINEDLLOVERRIDES=mscoree,mshtml,winewayland.drv=)
# A 32-bit prefix for 32-bit programs; a 64-bit one (which runs both) for x64 and ARM64.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(WINE_ARCHITECTURE win64)
else()
  set(WINE_ARCHITECTURE win32)
endif()

# The stamp names the architecture, so that a prefix of the other one is made anew.
set(WINE_PREFIX_STAMP ${WINE_PREFIX}/thunk-${WINE_ARCHITECTURE}.stamp)
add_custom_command(
  OUTPUT ${WINE_PREFIX_STAMP}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${WINE_PREFIX}
  COMMAND ${CMAKE_COMMAND} -E env ${WINE_ENVIRONMENT} WINEARCH=${WINE_ARCHITECTURE}
          ${WINEBOOT} --init
  COMMAND ${CMAKE_COMMAND} -E env ${WINE_ENVIRONMENT} ${WINESERVER} --wait
  COMMAND ${CMAKE_COMMAND} -E touch ${WINE_PREFIX_STAMP}
  COMMENT "Creating the Wine prefix (${WINE_ARCHITECTURE})"
  VERBATIM)
# The prefix, and a server in it while the project builds (cmake/programs/wine-fixture serve):
# every target that runs programs as it builds (GoogleTest's, to list their tests) depends on it.
set(fixture ${THUNK_CMAKE_PROGRAMS}/wine-fixture)
set(fixture_environment ${WINE_ENVIRONMENT} WINE=${WINE} WINESERVER=${WINESERVER})
add_custom_target(wine_prefix ALL
  COMMAND ${CMAKE_COMMAND} -E env ${fixture_environment} ${fixture} serve
  DEPENDS ${WINE_PREFIX_STAMP}
  VERBATIM)

set(CMAKE_CROSSCOMPILING_EMULATOR
  ${CMAKE_COMMAND} -E env ${WINE_ENVIRONMENT} WINE=${WINE} ${THUNK_CMAKE_PROGRAMS}/wine-run)

# One wineserver for the whole test run, with Wine's own services and a program that holds
# Wine's default desktop, started by a fixture (cmake/programs/wine-fixture says why). Every
# test that runs under Wine carries WINE_TEST_PROPERTIES.
add_executable(wine_desktop_holder ${THUNK_CMAKE_PROGRAMS}/WineDesktopHolder.cpp)
add_test(NAME wine.start COMMAND ${fixture} start $<TARGET_FILE:wine_desktop_holder>
  ${CMAKE_BINARY_DIR}/wine-desktop-holder.out)
add_test(NAME wine.stop COMMAND ${fixture} stop)
set_tests_properties(wine.start PROPERTIES FIXTURES_SETUP wine
  ENVIRONMENT "${fixture_environment}")
set_tests_properties(wine.stop PROPERTIES FIXTURES_CLEANUP wine
  ENVIRONMENT "${fixture_environment}")
set(WINE_TEST_PROPERTIES FIXTURES_REQUIRED wine)
