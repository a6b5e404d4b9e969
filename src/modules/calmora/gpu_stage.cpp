/*
 * Runs the work on either side of a net's forward as OpenCL kernels on the engine's own queue.
 * CalmoraOCL_Init builds one program for the net's tensor storage and hangs all device state on
 * the parameter record's context, which the other calls then share. An image goes through Upload,
 * then Ocl_Pre, the forward and Ocl_Pro for each tile, then Download; tile 0 must come first and
 * the last tile last, since both also treat the whole image. No events are passed between the
 * steps, so their order rests on the shared queue. CalmoraOCL_UnInit also cleans up after a set-up
 * that failed halfway.
 */
#include "modules/calmora/gpu_stage.h"

#include <cmath>
#include <string>

#include "modules/calmora/gpu_programs.h"
#include "ovra/format/codes.h"
#include "ovra/opencl/backend_runtime.h"
#include "runtime/opencl/handles.h"
#include "runtime/opencl/kernel.h"
#include "runtime/platform/log.h"

namespace vorta::calmora {

namespace {

// Ocl_Pre multiplies by this before the cast to integer; Ocl_Pro hands its kernel the gains as
// plain floats.
constexpr float kGainOne = 1024.0f;  // 10 fraction bits

}  // namespace

// Made by CalmoraOCL_Init and deleted by CalmoraOCL_UnInit. Only one pair of images is filled:
// input and output without SVM, svmInput and svmOutput with it.
struct CalmoraOclContext {
  // Borrowed from the engine. It stays null when set-up stops before the engine's objects are
  // known, so the tile calls and the release test it first.
  const cl::Runtime* runtime = nullptr;
  std::string options;  // the program's build options
  // Proc0 .. Proc3, then Proc0Quad .. Proc3Quad; the stage runs the quad ones, which follow the quad flag.
  cl::Kernel kernels[8];
  cl::MemHandle input, output, columnRamp, rowRamp, noise;
  cl::SvmBlock svmInput, svmOutput;
  bool holdsRuntime = false;
  bool tensorImages = false;  // the net's tensors are 3-D images, not pitched buffers
  // Quad kernel k, for k from 0 to 3; it relies on the quad names filling the second half of each
  // row of kKernelNames.
  cl::Kernel& quad(int k) { return kernels[4 + k]; }
};

namespace {

// The row is chosen by negativeInput and the column is the index in CalmoraOclContext::kernels, so
// the order within a row must not change.
constexpr const char* kKernelNames[2][8] = {
    {"Proc0Kernel_w2h2d1c1n1", "Proc1Kernel_w1h1d1c1n1", "Proc2Kernel_w1h1d1c1n1", "Proc3Kernel_w2h2d1c1n1",
     "Proc0QuadKernel_w2h2d1c1n1", "Proc1QuadKernel_w2h2d1c1n1", "Proc2QuadKernel_w1h1d1c1n1",
     "Proc3QuadKernel_w2h2d1c1n1"},
    {"Proc0Kernel_neg_w2h2d1c1n1", "Proc1Kernel_neg_w1h1d1c1n1", "Proc2Kernel_neg_w1h1d1c1n1",
     "Proc3Kernel_neg_w2h2d1c1n1", "Proc0QuadKernel_neg_w2h2d1c1n1", "Proc1QuadKernel_neg_w2h2d1c1n1",
     "Proc2QuadKernel_neg_w1h1d1c1n1", "Proc3QuadKernel_neg_w2h2d1c1n1"},
};

// An image argument: the SVM pointer, or the buffer.
Status setImage(const cl::Kernel& k, cl_uint index, void* svm, const cl::MemHandle& buffer) {
  // Callers first set all arguments with the buffer handle, then come here for each image
  // argument. With SVM that handle is empty, and the pointer set here takes its place.
  return svm != nullptr ? k.setArg(index, cl::SvmPointer{svm}) : k.setArg(index, buffer.get());
}

// clSVMAlloc reports failure only by a null pointer, so there is no OpenCL status to pass on and
// the result is -1. Without a fine-grain flag the block is coarse-grained: the host has to map it
// before touching it.
cl_int allocSvm(const CalmoraOclContext& c, size_t bytes, cl::SvmBlock* out) {
  const cl::ClUser& user = c.runtime->user();
  void* block =
      cl::call<&cl::EntryTable::clSVMAlloc>(user, c.runtime->context(), CL_MEM_READ_WRITE, bytes, 0);
  if (block == nullptr) {
    calmoraOclLog("OpenCL Error: func clSVMAlloc failed! size = %llu.\n",
                  static_cast<unsigned long long>(bytes));
    return -1;
  }
  *out = cl::SvmBlock(user, c.runtime->context(), block);
  return CL_SUCCESS;
}

// Two bytes per sample: 3008 x 4000 gives 24064000 bytes. A negative side counts as 0, because
// converted to size_t it would become a huge number.
size_t imageBytes(const CalmoraOclParams& p) {
  return size_t(p.paddedRows > 0 ? p.paddedRows : 0) * size_t(p.paddedColumns > 0 ? p.paddedColumns : 0) * 2;
}

// With `host` the contents are copied while the buffer is created, so the caller's array need not
// outlive the call. Without it the contents start undefined.
cl_int makeBuffer(const CalmoraOclContext& c, size_t bytes, const void* host, cl::MemHandle* out) {
  const cl::ClUser& user = c.runtime->user();
  cl_int err = CL_SUCCESS;
  const cl_mem_flags flags = CL_MEM_READ_WRITE | (host ? CL_MEM_COPY_HOST_PTR : 0);
  *out = cl::MemHandle(user, cl::call<&cl::EntryTable::clCreateBuffer>(user, c.runtime->context(), flags,
                                                                       bytes, const_cast<void*>(host), &err));
  // Keeps a null handle from being reported as success.
  if (!*out && err == CL_SUCCESS) err = CL_OUT_OF_RESOURCES;
  if (err != CL_SUCCESS) calmoraOclLog("clCreateBuffer failed! error_code = %d.\n", err);
  return err;
}

cl_int enqueue(const CalmoraOclContext& c, const cl::Kernel& k, size_t x, size_t y) {
  // An empty range is done already. A tile whose crop window is empty ends here without an error.
  if (x == 0 || y == 0) return CL_SUCCESS;
  cl_int err = k.launch(*c.runtime, cl::NdRange::of(x, y));
  if (err != CL_SUCCESS) {
    calmoraOclLog("clEnqueueNDRangeKernel failed! error_code = %d.\n", err);
    return err;
  }
  // Submits the kernel to the device at once, without waiting for it to finish.
  err = cl::call<&cl::EntryTable::clFlush>(c.runtime->user(), c.runtime->queue());
  if (err != CL_SUCCESS) calmoraOclLog("clFlush failed! error_code = %d.\n", err);
  return err;
}

// The largest sample of a bit depth: 10 bits give 1023 and 16 bits 65535. For the 1 to 16 bits
// that the set-up accepts, the result is exact in a float.
float maxOf(int32_t bits) { return std::ldexp(1.0f, bits) - 1.0f; }

// Tensors the kernels can fill and read: float32, all in buffers or all in images.
bool reachable(const ovra::ocl::TensorMemory& m, bool image) {
  return m.memory != nullptr && m.image == image && m.dataType == ovra::typecode::kFloat32;
}

}  // namespace

// Every failure after the first check leaves p->context set, so the caller must run
// CalmoraOCL_UnInit on those paths too. The context pointer is overwritten, so an earlier set-up
// has to be released before this is called again.
int32_t CalmoraOCL_Init(CalmoraOclParams* p, ZelN_Net* net, const float* noise) {
  if (p == nullptr || net == nullptr || noise == nullptr) return -1;
  auto* c = new CalmoraOclContext;
  // Published before the first step that can fail; the release finds the partial set-up through
  // it.
  p->context = c;
  // The net holds a use of the engine's runtime; the stage takes its own for its lifetime.
  c->holdsRuntime = ovra::ocl::mf_ZelN_OclStartup() == 0;
  void* const platform = ovra::ocl::mf_ZelN_OclGetPlatform();
  void* const device = ovra::ocl::mf_ZelN_OclGetDevice();
  void* const context = ovra::ocl::mf_ZelN_OclGetContext();
  void* const queue = ovra::ocl::mf_ZelN_OclGetQueue();
  // Leaving here keeps c->runtime null, which tells the release that there is no queue to wait
  // for. A use of the engine's runtime that was taken is still given back there, by holdsRuntime.
  if (!c->holdsRuntime || !platform || !device || !context || !queue) {
    calmoraOclLog("Error: zelnn return platform = %p, device = %p, context = %p, queue = %p.\n", platform,
                  device, context, queue);
    return -1;
  }
  c->runtime = ovra::ocl::runtime();
  CalmoraOclProgram program{};
  if (const int32_t status = calmoraChooseProgram(*c->runtime, &program); status != 0) return status;
  ZelN_Tensor* in = nullptr;
  ZelN_Tensor* out = nullptr;
  ZelN_GetInputTensor(net, 0, &in);
  ZelN_GetOutputTensor(net, 0, &out);
  const ovra::ocl::TensorMemory inMem = ovra::ocl::tensorMemory(in), outMem = ovra::ocl::tensorMemory(out);
  // The input decides the storage kind and the output must have the same one, because a single
  // TENSOR_IMAGE switch serves the whole program.
  c->tensorImages = inMem.image;
  // Even sides let the gain kernels, which run over half the rows and half the columns, cover the
  // image exactly. The bit depth limits keep the largest sample within 16 bits.
  if (!reachable(inMem, c->tensorImages) || !reachable(outMem, c->tensorImages) || p->blockRows <= 0 ||
      p->blockColumns <= 0 || p->paddedRows <= 0 || p->paddedColumns <= 0 || p->paddedRows % 2 != 0 ||
      p->paddedColumns % 2 != 0 || p->bitDepthIn < 1 || p->bitDepthIn > 16 || p->bitDepthOut < 1 ||
      p->bitDepthOut > 16) {
    calmoraOclLog("Error: zelnn return input = %p, output = %p.\n", static_cast<void*>(inMem.memory),
                  static_cast<void*>(outMem.memory));
    return -1;
  }
  // The cell layout and the block's width hold for the stage's life: the program holds them, and the
  // kernels take only the arguments below.
  c->options = std::string(program.options) + (c->tensorImages ? " -DTENSOR_IMAGE" : "") +
               " -DQUAD_CELLS=" + std::to_string(p->netPattern > 3 ? 1 : 0) +
               " -DBLOCK_COLUMNS=" + std::to_string(p->blockColumns);
  // The source only points into c->options, so that string must not change while the source is in
  // use. With buffer tensors, netPattern 4 and 512 block columns, the program's own options are
  // followed by -DQUAD_CELLS=1 -DBLOCK_COLUMNS=512.
  const cl::ProgramSource source{"calmora", program.source, c->options.c_str()};
  // Built once per process; the kernels below take it from the runtime.
  cl_program built = nullptr;
  if (const Status s = c->runtime->program(source, &built); s != kOk) {
    calmoraOclLog("clBuildProgram failed! error_code = %d.\n", static_cast<int>(s));
    return s;
  }
  // All eight are created although the stage launches only the last four, so a name missing from
  // the program fails the set-up.
  for (int k = 0; k < 8; ++k) {
    const char* name = kKernelNames[p->negativeInput ? 1 : 0][k];
    if (const Status s = cl::Kernel::create(*c->runtime, source, name, &c->kernels[k]); s != kOk) {
      calmoraOclLog("clCreateKernel failed! error_code = %d.\n", static_cast<int>(s));
      return s;
    }
  }
  const size_t image = imageBytes(*p);
  // Upload, Download and the tile calls later go by the two pointers stored here and not by
  // p->svm, so changing the flag after set-up does not switch the storage.
  if (p->svm) {
    for (cl::SvmBlock* m : {&c->svmInput, &c->svmOutput})
      if (const cl_int err = allocSvm(*c, image, m)) return err;
    p->svmInput = c->svmInput.get();
    p->svmOutput = c->svmOutput.get();
  } else {
    for (cl::MemHandle* m : {&c->input, &c->output})
      if (const cl_int err = makeBuffer(*c, image, nullptr, m)) return err;
  }
  // OpenCL refuses a buffer of size 0, so a run without overlap still gets room for one value. The
  // ramps themselves are written by Ocl_Pre at tile 0.
  if (const cl_int err =
          makeBuffer(*c, sizeof(float) * std::max(p->overlapColumns, 1), nullptr, &c->columnRamp))
    return err;
  if (const cl_int err = makeBuffer(*c, sizeof(float) * std::max(p->overlapRows, 1), nullptr, &c->rowRamp))
    return err;
  if (const cl_int err =
          makeBuffer(*c, sizeof(float) * size_t(p->blockRows) * size_t(p->blockColumns), noise, &c->noise))
    return err;
  // Set only once everything else has succeeded; the tile calls look up the tensors' memory
  // through these records.
  p->inputTensor = in;
  p->outputTensor = out;
  return 0;
}

// Goes on after a failing release and returns the last error met, so that one bad handle does not
// keep the others alive. A second call finds the context null and returns 0.
int32_t CalmoraOCL_UnInit(CalmoraOclParams* p) {
  if (p == nullptr || p->context == nullptr) return 0;
  CalmoraOclContext* c = p->context;
  cl_int status = CL_SUCCESS;
  if (c->runtime != nullptr) {
    // Kernels may still be queued, and the memory they use is released next, so the queue has to
    // be empty first.
    status = cl::call<&cl::EntryTable::clFinish>(c->runtime->user(), c->runtime->queue());
    if (status != CL_SUCCESS) calmoraOclLog("clFinish failed! error_code = %d.\n", status);
  }
  for (cl::MemHandle* m : {&c->input, &c->output, &c->columnRamp, &c->rowRamp, &c->noise})
    if (const cl_int r = m->reset(); r != CL_SUCCESS) {
      calmoraOclLog("clReleaseMemObject failed! error_code = %d.\n", r);
      status = r;
    }
  c->svmInput.reset();
  c->svmOutput.reset();
  for (cl::Kernel& k : c->kernels)
    if (const cl_int r = k.release(); r != CL_SUCCESS) {
      calmoraOclLog("clReleaseKernel failed! error_code = %d.\n", r);
      status = r;
    }
  // Copied out because the context is deleted before the engine's runtime is given back; the
  // handles are released through that runtime and must go first.
  const bool holds = c->holdsRuntime;
  delete c;
  if (holds) ovra::ocl::mf_ZelN_OclShutdown();
  p->context = nullptr;
  p->inputTensor = p->outputTensor = nullptr;
  p->svmInput = p->svmOutput = nullptr;
  return status;
}

// Tile 0 also stores the ramps and scales the whole input image in place, so it must run before
// the other tiles and once per uploaded image: a second run would apply the gains again.
int32_t Ocl_Pre(CalmoraOclParams* p, const float* columnRamp, const float* rowRamp) {
  if (p == nullptr || p->context == nullptr || p->context->runtime == nullptr) return -1;
  CalmoraOclContext& c = *p->context;
  const cl::ClUser& user = c.runtime->user();
  const cl_int quad = p->netPattern > 3;
  const cl_int rows = p->paddedRows, columns = p->paddedColumns;
  if (p->tile == 0) {
    // The buffer was sized from overlapColumns at set-up, so the count must not have grown since.
    // The write blocks, and the caller may reuse its array on return; the row ramp below follows
    // the same rules.
    if (columnRamp != nullptr && p->overlapColumns > 0) {
      const cl_int err = cl::call<&cl::EntryTable::clEnqueueWriteBuffer>(
          user, c.runtime->queue(), c.columnRamp.get(), CL_TRUE, 0, sizeof(float) * p->overlapColumns,
          columnRamp, 0, nullptr, nullptr);
      if (err != CL_SUCCESS) return err;
    }
    if (rowRamp != nullptr && p->overlapRows > 0) {
      const cl_int err = cl::call<&cl::EntryTable::clEnqueueWriteBuffer>(
          user, c.runtime->queue(), c.rowRamp.get(), CL_TRUE, 0, sizeof(float) * p->overlapRows, rowRamp, 0,
          nullptr, nullptr);
      if (err != CL_SUCCESS) return err;
    }
    cl_int4 gains;
    // The cast truncates: a gain of 1.9 gives 1945.6 and is passed as 1945.
    for (int k = 0; k < 4; ++k) gains.s[k] = static_cast<cl_int>(p->gains[k] * kGainOne);
    const cl_int maxIn = static_cast<cl_int>(maxOf(p->bitDepthIn));
    if (const Status s = c.quad(0).setArgs(c.input.get(), columns, gains, maxIn, quad)) return s;
    RETURN_IF_ERROR(setImage(c.quad(0), 0, p->svmInput, c.input));
    // One work item per 2 x 2 group of samples: 4000 columns and 3008 rows launch 2000 x 1504.
    if (const cl_int err = enqueue(c, c.quad(0), size_t(columns + 1) / 2, size_t(rows + 1) / 2)) return err;
  }
  // Looked up for every tile, so a change in the tensor's memory is picked up; a storage kind
  // other than the one the program was built for is refused.
  const ovra::ocl::TensorMemory in = ovra::ocl::tensorMemory(p->inputTensor);
  if (!reachable(in, c.tensorImages)) return -1;
  if (const Status s =
          c.quad(1).setArgs(c.input.get(), columns, in.memory, static_cast<cl_int>(in.rowPitch),
                            static_cast<cl_int>(in.slicePitch), cl_int{p->rowOrigin}, cl_int{p->columnOrigin},
                            0.0f, maxOf(p->bitDepthIn), cl_int{1}, quad))
    return s;
  RETURN_IF_ERROR(setImage(c.quad(1), 0, p->svmInput, c.input));
  // One work item per cell of the block. The column count is compiled into the program, so
  // blockColumns must keep its value from the set-up.
  return enqueue(c, c.quad(1), size_t(p->blockColumns), size_t(p->blockRows));
}

// Writes one tile's crop window into the output image, and after the last tile takes the gains out
// of the whole image.
int32_t Ocl_Pro(CalmoraOclParams* p) {
  if (p == nullptr || p->context == nullptr || p->context->runtime == nullptr) return -1;
  CalmoraOclContext& c = *p->context;
  const ovra::ocl::TensorMemory out = ovra::ocl::tensorMemory(p->outputTensor);
  if (!reachable(out, c.tensorImages)) return -1;
  const float maxOut = maxOf(p->bitDepthOut);
  if (const Status s = c.quad(2).setArgs(
          out.memory, static_cast<cl_int>(out.rowPitch), static_cast<cl_int>(out.slicePitch), c.noise.get(),
          cl_int{p->blockColumns}, c.output.get(), cl_int{p->paddedColumns}, cl_int{p->rowOrigin},
          cl_int{p->columnOrigin}, 0.0f, maxOut, cl_int{p->cropTop}, cl_int{p->cropBottom},
          cl_int{p->cropLeft}, cl_int{p->cropRight}, cl_int{1}, cl_int{p->addNoise}))
    return s;
  // Index 5 is the place of the output image in the argument list above; it has to move if
  // arguments are added before it.
  RETURN_IF_ERROR(setImage(c.quad(2), 5, p->svmOutput, c.output));
  // Only the crop window is launched: cropLeft 16 and cropRight 496 give 480 columns. Reversed
  // edges count as 0, and enqueue then launches nothing.
  if (const cl_int err = enqueue(c, c.quad(2), size_t(std::max(p->cropRight - p->cropLeft, 0)),
                                 size_t(std::max(p->cropBottom - p->cropTop, 0))))
    return err;
  // The division below covers the whole padded image and must wait until every tile is in it. With
  // a tileCount of 6, tiles 0 to 4 return here and tile 5 goes on.
  if (p->tile != p->tileCount - 1) return CL_SUCCESS;
  const cl_float4 gains = {{p->gains[0], p->gains[1], p->gains[2], p->gains[3]}};
  if (const Status s = c.quad(3).setArgs(c.output.get(), cl_int{p->paddedColumns}, c.output.get(),
                                         cl_int{p->paddedColumns}, static_cast<cl_int>(maxOut), gains))
    return s;
  // The kernel reads and writes the same image, so the pointer has to be set for the source at 0
  // and for the destination at 2.
  RETURN_IF_ERROR(setImage(c.quad(3), 0, p->svmOutput, c.output));
  RETURN_IF_ERROR(setImage(c.quad(3), 2, p->svmOutput, c.output));
  return enqueue(c, c.quad(3), size_t(p->paddedColumns + 1) / 2, size_t(p->paddedRows + 1) / 2);
}

int32_t CalmoraOCL_Map(CalmoraOclParams* p, void* svm) {
  // Tested before `p`, so that callers without SVM can pass their null image pointer and get 0.
  if (svm == nullptr) return 0;
  if (p == nullptr || p->context == nullptr) return -1;
  const CalmoraOclContext& c = *p->context;
  const cl_int err = cl::call<&cl::EntryTable::clEnqueueSVMMap>(c.runtime->user(), c.runtime->queue(),
                                                                CL_TRUE, CL_MAP_READ | CL_MAP_WRITE, svm,
                                                                imageBytes(*p), 0, nullptr, nullptr);
  if (err != CL_SUCCESS) calmoraOclLog("OpenCL Error: func clEnqueueSVMMap failed! error code = %d.\n", err);
  return err;
}

int32_t CalmoraOCL_Unmap(CalmoraOclParams* p, void* svm) {
  if (svm == nullptr) return 0;
  if (p == nullptr || p->context == nullptr) return -1;
  const CalmoraOclContext& c = *p->context;
  // Only queues the unmap and does not wait for it; kernels queued afterwards follow it on the
  // same queue.
  const cl_int err = cl::call<&cl::EntryTable::clEnqueueSVMUnmap>(c.runtime->user(), c.runtime->queue(), svm,
                                                                  0, nullptr, nullptr);
  if (err != CL_SUCCESS)
    calmoraOclLog("OpenCL Error: func clEnqueueSVMUnMap failed! error code = %d.\n", err);
  return err;
}

namespace {

// A blocking copy of the padded image between `host` and the stage's image `image`, by `kEnqueue`
// (the buffer write or read); a null host buffer is refused.
template <auto kEnqueue, class Host>
int32_t copyImage(const CalmoraOclParams& p, cl_mem image, Host* host) {
  // Host is const for the write and plain for the read. The buffer must hold the whole padded
  // image, since the copy length comes from the parameters alone.
  if (host == nullptr) return -1;
  const CalmoraOclContext& c = *p.context;
  return cl::call<kEnqueue>(c.runtime->user(), c.runtime->queue(), image, CL_TRUE, 0, imageBytes(p), host, 0,
                            nullptr, nullptr);
}

}  // namespace

int32_t CalmoraOCL_Upload(CalmoraOclParams* p, const uint16_t* host) {
  if (p == nullptr || p->context == nullptr) return -1;
  // With SVM the samples are already in the image, provided that the host mapped and filled it
  // before this call.
  if (p->svmInput != nullptr) return CalmoraOCL_Unmap(p, p->svmInput);
  return copyImage<&cl::EntryTable::clEnqueueWriteBuffer>(*p, p->context->input.get(), host);
}

int32_t CalmoraOCL_Download(CalmoraOclParams* p, uint16_t* host) {
  if (p == nullptr || p->context == nullptr) return -1;
  // The output image stays mapped on return; the host has to unmap it before the kernels run
  // again.
  if (p->svmOutput != nullptr) return CalmoraOCL_Map(p, p->svmOutput);
  return copyImage<&cl::EntryTable::clEnqueueReadBuffer>(*p, p->context->output.get(), host);
}

int32_t CalmoraOCL_Finish(CalmoraOclParams* p) {
  if (p == nullptr || p->context == nullptr) return -1;
  const CalmoraOclContext& c = *p->context;
  // Waits for everything on the queue, including the net's own work, because the engine's queue is
  // shared.
  const cl_int err = cl::call<&cl::EntryTable::clFinish>(c.runtime->user(), c.runtime->queue());
  if (err != CL_SUCCESS) calmoraOclLog("clFinish failed! error_code = %d.\n", err);
  return err;
}

}  // namespace vorta::calmora
