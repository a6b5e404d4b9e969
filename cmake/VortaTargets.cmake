# Helpers that keep each folder's CMakeLists.txt short.

# Adds every direct child of `dir` that has a CMakeLists.txt, in name order.
function(vorta_add_children dir)
  get_filename_component(abs ${dir} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT IS_DIRECTORY ${abs})
    return()
  endif()
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${abs} ${abs}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(EXISTS ${abs}/${child}/CMakeLists.txt)
      add_subdirectory(${abs}/${child})
    endif()
  endforeach()
endfunction()

# Adds every folder below `dir` that has a CMakeLists.txt, nearest first; a folder that has one takes
# care of its own children.
function(vorta_add_tree dir)
  get_filename_component(abs ${dir} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT IS_DIRECTORY ${abs})
    return()
  endif()
  file(GLOB children LIST_DIRECTORIES true ${abs}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    elseif(IS_DIRECTORY ${child})
      vorta_add_tree(${child})
    endif()
  endforeach()
endfunction()

# vorta_library(name [SOURCES ...] [LINKS ...]): a static library of the source tree, with src/ and
# include/ on its include path; header-only without sources.
function(vorta_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINKS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
    target_link_libraries(${name} PUBLIC ${ARG_LINKS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${ARG_LINKS})
  endif()
endfunction()

# vorta_test(name SOURCES ... [LINKS ...] [LABELS ...]): one GoogleTest binary, registered with CTest.
# Labels: `threads` runs under TSan, `arith` and `shot` under the aarch64 emulator.
function(vorta_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LINKS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LINKS} vorta_test_main)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT})
endfunction()

# vorta_embed_opencl(target file.cl ...): makes each OpenCL C file beside a target's sources
# includable as "<stem>_cl.h", which holds `inline constexpr char k<Stem>ClSource[]` (the text, with a
# terminating zero). The build reads the files again when they change.
function(vorta_embed_opencl target)
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/embedded_cl)
  foreach(file IN LISTS ARGN)
    get_filename_component(path ${file} ABSOLUTE)
    get_filename_component(stem ${file} NAME_WE)
    string(REPLACE "_" ";" words ${stem})
    set(symbol "k")
    foreach(word IN LISTS words)
      if(word)
        string(SUBSTRING ${word} 0 1 first)
        string(SUBSTRING ${word} 1 -1 rest)
        string(TOUPPER ${first} first)
        string(APPEND symbol ${first}${rest})
      endif()
    endforeach()
    file(READ ${path} hex HEX)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    file(CONFIGURE OUTPUT ${out_dir}/${stem}_cl.h
         CONTENT "#pragma once\n// Made by the build from ${file}.\ninline constexpr char ${symbol}ClSource[] = {${bytes} 0};\n"
         @ONLY)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${path})
  endforeach()
  target_include_directories(${target} PRIVATE ${out_dir})
endfunction()
