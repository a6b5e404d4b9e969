# Cross build for 64-bit Arm Linux. The sysroot holds the target's libraries, unpacked by
# scripts/aarch64-sysroot; the tests run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

if(NOT VORTA_SYSROOT)
  set(VORTA_SYSROOT ${CMAKE_CURRENT_LIST_DIR}/../build/aarch64-sysroot)
endif()
get_filename_component(VORTA_SYSROOT ${VORTA_SYSROOT} ABSOLUTE)
set(CMAKE_FIND_ROOT_PATH ${VORTA_SYSROOT} /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(_libdir ${VORTA_SYSROOT}/usr/lib/aarch64-linux-gnu)
set(_rootlib ${VORTA_SYSROOT}/lib/aarch64-linux-gnu)
set(_links "-Wl,-rpath-link,${_libdir} -Wl,-rpath-link,${_libdir}/blas -Wl,-rpath-link,${_libdir}/lapack -Wl,-rpath-link,${_rootlib}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${_links}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${_links}")

set(CMAKE_CROSSCOMPILING_EMULATOR
    qemu-aarch64;-cpu;cortex-a76;-L;/usr/aarch64-linux-gnu;-E;LD_LIBRARY_PATH=${_libdir}:${_libdir}/blas:${_libdir}/lapack:${_rootlib})
