# thunk_processor(VARIABLE): the processor that the C++ compiler of the calling project builds
# for, x86, x64 or ARM64; empty when it cannot be told (no C++ compiler yet). The library and its
# installed package both ask this one function: the build, to choose its sources, and the
# package's version file, to refuse a consumer of another processor.
#
# The compiler's own architecture comes first where CMake knows it (MSVC and clang-cl): a Visual
# Studio build for x64 on an ARM64 machine names ARM64 as the system processor. GCC and Clang
# leave it empty, and a cross toolchain file names the system processor.
function(thunk_processor variable)
  set(architecture "${CMAKE_CXX_COMPILER_ARCHITECTURE_ID}")
  if(NOT architecture)
    set(architecture "${CMAKE_SYSTEM_PROCESSOR}")
  endif()
  string(TOLOWER "${architecture}" architecture)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(processor x86)
  elseif(architecture MATCHES "^(arm64|aarch64)")
    set(processor ARM64)
  elseif(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(processor x64)
  else()
    set(processor "")
  endif()
  set(${variable} ${processor} PARENT_SCOPE)
endfunction()
