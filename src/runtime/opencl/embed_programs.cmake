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
