# cmake -DCOMPILER=... [-DCOMPILER_ARGUMENTS=...] -DINCLUDES=... -DSOURCE=... -DSNIPPET=...
#       -DOBJECT=... -DEXPECT=... -P CheckCompile.cmake
#
# Compiles the snippet SNIPPET of SOURCE into OBJECT, with COMPILER and the arguments that it
# always takes (such as zig's "c++ -target aarch64-windows-gnu"; zig has no -fsyntax-only). With
# EXPECT equal to COMPILES it must compile; otherwise it must not, and the first error line must
# contain EXPECT.
set(ENV{LC_ALL} C)
list(TRANSFORM INCLUDES PREPEND -I)
separate_arguments(compiler_arguments UNIX_COMMAND "${COMPILER_ARGUMENTS}")
set(command ${COMPILER} ${compiler_arguments} -c -o ${OBJECT} -std=c++17 ${INCLUDES}
  -D${SNIPPET} ${SOURCE})
execute_process(COMMAND ${command} RESULT_VARIABLE result OUTPUT_VARIABLE output
  ERROR_VARIABLE output)

# The compiler's output as it is (FATAL_ERROR would rewrap it), then why the test fails.
macro(fail why)
  string(REPLACE ";" " " shown "${command}")
  message("${shown}\n${output}")
  message(FATAL_ERROR "${why}")
endmacro()

if(EXPECT STREQUAL "COMPILES")
  if(NOT result EQUAL 0)
    fail("${SNIPPET} must compile, but did not")
  endif()
elseif(result EQUAL 0)
  fail("${SNIPPET} must not compile, but did")
else()
  # "error:" rather than "error", which a path in an "In file included from" line may contain.
  string(REGEX MATCH "[^\n]*error:[^\n]*" first_error "${output}")
  string(FIND "${first_error}" "${EXPECT}" found)
  if(found EQUAL -1)
    fail("the first error of ${SNIPPET} must contain\n  ${EXPECT}\nbut is\n  ${first_error}")
  endif()
endif()
