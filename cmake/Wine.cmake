# Runs the cross-built programs under Wine, in a prefix of the build's own (never the user's).
# The prefix is made once, as part of the build, so that tests can start in parallel.
if(THUNK_ARM64)
  include(${CMAKE_CURRENT_LIST_DIR}/WineArm64.cmake)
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
add_custom_target(wine_prefix ALL DEPENDS ${WINE_PREFIX_STAMP})

set(CMAKE_CROSSCOMPILING_EMULATOR
  ${CMAKE_COMMAND} -E env ${WINE_ENVIRONMENT} WINE=${WINE} ${CMAKE_CURRENT_LIST_DIR}/wine-run)

# One wineserver for the whole test run, with Wine's own services (services.exe, winedevice.exe
# and the like) started by a fixture, their output going nowhere. Otherwise the first program of
# a test starts them, they inherit that test's output and CTest waits until they end; and a
# program that starts while an idle server is shutting down can crash. Every test that runs
# under Wine carries WINE_TEST_PROPERTIES.
find_program(SH sh REQUIRED)
# A server left from an earlier run (or still shutting down) is ended first, so that this run
# has a persistent one of its own.
set(WINE_STOP_SERVER "'${WINESERVER}' --kill 2>/dev/null; '${WINESERVER}' --wait")
set(WINE_QUIET "</dev/null >/dev/null 2>&1")
# Wine makes a desktop's window when a program first needs it, and closes the desktop a second
# after the last program on it has ended. A program that needs the window while Wine makes it, or
# that starts while Wine closes the desktop, cannot make windows: CreateWindowEx fails (with error
# 1400, or with none). Tests that start in parallel, or after a pause, do both. So the fixture
# also starts a program that holds the default desktop for the whole run (it ends with the
# server), and waits until it says that the desktop's window is there.
add_executable(wine_desktop_holder ${CMAKE_CURRENT_LIST_DIR}/WineDesktopHolder.cpp)
set(holder_said ${CMAKE_BINARY_DIR}/wine-desktop-holder.out)
# Generous, for emulated ARM64 Wine: 120 s in tenths.
string(CONCAT WINE_HOLD_DESKTOP "rm -f '${holder_said}'; "
  "{ '${WINE}' '$<TARGET_FILE:wine_desktop_holder>' </dev/null >'${holder_said}' 2>&1 & }; "
  "i=0; while [ $i -lt 1200 ] && ! grep -qs holding '${holder_said}'; do "
  "sleep 0.1; i=$((i + 1)); done; grep -qs holding '${holder_said}' || "
  "{ echo 'wine.start: the desktop holder did not start:'; cat '${holder_said}'; exit 1; }")
string(CONCAT WINE_START_SERVER "${WINE_STOP_SERVER}; "
  "'${WINESERVER}' --persistent ${WINE_QUIET} && '${WINE}' cmd /c exit ${WINE_QUIET} || "
  "exit 1; ${WINE_HOLD_DESKTOP}")
add_test(NAME wine.start COMMAND ${SH} -c "${WINE_START_SERVER}")
add_test(NAME wine.stop COMMAND ${SH} -c "${WINE_STOP_SERVER}")
set_tests_properties(wine.start PROPERTIES FIXTURES_SETUP wine ENVIRONMENT "${WINE_ENVIRONMENT}")
set_tests_properties(wine.stop PROPERTIES FIXTURES_CLEANUP wine ENVIRONMENT "${WINE_ENVIRONMENT}")
set(WINE_TEST_PROPERTIES FIXTURES_REQUIRED wine)
