# Cross-builds PE32+ programs for Windows on ARM64 with zig's Clang, `zig c++ -target
# aarch64-windows-gnu`: the MinGW-w64 C runtime, libc++ and libunwind, linked into the program
# (it needs no DLLs beside it but the system's). Debian has no ARM64 MinGW-w64 toolchain; zig
# 0.11.0, which brings its own, and the import library below come from scripts/setup, in the
# places that scripts/arm64-paths names.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ARM64)

include(${CMAKE_CURRENT_LIST_DIR}/../modules/Arm64Paths.cmake)
set(target -target aarch64-windows-gnu)
set(CMAKE_C_COMPILER ${THUNK_ZIG} cc ${target})
set(CMAKE_CXX_COMPILER ${THUNK_ZIG} c++ ${target})
set(CMAKE_ASM_COMPILER ${THUNK_ZIG} cc ${target})
# llvm-windres reads windres's options and writes a COFF object that the linker takes as it is.
set(CMAKE_RC_COMPILER llvm-windres-14)
set(CMAKE_RC_FLAGS_INIT --target=aarch64-w64-mingw32)

# zig's ARM64 msvcrt import library lacks _create_locale and _free_locale, which its libc++
# calls; this one has them, and Wine's msvcrt.dll exports both.
set(CMAKE_EXE_LINKER_FLAGS_INIT ${THUNK_MSVCRT_LOCALE})
