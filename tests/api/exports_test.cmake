# libvorta_hdr.so defines exactly the twelve entry points of <vorta/hdr.h> among its dynamic symbols.
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY} OUTPUT_VARIABLE symbols RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${NM} could not read ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${symbols}")
set(names)
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^.* " "" name "${line}")
  list(APPEND names ${name})
endforeach()
list(SORT names)
set(expected ZEL_Vorta_HDR_AddOneInputInfo ZEL_Vorta_HDR_CorrectImage ZEL_Vorta_HDR_GetBaseFrameIndex
    ZEL_Vorta_HDR_GetBaseFrameIndexV3 ZEL_Vorta_HDR_GetVersion ZEL_Vorta_HDR_Init ZEL_Vorta_HDR_PostProcess
    ZEL_Vorta_HDR_PreProcess ZEL_Vorta_HDR_Process ZEL_Vorta_HDR_SetParam ZEL_Vorta_HDR_SetTMCStatus
    ZEL_Vorta_HDR_Uninit)
if(NOT names STREQUAL expected)
  message(FATAL_ERROR "the library exports\n  ${names}\nnot the twelve entry points\n  ${expected}")
endif()
