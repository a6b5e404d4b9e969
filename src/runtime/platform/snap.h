#pragma once

// The SNAP SDK ("libsnap_vndk.so", or its AIDL or HIDL form): sessions made by CreateSnapSession and
// reached through their virtual tables, opened with a 440-byte options object and run on vectors of
// buffers. The SDK's vectors and texts are laid out as three pointers (begin, end, end of storage)
// and as pointer, length and capacity; these types are ours, asserted to that layout.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace vorta::platform {

/// A growable array of trivially relocatable elements over the C heap.
template <class T>
class SnapVector {
 public:
  SnapVector() = default;
  SnapVector(const SnapVector& other) { *this = other; }
  SnapVector& operator=(const SnapVector& other) {
    if (this == &other) return *this;
    clear();
    for (const T& v : other) push_back(v);
    return *this;
  }
  ~SnapVector() {
    clear();
    std::free(begin_);
  }
  T* begin() const { return begin_; }
  T* end() const { return end_; }
  size_t size() const { return static_cast<size_t>(end_ - begin_); }
  bool empty() const { return begin_ == end_; }
  T& operator[](size_t i) const { return begin_[i]; }
  /// False when memory ran out.
  bool push_back(const T& value) {
    if (end_ == capacity_) {
      const size_t n = size(), grown = n == 0 ? 4 : 2 * n;
      T* fresh = static_cast<T*>(std::malloc(grown * sizeof(T)));
      if (fresh == nullptr) return false;
      for (size_t i = 0; i < n; ++i) {
        new (fresh + i) T(begin_[i]);
        begin_[i].~T();
      }
      std::free(begin_);
      begin_ = fresh, end_ = fresh + n, capacity_ = fresh + grown;
    }
    new (end_++) T(value);
    return true;
  }
  void clear() {
    for (T* p = begin_; p != end_; ++p) p->~T();
    end_ = begin_;
  }

 private:
  T* begin_ = nullptr;
  T* end_ = nullptr;
  T* capacity_ = nullptr;
};
static_assert(sizeof(SnapVector<int>) == 24);

/// A text of the SDK.
class SnapString {
 public:
  SnapString() = default;
  explicit SnapString(const char* text) { assign(text); }
  SnapString(const SnapString& other) { assign(other.c_str()); }
  SnapString& operator=(const SnapString& other) {
    if (this != &other) assign(other.c_str());
    return *this;
  }
  ~SnapString() { std::free(data_); }
  const char* c_str() const { return data_ == nullptr ? "" : data_; }
  size_t size() const { return size_; }
  void assign(const char* text) {
    const size_t n = std::strlen(text);
    char* fresh = static_cast<char*>(std::malloc(n + 1));
    if (fresh != nullptr) std::memcpy(fresh, text, n + 1);
    std::free(data_);
    data_ = fresh;
    size_ = fresh == nullptr ? 0 : n;
    capacity_ = size_;
  }

 private:
  char* data_ = nullptr;
  uint64_t size_ = 0;
  uint64_t capacity_ = 0;
};
static_assert(sizeof(SnapString) == 24);

/// One input or output of an execute call.
struct SnapBuffer {
  void* data = nullptr;
  SnapVector<int32_t> shape;
  uint32_t reserved = 0;
  uint32_t one = 1;
};
static_assert(offsetof(SnapBuffer, shape) == 8);
static_assert(sizeof(SnapBuffer) == 40);

/// The session options.
struct SnapOptions {
  uint32_t modes[2] = {2, 3};
  uint32_t word8 = 1;
  uint32_t pad12 = 0;
  SnapVector<SnapString> inputNames;
  SnapVector<SnapString> outputNames;
  SnapVector<SnapString> lists[3];
  uint8_t reserved136[80] = {};
  uint32_t word216 = 1;
  uint8_t reserved220[20] = {};
  SnapString modelName;
  uint8_t reserved264[28] = {};
  uint32_t performanceMode = 3;
  uint8_t reserved296[8] = {};
  const void* modelData = nullptr;
  uint64_t modelSize = 0;
  uint64_t word320 = 0;
  uint32_t words328[2] = {0, 5};
  uint8_t bytes336[8] = {};
  SnapString affinity;
  uint8_t reserved368[48] = {};
  uint32_t words416[2] = {5, 4};
  uint64_t word424 = 0;
  uint32_t words432[2] = {3, 0xFFFFFFFFu};
};
static_assert(offsetof(SnapOptions, inputNames) == 16);
static_assert(offsetof(SnapOptions, outputNames) == 40);
static_assert(offsetof(SnapOptions, lists) == 64);
static_assert(offsetof(SnapOptions, word216) == 216);
static_assert(offsetof(SnapOptions, modelName) == 240);
static_assert(offsetof(SnapOptions, performanceMode) == 292);
static_assert(offsetof(SnapOptions, modelData) == 304);
static_assert(offsetof(SnapOptions, modelSize) == 312);
static_assert(offsetof(SnapOptions, words328) == 328);
static_assert(offsetof(SnapOptions, affinity) == 344);
static_assert(offsetof(SnapOptions, words416) == 416);
static_assert(offsetof(SnapOptions, words432) == 432);
static_assert(sizeof(SnapOptions) == 440);

struct SnapSession;

/// A session's virtual table as its callers use it: slot 3 execute, 4 close, 9 open.
struct SnapSessionTable {
  void* slots0to2[3];
  int (*execute)(SnapSession* self, const SnapVector<SnapBuffer>* inputs, SnapVector<SnapBuffer>* outputs);
  void (*close)(SnapSession* self);
  void* slots5to8[4];
  int (*open)(SnapSession* self, SnapOptions* options);
};
static_assert(offsetof(SnapSessionTable, execute) == 3 * 8);
static_assert(offsetof(SnapSessionTable, close) == 4 * 8);
static_assert(offsetof(SnapSessionTable, open) == 9 * 8);

struct SnapSession {
  const SnapSessionTable* table;
};

using CreateSnapSession = SnapSession* (*)();
using DestroySnapSession = void (*)(SnapSession* session);

}  // namespace vorta::platform
