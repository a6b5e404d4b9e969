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
  foreach(label IN LISTS ARG_LABELS)
    set_property(GLOBAL APPEND PROPERTY VORTA_TESTS_${label} ${name})
  endforeach()
endfunction()

# The shared libraries defined in dir and below it.
function(vorta_shared_libraries dir out)
  set(found)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "SHARED_LIBRARY" OR type STREQUAL "MODULE_LIBRARY")
      list(APPEND found ${target})
    endif()
  endforeach()
  get_property(children DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(child IN LISTS children)
    vorta_shared_libraries(${child} below)
    list(APPEND found ${below})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# vorta_label_targets(label ...): `tests_<label>` builds the tests of that label and every shared
# library, which tests load at run time, so a preset that runs only some labels builds no more.
function(vorta_label_targets)
  vorta_shared_libraries(${PROJECT_SOURCE_DIR} libraries)
  foreach(label IN LISTS ARGN)
    get_property(tests GLOBAL PROPERTY VORTA_TESTS_${label})
    add_custom_target(tests_${label})
    add_dependencies(tests_${label} ${tests} ${libraries})
  endforeach()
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

# vorta_fuzzer(name SOURCES ... [LINKS ...]): a libFuzzer target, made only by Clang with a libFuzzer
# runtime. Run it as `<name> -max_total_time=600`; its corpus replay is an ordinary test.
function(vorta_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINKS" ${ARGN})
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    return()
  endif()
  include(CheckCXXSourceCompiles)
  set(CMAKE_REQUIRED_FLAGS -fsanitize=fuzzer)
  set(CMAKE_REQUIRED_LINK_OPTIONS -fsanitize=fuzzer)
  check_cxx_source_compiles("#include <cstddef>
    #include <cstdint>
    extern \"C\" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }" VORTA_HAVE_LIBFUZZER)
  if(NOT VORTA_HAVE_LIBFUZZER)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LINKS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
endfunction()

# vorta_embed_glsl(target VARIANTS v... SOURCES file.comp ... [DEPENDS shared.glsl ...]): compiles
# each GLSL compute file beside a target's sources once per variant (with the macro VARIANT_<V>
# defined, <V> in upper case) to SPIR-V, and makes the words includable; #include finds the files
# beside the sources. Each program is named "<stem>_<variant>"; the target's sources include
# "glsl_programs.inc", which lists every program as
# VORTA_GLSL_PROGRAM("<name>", k<Stem><Variant>Spv) after the includes of their "<name>_spv.h".
function(vorta_embed_glsl target)
  cmake_parse_arguments(ARG "" "" "VARIANTS;SOURCES;DEPENDS" ${ARGN})
  set(ARG_INCLUDE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  find_program(VORTA_GLSLANG glslangValidator REQUIRED)
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/embedded_glsl)
  file(MAKE_DIRECTORY ${out_dir})
  set(includes "")
  set(rows "")
  set(headers "")
  foreach(file IN LISTS ARG_SOURCES)
    get_filename_component(path ${file} ABSOLUTE)
    get_filename_component(stem ${file} NAME_WE)
    foreach(variant IN LISTS ARG_VARIANTS)
      set(name ${stem}_${variant})
      string(REPLACE "_" ";" words ${name})
      set(symbol "k")
      foreach(word IN LISTS words)
        string(SUBSTRING ${word} 0 1 first)
        string(SUBSTRING ${word} 1 -1 rest)
        string(TOUPPER ${first} first)
        string(APPEND symbol ${first}${rest})
      endforeach()
      string(APPEND symbol "Spv")
      string(TOUPPER ${variant} macro)
      set(header ${out_dir}/${name}_spv.h)
      add_custom_command(
        OUTPUT ${header}
        COMMAND ${VORTA_GLSLANG} -V --target-env vulkan1.1 -S comp -DVARIANT_${macro}=1 -I${ARG_INCLUDE_DIR}
                --vn ${symbol} -o ${header} ${path} > /dev/null
        DEPENDS ${path} ${ARG_DEPENDS}
        COMMENT "Compiling ${name}"
        VERBATIM)
      list(APPEND headers ${header})
      string(APPEND includes "#include \"${name}_spv.h\"\n")
      string(APPEND rows "VORTA_GLSL_PROGRAM(\"${name}\", ${symbol})\n")
    endforeach()
  endforeach()
  file(CONFIGURE OUTPUT ${out_dir}/glsl_programs.inc CONTENT "// Made by the build.\n${includes}${rows}" @ONLY)
  target_sources(${target} PRIVATE ${headers})
  target_include_directories(${target} PRIVATE ${out_dir})
endfunction()

# vorta_loopback_library(name SOURCES ... [LINKS ...] [OUTPUT_DIRECTORY dir]): a stand-in shared library
# over standins/loopback that exports only what it marks, with its private engine bound to itself.
function(vorta_loopback_library name)
  cmake_parse_arguments(ARG "" "OUTPUT_DIRECTORY" "SOURCES;LINKS" ${ARGN})
  # The failure switch is compiled into each library, so that each exports its own.
  add_library(${name} SHARED ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/standins/system/failure_switch.cpp)
  target_link_libraries(${name} PRIVATE vorta_loopback ${ARG_LINKS})
  target_link_options(${name} PRIVATE -Wl,--exclude-libs,ALL -Wl,-Bsymbolic -Wl,--no-undefined)
  if(ARG_OUTPUT_DIRECTORY)
    set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${ARG_OUTPUT_DIRECTORY})
  endif()
endfunction()
