# The paths of scripts/arm64-paths, where scripts/setup-arm64 puts what the ARM64 build needs,
# as cache variables of the same names: THUNK_ARM64_ROOT, THUNK_ZIG, THUNK_MSVCRT_LOCALE.
# The toolchain file includes this too, before any project is there.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/../../scripts/arm64-paths thunk_arm64_paths
  REGEX "^THUNK_[A-Z0-9_]+=")
foreach(line IN LISTS thunk_arm64_paths)
  if(line MATCHES "^(THUNK_[A-Z0-9_]+)=\\$\\{[A-Z0-9_]+:-(.*)\\}$")
    set(thunk_name ${CMAKE_MATCH_1})
    set(thunk_default ${CMAKE_MATCH_2})
    if(DEFINED ENV{${thunk_name}})
      set(thunk_default $ENV{${thunk_name}})
    endif()
    set(${thunk_name} ${thunk_default} CACHE FILEPATH "See scripts/arm64-paths")
  endif()
endforeach()
