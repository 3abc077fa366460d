# cmake -P RunConsumer.cmake: builds the consumer project in WORK with TOOLCHAIN, taking Thunk in
# as TAKEN_IN says (for "package", first installs the library that LIBRARY_BUILD built into a
# prefix of WORK's), runs the consumer with EMULATOR (a ;-list) and checks its output, which
# has the Kelvane line when X86 is set.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE output
    ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed (${result}): ${ARGN}\n${output}")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK})
set(options -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN} -DTHUNK_TAKEN_IN=${TAKEN_IN}
  -DTHUNK_SOURCE_DIR=${SOURCE_DIR} -DCMAKE_BUILD_TYPE=Release)
if(TAKEN_IN STREQUAL "package")
  run(${CMAKE_COMMAND} --install ${LIBRARY_BUILD} --prefix ${WORK}/prefix)
  list(APPEND options -DCMAKE_PREFIX_PATH=${WORK}/prefix)
endif()
run(${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR} -B ${WORK}/build ${options})
run(${CMAKE_COMMAND} --build ${WORK}/build)

file(GLOB_RECURSE consumer ${WORK}/build/consumer.exe)
execute_process(COMMAND ${EMULATOR} ${consumer} RESULT_VARIABLE result OUTPUT_VARIABLE output)
string(REPLACE "\r\n" "\n" output "${output}")
set(expected "callback: 2\n")
if(X86)
  string(APPEND expected "kelvane: 5\n")
endif()
if(NOT result EQUAL 0 OR NOT output STREQUAL expected)
  message(FATAL_ERROR "the consumer ended with ${result} and printed\n${output}\n"
                      "instead of\n${expected}")
endif()
