# cmake -DGOLDEN=<file> -P CheckOutput.cmake -- <command> [<argument>...]
# Runs the command and fails unless it exits with 0 and its standard output, with CR LF read as
# LF, is the golden file.
set(command)
set(collecting FALSE)
math(EXPR last "${CMAKE_ARGC} - 1")
foreach(i RANGE 1 ${last})
  if(collecting)
    list(APPEND command "${CMAKE_ARGV${i}}")
  elseif(CMAKE_ARGV${i} STREQUAL "--")
    set(collecting TRUE)
  endif()
endforeach()
if(NOT GOLDEN OR NOT command)
  message(FATAL_ERROR "usage: cmake -DGOLDEN=<file> -P CheckOutput.cmake -- <command>...")
endif()

# Nothing to read: a program that waited for input would fail instead of hanging.
if(CMAKE_HOST_WIN32)
  set(nothing NUL)
else()
  set(nothing /dev/null)
endif()
execute_process(COMMAND ${command}
  INPUT_FILE ${nothing}
  OUTPUT_VARIABLE output
  ERROR_VARIABLE errors
  RESULT_VARIABLE status)
string(REPLACE "\r\n" "\n" output "${output}")
file(READ "${GOLDEN}" expected)

# NOTICE prints the text as it is; FATAL_ERROR would re-flow it.
if(NOT status STREQUAL "0")
  message(NOTICE "--- output:\n${output}--- errors:\n${errors}")
  message(FATAL_ERROR "exit status ${status}")
endif()
if(NOT output STREQUAL expected)
  message(NOTICE "--- expected:\n${expected}--- output:\n${output}--- errors:\n${errors}")
  message(FATAL_ERROR "the output differs from ${GOLDEN}")
endif()
message(STATUS "the output is ${GOLDEN}")
