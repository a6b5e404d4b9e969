#pragma once

// The engine's OpenCL kernels by name. A kernel name ("conv_k3x3_s1x1_d1x1", "pooling_max_k2x2_s2x2",
// "softmax_axis_c", ...) maps to a kernel function of the engine's sources and the elements one
// work-item covers along each of the five extents (w, h, d, c, n); names that carry a geometry map
// to one generic kernel of their family for every geometry. The sources are
// built into one program per storage and precision (and, in image storage, per set of argument forms
// other than 3-D images), on first use, and shared by every net.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "ovra/opencl/backend_runtime.h"
#include "runtime/base/status.h"
#include "runtime/opencl/device_family.h"
#include "runtime/opencl/kernel.h"

namespace vorta::ovra::ocl {

struct KernelRow {
  std::string_view name;
  const char* function;
  OclItemBlock block;
};

/// The row of `name`, or null when the engine has no such kernel.
const KernelRow* findKernel(std::string_view name);

/// A base name of the kernel catalogue with the work-item blocks of the kernels its programs hold, in
/// kernel order: block i belongs to kernel "encrypted_kernel_name_" + i. Every base has one block but
/// three, which have two.
struct CatalogueBase {
  std::string_view name;
  OclItemBlock blocks[2];
  uint32_t count;
};

/// The catalogue's 184 base names, sorted by name.
std::span<const CatalogueBase> catalogue();
/// The catalogue's blocks of base `name`; empty for a name outside it.
std::span<const OclItemBlock> catalogueBlocks(std::string_view name);

/// A created kernel with its launch: the global size follows from the extents and the row's block.
class KernelObject {
 public:
  /// The kernel `name` for data of `dataType` (34 selects the half variant) in the storage that
  /// `imageMode` names: from the binary registered for the name, its storage and precision
  /// ("_image" or "_buffer", then "_half") and the device, kernel "encrypted_kernel_name_" followed by
  /// `variant` (0 when the binary holds no such kernel); without one, from the engine's sources.
  /// Null when the name is unknown or the program does not build.
  /// In image storage `forms` gives the arguments that are not 3-D images their form, as build options
  /// of the sources ("-DFORM_1=2": argument 1 a 2-D image; 1 for a buffer); "" for none.
  /// `runsAs`, when given, is the name of another kernel of the engine whose function and work-item
  /// block the sources give this name in place of its own (the name must still be one the engine has).
  static KernelObject* create(std::string_view name, uint32_t dataType, bool imageMode, uint32_t variant = 0,
                              std::string_view forms = {}, std::string_view runsAs = {});
  /// The same kernel built for other argument forms; null when it does not build.
  KernelObject* withForms(std::string_view forms) const {
    return create(name_, dataType_, imageMode_, variant_, forms, runsAs_);
  }
  /// The catalogue name the kernel was created by.
  const std::string& name() const { return name_; }
  const std::string& forms() const { return forms_; }
  /// The index of the kernel inside its program: the variant when the program holds that many
  /// kernels, else 0.
  size_t blockIndex() const { return blockIndex_; }
  /// The record's block of that kernel: a registered binary's, else the catalogue's for the name
  /// (zeros for a name outside it). A kernel built from the sources takes its work size from the
  /// block its source function covers, which may be smaller.
  const OclItemBlock& recordBlock() const { return recordBlock_; }
  /// The block that sets the global work size.
  const OclItemBlock& dispatchBlock() const { return block_; }
  bool imageMode() const { return imageMode_; }
  /// Releases the kernel, a failing release issued once more.
  ~KernelObject() { kernel_.release(); }

  cl::Kernel& kernel() { return kernel_; }
  /// Sets argument `index`; a call that fails is issued once more and the setting fails whatever the
  /// second call gives.
  bool setArg(cl_uint index, size_t size, const void* value) const;
  /// (w, h, d, c, n): w, h and c must not be 0; d and n of 0 count as 1. False for a zero extent.
  bool setWorkSize(uint32_t w, uint32_t h, uint32_t d, uint32_t c, uint32_t n);
  /// A local size chosen for this kernel (by measurement, from a stored net, or a reduction's group
  /// width G as G x 1 x 1): used, clamped to the
  /// global size, when all three are non-zero.
  void chooseLocalSize(uint32_t x, uint32_t y, uint32_t z) { chosen_ = {x, y, z}; }
  /// After a tuning run the driver chooses when no local size was kept, on every device.
  void markTuned() { tuned_ = true; }
  bool tuned() const { return tuned_; }
  /// The extents (w, h, d, c, n) of the first successful work-size call, d and n of 0 stored as 1;
  /// zeros before it.
  const std::array<uint32_t, 5>& extents() const { return extents_; }
  /// The smaller of the device's and the kernel's work-group limits, rounded down to a power of two
  /// when 2 or more. Asked of the driver once and kept; a failing query (issued once more) gives 0 and
  /// keeps nothing. Without a kernel, the kept limit (1 until asked).
  uint32_t maxGroupWidth() const;
  /// Enqueues the kernel on the engine's queue; a failing enqueue is issued once more and the run
  /// fails whatever the second gives. kOk for a kernel without a work size yet.
  Status run() const;
  /// The local size of the next run, zeros for the driver's choice.
  std::array<size_t, 3> localSize() const;
  /// Times the kernel over extents (w, h, d, c, n) with the driver's local size and with every
  /// power-of-two size within the global size and the work-group limits, and gives the strictly
  /// fastest (zeros when none beats the driver). False when a call fails (issued once more) or the
  /// device gives no profiling times: the queue must report them.
  bool measureLocalSize(const std::array<uint32_t, 5>& extents, std::array<uint32_t, 3>* best);

