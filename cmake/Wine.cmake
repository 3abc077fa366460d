# Runs the cross-built programs under Wine, in a prefix of the build's own (never the user's).
# The prefix is made once, as part of the build, so that tests can start in parallel.
find_program(WINE wine REQUIRED)
find_program(WINEBOOT wineboot REQUIRED)
find_program(WINESERVER wineserver REQUIRED)

set(WINE_PREFIX ${CMAKE_BINARY_DIR}/wine-prefix)
# No debug chatter, and no offer to install Mono or Gecko.
set(WINE_ENVIRONMENT WINEPREFIX=${WINE_PREFIX} WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=)

add_custom_command(
  OUTPUT ${WINE_PREFIX}/system.reg
  COMMAND ${CMAKE_COMMAND} -E env ${WINE_ENVIRONMENT} ${WINEBOOT} --init
  COMMAND ${CMAKE_COMMAND} -E env ${WINE_ENVIRONMENT} ${WINESERVER} --wait
  COMMENT "Creating the Wine prefix"
  VERBATIM)
add_custom_target(wine_prefix ALL DEPENDS ${WINE_PREFIX}/system.reg)

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_COMMAND} -E env ${WINE_ENVIRONMENT} ${WINE})
