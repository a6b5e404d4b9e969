#pragma once

// The exported calls of a shot, looked up in the library loaded at run time, as a HAL loads it.

#include <dlfcn.h>
#include <vorta/hdr.h>

#include <type_traits>

namespace vorta::api {

/// The exported calls of a shot, looked up in a library loaded at run time.
struct LoadedLibrary {
  void* library = nullptr;
  decltype(&ZEL_Vorta_HDR_Init) init = nullptr;
  decltype(&ZEL_Vorta_HDR_PreProcess) preProcess = nullptr;
  decltype(&ZEL_Vorta_HDR_AddOneInputInfo) addOneInputInfo = nullptr;
  decltype(&ZEL_Vorta_HDR_Process) process = nullptr;
  decltype(&ZEL_Vorta_HDR_PostProcess) postProcess = nullptr;
  decltype(&ZEL_Vorta_HDR_Uninit) uninit = nullptr;

  bool open() {
    library = dlopen(VORTA_HDR_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return false;
    const auto find = [&](auto& entry, const char* name) {
      entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(dlsym(library, name));
      return entry != nullptr;
    };
    return find(init, "ZEL_Vorta_HDR_Init") && find(preProcess, "ZEL_Vorta_HDR_PreProcess") &&
           find(addOneInputInfo, "ZEL_Vorta_HDR_AddOneInputInfo") && find(process, "ZEL_Vorta_HDR_Process") &&
           find(postProcess, "ZEL_Vorta_HDR_PostProcess") && find(uninit, "ZEL_Vorta_HDR_Uninit");
  }
};

}  // namespace vorta::api
