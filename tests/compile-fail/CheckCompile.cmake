# cmake -DCOMPILER=... -DINCLUDES=... -DSOURCE=... -DSNIPPET=... -DEXPECT=... -P CheckCompile.cmake
#
# Compiles the snippet SNIPPET of SOURCE. With EXPECT equal to COMPILES it must compile;
# otherwise it must not, and the first error line must contain EXPECT.
set(ENV{LC_ALL} C)
list(TRANSFORM INCLUDES PREPEND -I)
set(command ${COMPILER} -fsyntax-only -std=c++17 ${INCLUDES} -D${SNIPPET} ${SOURCE})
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
