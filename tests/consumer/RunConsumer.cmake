# cmake -P RunConsumer.cmake: builds the consumer project in WORK with TOOLCHAIN, taking Thunk in
# as TAKEN_IN says, runs the consumer with EMULATOR (a ;-list) and checks its output, which has
# the Kelvane line when X86 is set. TAKEN_IN is one of
#   package           installs the library that LIBRARY_BUILD built into a prefix of WORK's first;
#   add_subdirectory, FetchContent
#                     the source tree SOURCE_DIR;
#   git               the README's FetchContent snippet: a repository of WORK's that holds
#                     SOURCE_DIR's commit (HEAD, what is committed), fetched at that commit;
#   install-alone     the README's installation: the library alone configured, built (nothing
#                     else: no program) and installed from SOURCE_DIR, with the fixed pool, and
#                     found with the component FixedPool, as built for PROCESSOR;
#   refused           no consumer is built: the package of LIBRARY_BUILD (for PROCESSOR) must be
#                     refused, naming both processors, by a project of OTHER_TOOLCHAIN's
#                     processor OTHER_PROCESSOR, and, unless FIXED_POOL, by one that asks for the
#                     component FixedPool.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE output
    ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed (${result}): ${ARGN}\n${output}")
  endif()
endfunction()

# Configures the consumer in WORK/NAME with the options that follow, which must fail with an
# error that contains each of the EXPECT texts.
function(expect_refusal name)
  cmake_parse_arguments(REFUSAL "" "" "OPTIONS;EXPECT" ${ARGN})
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR} -B ${WORK}/${name}
      ${REFUSAL_OPTIONS}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(result EQUAL 0)
    message(FATAL_ERROR "${name}: the package was taken:\n${output}")
  endif()
  message("${name}:\n${output}")
  # CMake wraps its messages: compare without the line breaks.
  string(REGEX REPLACE "[ \n]+" " " flat "${output}")
  foreach(text IN LISTS REFUSAL_EXPECT)
    string(FIND "${flat}" "${text}" found)
    if(found EQUAL -1)
      message(FATAL_ERROR "${name}: the refusal does not say\n  ${text}\nbut\n${output}")
    endif()
  endforeach()
endfunction()

file(REMOVE_RECURSE ${WORK})
set(options -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN} -DTHUNK_SOURCE_DIR=${SOURCE_DIR}
  -DCMAKE_BUILD_TYPE=Release)

if(TAKEN_IN STREQUAL "refused")
  run(${CMAKE_COMMAND} --install ${LIBRARY_BUILD} --prefix ${WORK}/prefix)
  expect_refusal(other-processor
    OPTIONS -DCMAKE_TOOLCHAIN_FILE=${OTHER_TOOLCHAIN} -DCMAKE_PREFIX_PATH=${WORK}/prefix
    EXPECT "built for ${PROCESSOR}, not for this project's ${OTHER_PROCESSOR}")
  if(NOT FIXED_POOL)
    expect_refusal(without-fixed-pool
      OPTIONS ${options} -DCMAKE_PREFIX_PATH=${WORK}/prefix -DTHUNK_COMPONENTS=FixedPool
      EXPECT "was built without THUNK_FIXED_POOL")
  endif()
  return()
endif()

if(TAKEN_IN STREQUAL "package")
  run(${CMAKE_COMMAND} --install ${LIBRARY_BUILD} --prefix ${WORK}/prefix)
  list(APPEND options -DTHUNK_TAKEN_IN=package -DCMAKE_PREFIX_PATH=${WORK}/prefix)
elseif(TAKEN_IN STREQUAL "install-alone")
  # As the README has it, with the toolchain and the fixed pool.
  run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK}/library -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN}
    -DCMAKE_BUILD_TYPE=Release -DTHUNK_BUILD_TESTS=OFF -DTHUNK_BUILD_EXAMPLES=OFF
    -DTHUNK_BUILD_BENCHMARK=OFF -DTHUNK_BUILD_DEMONSTRATION=OFF -DTHUNK_FIXED_POOL=ON)
  run(${CMAKE_COMMAND} --build ${WORK}/library)
  file(GLOB_RECURSE programs ${WORK}/library/*.exe)
  list(FILTER programs EXCLUDE REGEX "/CMakeFiles/")  # CMake's own probes of the compiler
  if(programs)
    message(FATAL_ERROR "building the library alone built programs too: ${programs}")
  endif()
  run(${CMAKE_COMMAND} --install ${WORK}/library --prefix ${WORK}/prefix)
  list(APPEND options -DTHUNK_TAKEN_IN=package -DCMAKE_PREFIX_PATH=${WORK}/prefix
    -DTHUNK_COMPONENTS=FixedPool -DTHUNK_EXPECT_PROCESSOR=${PROCESSOR})
elseif(TAKEN_IN STREQUAL "git")
  # Only the repository's objects are written: the commit is pushed into a repository of WORK's.
  execute_process(COMMAND git -C ${SOURCE_DIR} rev-parse HEAD OUTPUT_VARIABLE commit
    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  run(git init --quiet --bare ${WORK}/repository.git)
  run(git -C ${SOURCE_DIR} push --quiet ${WORK}/repository.git ${commit}:refs/heads/main)
  list(APPEND options -DTHUNK_TAKEN_IN=git -DTHUNK_GIT_REPOSITORY=file://${WORK}/repository.git
    -DTHUNK_GIT_TAG=${commit})
else()
  list(APPEND options -DTHUNK_TAKEN_IN=${TAKEN_IN})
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
