#pragma once

// One image core serves two libraries: the Bayer super-resolution module (namespace hx) and the
// multi-frame fusion library (namespace plev). What differs between them is a row of this table: the
// log tags, the allocator of pixel and shape blocks, and the thread pool that runs their loops. Every
// class and function of the core is a template over one of these rows.

#include <cstddef>

namespace vorta {
class ThreadPool;
}

namespace vorta::hx {

/// The two log tags of a core: ordinary lines and fatal errors.
struct LogTags {
  const char* print;
  const char* error;
};

/// The hx row: blocks are recorded in the allocation table, so blocks still live at exit are listed.
struct HxCore {
  static constexpr LogTags kTags{"hx::printf", "hx::error"};
  static void* allocate(size_t size);
  static void deallocate(void* block);
  static ThreadPool& pool();
};

/// The plev row: plain 32-byte aligned heap blocks.
struct PlevCore {
  static constexpr LogTags kTags{"plev::printf", "plev::error"};
  static void* allocate(size_t size);
  static void deallocate(void* block);
  static ThreadPool& pool();
};

}  // namespace vorta::hx
