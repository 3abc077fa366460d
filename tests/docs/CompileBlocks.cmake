# cmake -DPERL=... -DCHECK_DOCS=... -DWORK=... -DCOMPILER=... [-DCOMPILER_ARGUMENTS=...]
#       -DOPTIONS=... -DINCLUDE=... -DX86=ON|OFF -P CompileBlocks.cmake
#
# Writes the documentation's compilable code blocks into WORK (scripts/check-docs --blocks) and
# compiles each into an object with COMPILER, the arguments that it always takes (such as zig's
# "c++ -target aarch64-windows-gnu") and OPTIONS, against the headers in INCLUDE; a block marked
# x86 only where X86 is set. Fails, with the compiler's messages, when any does not compile
# without a warning, or when there is no block at all.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
execute_process(COMMAND ${PERL} ${CHECK_DOCS} --blocks ${WORK}
  RESULT_VARIABLE result OUTPUT_VARIABLE blocks ERROR_VARIABLE complaints)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "scripts/check-docs --blocks failed:\n${complaints}")
endif()
string(REGEX REPLACE "\n$" "" blocks "${blocks}")
string(REPLACE "\n" ";" blocks "${blocks}")

separate_arguments(compiler_arguments UNIX_COMMAND "${COMPILER_ARGUMENTS}")
separate_arguments(options UNIX_COMMAND "${OPTIONS}")
set(compiled 0)
set(skipped 0)
set(failed)
foreach(block IN LISTS blocks)
  if(block MATCHES "\\.x86\\.cpp$" AND NOT X86)
    math(EXPR skipped "${skipped} + 1")
    continue()
  endif()
  execute_process(COMMAND ${COMPILER} ${compiler_arguments} ${options} -I${INCLUDE}
      -c -o ${block}.obj ${block}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  # A warning that is not an error (a compiler that takes -Werror otherwise) fails the block too.
  if(NOT result EQUAL 0 OR output MATCHES "warning:")
    list(APPEND failed ${block})
    message("${block}:\n${output}")
  else()
    math(EXPR compiled "${compiled} + 1")
  endif()
endforeach()
list(LENGTH failed failures)
message("${compiled} blocks compiled, ${failures} failed, ${skipped} for x86 only not compiled")
if(failures GREATER 0)
  list(JOIN failed "\n  " failed)
  message(FATAL_ERROR "code blocks of the documentation that do not compile cleanly:\n  ${failed}")
endif()
if(compiled EQUAL 0)
  message(FATAL_ERROR "no code block of the documentation was compiled")
endif()