 private:
  cl::Kernel kernel_;
  std::string name_, forms_, runsAs_;
  uint32_t dataType_ = 0, variant_ = 0;
  bool imageMode_ = false;
  std::string binaryKernel_;  ///< the kernel's name inside a registered binary
  OclItemBlock block_{};
  OclItemBlock recordBlock_{};
  size_t blockIndex_ = 0;
  size_t global_[3] = {0, 0, 0};
  std::array<uint32_t, 3> chosen_{};
  std::array<uint32_t, 5> extents_{};
  bool tuned_ = false;
  mutable size_t maxWorkGroup_ = 1;  ///< the work-group limit, once asked
  mutable bool maxWorkGroupAsked_ = false;
  /// Qualcomm devices but those of the 509 family take groups of at most 4 along each axis.
  bool smallGroups_ = false;
};

// ---- The kernel record of an OpEnv slot: 13 words, the kernel object's address in words 0-1 (see
// ocl_classes.h for the others). The record holds what a stored net keeps of a kernel: its variant,
// a local size and the tuned flag; and what the first work size recorded ----

/// Creates kernel `name` for data of `dataType` in the runtime's storage, variant from record word 8,
/// into the record; on failure the address stays 0. The other words are not touched.
void mf_ZelN_OclCreateKernel(uint32_t* record, const char* name, uint32_t dataType);
/// The same for tensors kept in images (`imageMode`) or in buffers, whatever the runtime keeps them in:
/// for a class whose blocks are all in one form other than the runtime's; `runsAs` as for
/// KernelObject::create.
void createKernelFor(uint32_t* record, const char* name, uint32_t dataType, bool imageMode,
                     std::string_view runsAs = {});
/// Sets argument (word 9), which counts on also when the setting fails: 0, or -1.
int32_t mf_ZelN_OclSetArg(uint32_t* record, size_t size, const void* value);
/// The work size of the next runs over extents (w, h, d, c, n), d and n of 0 counting as 1; the first
/// success records them. The local size is words 5-7 (each limited to the global size) when all are
/// set, else the driver's when word 12 (tuned) is set, else the device's rule. 0, or -1 for a zero
/// w, h or c or a record without a kernel.
int32_t mf_ZelN_OclSetWorkSize(uint32_t* record, uint32_t d0, uint32_t d1, uint32_t d2, uint32_t d3,
                               uint32_t d4);
/// The kernel's largest usable work-group size, rounded down to a power of two; 0 without a kernel.
uint64_t mf_ZelN_OclMaxWorkGroup(const uint32_t* record);
/// Enqueues the kernel: 0 (also for a record without a kernel), or -1 when the enqueue failed.
int32_t mf_ZelN_OclRunKernel(const uint32_t* record);
/// Chooses the record's variant and local size by measurement over its extents; the kernel's own
/// variant is the one candidate. Sets tuned (word 12) also when nothing could be measured, and then
/// changes nothing else.
void mf_ZelN_OclTuneLocalSize(uint32_t* record);
/// Releases the kernel and clears the address.
void mf_ZelN_OclDestroyKernel(uint32_t* record);
/// clFinish / clFlush on the engine's queue: 0, or -1.
int32_t mf_ZelN_OclFinish();
int32_t mf_ZelN_OclFlush();
/// 1 when the engine keeps tensors in buffers, 0 in images.
uint32_t mf_ZelN_OclBufferMode();
/// The kernel object of a record, or null.
inline KernelObject* kernelOf(const uint32_t* record) {
  uint64_t address;
  std::memcpy(&address, record, sizeof address);
  return reinterpret_cast<KernelObject*>(static_cast<uintptr_t>(address));
}

inline void setKernelOf(uint32_t* record, KernelObject* k) {
  const auto address = reinterpret_cast<uint64_t>(k);
  std::memcpy(record, &address, sizeof address);
}

/// Whether a device of engine vendor `vendor` and these texts runs its kernels in groups of at most 4
/// along each axis (the Qualcomm devices but the 509 family); the others leave the choice to the driver.
bool smallGroupsOn(int32_t vendor, const cl::DeviceTexts& texts);

/// The program text of one storage and precision (for tests that time the builds); `options` keeps the
/// build options that the source names, with the arguments' forms appended.
cl::ProgramSource programSource(bool imageMode, bool half, std::string_view forms = {},
                                std::string* options = nullptr);

}  // namespace vorta::ovra::ocl
