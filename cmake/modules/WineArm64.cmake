# The Wine that runs the ARM64 programs: Wine 10 of the ARM64 Debian root that scripts/setup
# makes, emulated by qemu-user. WINE, WINEBOOT and WINESERVER become scripts in the build tree
# that run Wine's own ARM64 programs in that root (cmake/programs/arm64-root), with the source
# and build trees seen inside at their own paths, so that Wine.cmake uses them as it uses a Wine
# of the machine's. The root is THUNK_ARM64_ROOT (Arm64Paths.cmake).
include(${THUNK_CMAKE_MODULES}/Arm64Paths.cmake)
if(NOT EXISTS ${THUNK_ARM64_ROOT}/etc/thunk-root-ready)
  message(FATAL_ERROR "No ARM64 root with Wine in '${THUNK_ARM64_ROOT}': run scripts/setup, or "
                      "configure with -DTHUNK_BUILD_TESTS=OFF -DTHUNK_BUILD_EXAMPLES=OFF")
endif()

set(visible ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR})
list(JOIN visible : visible)
set(run ${THUNK_CMAKE_PROGRAMS}/arm64-root)
foreach(tool IN ITEMS wine wineboot wineserver)
  if(tool STREQUAL "wine")
    set(command /usr/lib/wine/wine64)
  elseif(tool STREQUAL "wineboot")
    set(command "/usr/lib/wine/wine64 wineboot.exe")
  else()
    set(command /usr/lib/wine/wineserver64)
  endif()
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/arm64-wine/${tool} @ONLY CONTENT
    "#!/bin/sh\nexec '${run}' '${THUNK_ARM64_ROOT}' '${visible}' ${command} \"$@\"\n")
  file(CHMOD ${CMAKE_BINARY_DIR}/arm64-wine/${tool} PERMISSIONS OWNER_READ OWNER_WRITE
    OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  string(TOUPPER ${tool} variable)
  set(${variable} ${CMAKE_BINARY_DIR}/arm64-wine/${tool})
endforeach()
