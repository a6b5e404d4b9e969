#pragma once

// The OpenCL types and constants of the layer. Only the standard headers are included; the vendor
// extensions that they lack are declared here, with the values the drivers expect.

#define CL_TARGET_OPENCL_VERSION 300
// The table resolves the older entry points too; declaring them is not a use.
#define CL_USE_DEPRECATED_OPENCL_1_1_APIS
#define CL_USE_DEPRECATED_OPENCL_1_2_APIS
#include <CL/cl.h>
#include <CL/cl_ext.h>

namespace vorta::cl {

// Qualcomm context hints.
inline constexpr cl_context_properties kContextPerfHintQcom = 0x40C2;
inline constexpr cl_context_properties kPerfHintHighQcom = 0x40C3;
inline constexpr cl_uint kPerfHintLowQcom = 0x40C5;
inline constexpr cl_context_properties kContextPriorityHintQcom = 0x40C9;
inline constexpr cl_context_properties kPriorityHintLowQcom = 0x40CC;

/// Qualcomm's record of an ion (dma-buf) allocation behind a host pointer.
struct IonHostPtrQcom {
  cl_uint allocationType;  // CL_MEM_ION_HOST_PTR_QCOM
  cl_uint hostCachePolicy;
  int ionFiledesc;
  void* ionHostptr;
};

using SetPerfHintQcomFn = cl_int(CL_API_CALL*)(cl_context context, cl_uint hint);
using GetDeviceImageInfoQcomFn = cl_int(CL_API_CALL*)(cl_device_id device, size_t width, size_t height,
                                                      const cl_image_format* format, cl_uint param,
                                                      size_t valueSize, void* value, size_t* valueSizeRet);
using CreateBufferFromImageQcomFn = cl_mem(CL_API_CALL*)(cl_mem image, cl_mem_flags flags,
                                                         cl_int* errcodeRet);

}  // namespace vorta::cl
