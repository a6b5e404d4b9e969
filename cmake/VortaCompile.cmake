# Compiler flags shared by every target of the project.

add_compile_options(-Wall -Wextra -Wno-missing-field-initializers -Werror -ffp-contract=off -fno-strict-aliasing)

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(VORTA_ARCH_FLAGS -march=armv8-a+crypto)
else()
  # Without -maes Highway's static dispatch falls back to SSSE3, where MulAdd is not fused.
  set(VORTA_ARCH_FLAGS -march=haswell -maes)
endif()
add_compile_options(${VORTA_ARCH_FLAGS})

# Source and build paths in log lines, assertions and debug information are relative to the source
# root: the library carries no path of the machine that built it.
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}/= -ffile-prefix-map=${PROJECT_BINARY_DIR}/=)

if(VORTA_SANITIZE)
  add_compile_options(-fsanitize=${VORTA_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${VORTA_SANITIZE})
  # Line tables are all a sanitizer report needs; full debug information triples the build's size.
  string(REPLACE "-g " "-g1 " CMAKE_CXX_FLAGS_RELWITHDEBINFO "${CMAKE_CXX_FLAGS_RELWITHDEBINFO} ")
  string(REPLACE "-g " "-g1 " CMAKE_C_FLAGS_RELWITHDEBINFO "${CMAKE_C_FLAGS_RELWITHDEBINFO} ")
  if(VORTA_SANITIZE MATCHES "fuzzer")
    # The list is copied under a name of its content: the flag then changes with the list, so that an
    # edit of it rebuilds (and misses ccache), which a file named only in a flag would not.
    file(MD5 ${PROJECT_SOURCE_DIR}/fuzz/coverage_ignore.txt ignore_hash)
    set(ignore_list ${CMAKE_BINARY_DIR}/coverage_ignore_${ignore_hash}.txt)
    configure_file(${PROJECT_SOURCE_DIR}/fuzz/coverage_ignore.txt ${ignore_list} COPYONLY)
    add_compile_options(-fsanitize-coverage-ignorelist=${ignore_list})
  endif()
endif()
