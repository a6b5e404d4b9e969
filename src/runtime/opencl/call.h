#pragma once

// Every OpenCL call of the library goes through call<&EntryTable::name>(user, arguments...). With no
// table or no entry the call does nothing, logs "Error: <name> = %p.\n" under the user's tag and
// answers with the entry's fixed failure: CL_INVALID_VALUE for a status, null for an object or a
// pointer, nothing for clSVMFree and -1 for clSetPerfHintQCOM. A missing clImportMemoryARM whose
// driver lacked clGetExtensionFunctionAddress as well logs that entry's line first.

#include <type_traits>
#include <utility>

#include "runtime/opencl/entry_table.h"
#include "runtime/opencl/user.h"

namespace vorta::cl {

template <auto Entry>
inline constexpr const char* kEntryName = nullptr;
#define VORTA_CL_NAME(name, type) \
  template <>                     \
  inline constexpr const char* kEntryName<&EntryTable::name> = #name;
VORTA_CL_ENTRIES(VORTA_CL_NAME)
#undef VORTA_CL_NAME
// The performance hint reports under the name its users have always logged.
template <auto Entry>
inline constexpr const char* kMissingLabel = kEntryName<Entry>;
template <>
inline constexpr const char* kMissingLabel<&EntryTable::clSetPerfHintQCOM> = "clSetPerfHintQCOMFunc";

template <auto Entry>
inline constexpr cl_int kMissingStatus = CL_INVALID_VALUE;
template <>
inline constexpr cl_int kMissingStatus<&EntryTable::clSetPerfHintQCOM> = -1;

// An extension entry that the driver library may offer only through clGetExtensionFunctionAddress;
// when that was missing too, the call tells it first.
template <auto Entry>
inline constexpr bool kAskedOfTheDriver = false;
template <>
inline constexpr bool kAskedOfTheDriver<&EntryTable::clImportMemoryARM> = true;

void logMissingEntry(const ClUser& user, const char* name);

template <auto Entry, typename... Args>
auto call(const ClUser& user, Args&&... args) {
  using Fn = std::remove_cvref_t<decltype(std::declval<EntryTable>().*Entry)>;
  using Result = std::invoke_result_t<Fn, Args...>;
  const EntryTable* table = activeEntries();
  const Fn fn = table ? table->*Entry : nullptr;
  if (fn) return fn(std::forward<Args>(args)...);
  if constexpr (kAskedOfTheDriver<Entry>) {
    if (!table || !table->clGetExtensionFunctionAddress)
      logMissingEntry(user, "clGetExtensionFunctionAddress");
  }
  logMissingEntry(user, kMissingLabel<Entry>);
  if constexpr (std::is_void_v<Result>) {
    return;
  } else if constexpr (std::is_pointer_v<Result>) {
    return static_cast<Result>(nullptr);
  } else {
    return static_cast<Result>(kMissingStatus<Entry>);
  }
}

}  // namespace vorta::cl
