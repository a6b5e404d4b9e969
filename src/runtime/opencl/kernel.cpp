/*
 * Turns a program's named kernel into a launchable object: creation fills a Kernel, the setters
 * bind its arguments by index, and launch enqueues it on the runtime's queue. The driver's status
 * is passed back unchanged, and ownLines_ decides only whether a failure is also logged here.
 */
#include "runtime/opencl/kernel.h"

namespace vorta::cl {

// The result points into `local`, which must outlive its use. Null leaves the work-group size to
// the driver: a range of 100 with local 16 leaves 4 over, so it gives null.
const size_t* localSizeFor(const NdRange& global, const NdRange* local) {
  if (!local || local->dims != global.dims) return nullptr;
  for (cl_uint d = 0; d < global.dims; ++d) {
    // The zero test comes first because the remainder by zero is undefined.
    if (local->size[d] == 0 || global.size[d] % local->size[d] != 0) return nullptr;
  }
  return local->size.data();
}

Status Kernel::create(const Runtime& runtime, const ProgramSource& source, const char* name, Kernel* out) {
  cl_program program = nullptr;
  RETURN_IF_ERROR(Ocl_BuildProgram(runtime, source, &program));
  return fromProgram(runtime.user(), program, name, out);
}

Status Kernel::fromProgram(const ClUser& user, cl_program program, const char* name, Kernel* out) {
  cl_int status = CL_SUCCESS;
  KernelHandle kernel(user, call<&EntryTable::clCreateKernel>(user, program, name, &status));
  if (!kernel) {
    // A null kernel can come with the status still CL_SUCCESS, as when the table lacks the entry;
    // returning that would read as success.
    if (status == CL_SUCCESS) status = CL_INVALID_KERNEL_NAME;
    logFailure(user, "clCreateKernel", status);
    if (user.kernelLookupLine != nullptr) logFailure(user, user.kernelLookupLine, status);
    return status;
  }
  // `out` changes only after success; it keeps the address of `user`, which must outlive it.
  out->user_ = &user;
  out->name_ = name;
  out->kernel_ = std::move(kernel);
  return kOk;
}

Status Kernel::setRaw(cl_uint index, size_t bytes, const void* value) const {
  // An empty kernel has a null user_, so this must precede the call.
  if (!kernel_) return CL_INVALID_KERNEL;
  const cl_int status = call<&EntryTable::clSetKernelArg>(*user_, kernel_.get(), index, bytes, value);
  if (status != CL_SUCCESS && ownLines_) {
    logLine(*user_, "Kernel %s, argument %u:\n", name_, index);
    logFailure(*user_, "clSetKernelArg", status);
  }
  return status;
}

Status Kernel::setArg(cl_uint index, const SvmPointer& svm) const {
  if (!kernel_) return CL_INVALID_KERNEL;
  const cl_int status =
      call<&EntryTable::clSetKernelArgSVMPointer>(*user_, kernel_.get(), index, svm.pointer);
  if (status != CL_SUCCESS && ownLines_) logFailure(*user_, "clSetKernelArgSVMPointer", status);
  return status;
}

Status Kernel::launch(const Runtime& runtime, const NdRange& global, const NdRange* local) const {
  if (!kernel_) return CL_INVALID_KERNEL;
  // No event is requested, so success means enqueued, not finished.
  const cl_int status = call<&EntryTable::clEnqueueNDRangeKernel>(
      *user_, runtime.queue(), kernel_.get(), global.dims, nullptr, global.size.data(),
      localSizeFor(global, local), 0, nullptr, nullptr);
  if (status != CL_SUCCESS && ownLines_) {
    logLine(*user_, "Kernel %s:\n", name_);
    logFailure(*user_, "clEnqueueNDRangeKernel", status);
  }
  return status;
}

}  // namespace vorta::cl
