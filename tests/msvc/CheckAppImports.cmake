# cmake -DNM=... -DOBJECT=... -P CheckAppImports.cmake: the OS module built for the app partition
# makes memory with VirtualAllocFromApp and VirtualProtectFromApp, and never names VirtualAlloc
# or VirtualProtect, which the app partition does not have.
execute_process(COMMAND ${NM} ${OBJECT} OUTPUT_VARIABLE symbols RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${OBJECT}")
endif()
foreach(name IN ITEMS VirtualAllocFromApp VirtualProtectFromApp)
  if(NOT symbols MATCHES "__imp_+${name}")
    message(FATAL_ERROR "${OBJECT} does not import ${name}:\n${symbols}")
  endif()
endforeach()
if(symbols MATCHES "__imp_+Virtual(Alloc|Protect)[@\n]")
  message(FATAL_ERROR "${OBJECT} imports a desktop memory function:\n${symbols}")
endif()
