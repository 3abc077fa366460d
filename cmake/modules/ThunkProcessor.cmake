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

# thunk_processor_facts(PROCESSOR): everything of the build that depends on the processor, set
# in the caller's scope, so that no other file asks which processor it is but by these:
#
#   THUNK_X86, THUNK_X64, THUNK_ARM64   ON for the processor, OFF for the others
#   THUNK_PROCESSOR_SOURCES    the library's sources of the processor alone, in src/: the exact
#                              classes, their branch helper, entry stubs and frame descriptions
#   THUNK_PROBE                the assembly probe of the ABI tables, in tests/
#   THUNK_MSVC_TARGET          the target of clang-cl in MSVC mode
#   THUNK_MSVC_MACHINE         the /machine: of lld-link and llvm-lib
#   THUNK_MSVC_LINK_FLAGS      what else lld-link needs there
#   THUNK_MINGW_LIBRARIES      MinGW's import libraries (none for ARM64, which makes its own)
macro(thunk_processor_facts processor)
  set(THUNK_X86 OFF)
  set(THUNK_X64 OFF)
  set(THUNK_ARM64 OFF)
  if("${processor}" STREQUAL "x86")
    set(THUNK_X86 ON)
    set(THUNK_PROCESSOR_SOURCES BranchTarget.cpp EntryStubs.cpp MethodEntry.cpp UnwindInfo.cpp)
    set(THUNK_PROBE Probe.S)
    set(THUNK_MSVC_TARGET i686-pc-windows-msvc)
    set(THUNK_MSVC_MACHINE x86)
    # MinGW's import libraries carry no SafeSEH marks.
    set(THUNK_MSVC_LINK_FLAGS /safeseh:no)
    set(THUNK_MINGW_LIBRARIES /usr/i686-w64-mingw32/lib)
  elseif("${processor}" STREQUAL "x64")
    set(THUNK_X64 ON)
    set(THUNK_PROCESSOR_SOURCES)
    set(THUNK_PROBE Probe64.S)
    set(THUNK_MSVC_TARGET x86_64-pc-windows-msvc)
    set(THUNK_MSVC_MACHINE x64)
    set(THUNK_MSVC_LINK_FLAGS)
    set(THUNK_MINGW_LIBRARIES /usr/x86_64-w64-mingw32/lib)
  elseif("${processor}" STREQUAL "ARM64")
    set(THUNK_ARM64 ON)
    set(THUNK_PROCESSOR_SOURCES)
    set(THUNK_PROBE ProbeArm64.S)
    set(THUNK_MSVC_TARGET aarch64-pc-windows-msvc)
    set(THUNK_MSVC_MACHINE arm64)
    set(THUNK_MSVC_LINK_FLAGS)
    set(THUNK_MINGW_LIBRARIES)
  else()
    message(FATAL_ERROR "no processor '${processor}': the library serves x86, x64 and ARM64")
  endif()
endmacro()
