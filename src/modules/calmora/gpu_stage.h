#pragma once

// Calmora's GPU pre- and post-processing, around an OpenCL Ovra net, on the engine's queue. Before a
// tile's forward the input image is scaled by the channel gains (once, at tile 0) and the tile's
// cells go into the net's input planes through the forward curve; after it the net's output, with the
// noise of the cell added, comes back through the inverse curve into the crop window of the output
// image, which is divided by the gains once the last tile is done. The arithmetic:
//   pre:  v' = min(trunc(v x g), maxIn) with g in fixed point of 10 fraction bits (truncated);
//         input = pow(v' / maxIn, 1 / 2.2)
//   post: x = clamp(output + noise, 0, 1); w = trunc(maxOut x pow(trunc(x x 65535) / 65535, 2.2));
//         after the last tile w' = min(trunc(w / g), maxOut)
// in float.
// Channels 0-3 of a cell are the samples at offsets 0, +1 column, +1 row, +1 row +1 column (quad
// patterns: +2); quad cells step 1 then 3 pixels. The images are padded rows x padded columns u16.

#include <cstdint>

#include "ovra/engine/zeln.h"

namespace vorta::calmora {

struct CalmoraOclContext;

struct CalmoraOclParams {
  CalmoraOclContext* context = nullptr;
  const void* inputTensor = nullptr;  ///< the net's input 0 and output 0 tensor records
  const void* outputTensor = nullptr;
  int32_t bitDepthIn = 0, bitDepthOut = 0;
  int32_t paddedRows = 0, paddedColumns = 0;
  int32_t rowOrigin = 0, columnOrigin = 0;  ///< cells of the padded image
  int32_t tile = 0, tileCount = 1;
  int32_t cropTop = 0, cropBottom = 0, cropLeft = 0, cropRight = 0;  ///< cells of the tile
  int32_t overlapRows = 0, overlapColumns = 0;
  int32_t netPattern = 0;  ///< above 3: quad cells
  int32_t addNoise = 0;
  int32_t blockRows = 0, blockColumns = 0;
  int32_t negativeInput = 0;  ///< 1: the "_neg" kernels, which read the input samples as signed
  int32_t svm = 1;            ///< 1: the images are shared virtual memory, mapped for the host
  float gains[4] = {1, 1, 1, 1};
  void* svmInput = nullptr;  ///< with svm, the two images (set by CalmoraOCL_Init)
  void* svmOutput = nullptr;
};

/// Borrows the engine's OpenCL objects (the net must be an OpenCL net with an input of 4 x block rows x
/// block columns, its tensors float32 in buffers or in images), takes the program of the device
/// (gpu_programs.h), builds it for that storage, and makes the kernels, the two images and the buffers;
/// `noise` holds block rows x block columns values. 0; -1 when the engine has no device, the device has
/// no program, an SVM image cannot be allocated or the net's tensors cannot be reached; else the failing
/// OpenCL call's status. A failed set-up leaves what it made for CalmoraOCL_UnInit.
int32_t CalmoraOCL_Init(CalmoraOclParams* p, ZelN_Net* net, const float* noise);
/// Releases what the set-up made; the last OpenCL status.
int32_t CalmoraOCL_UnInit(CalmoraOclParams* p);
/// One tile before the forward; the ramps (overlap columns and overlap rows values) are kept on the
/// device with tile 0.
int32_t Ocl_Pre(CalmoraOclParams* p, const float* columnRamp, const float* rowRamp);
/// One tile after the forward.
int32_t Ocl_Pro(CalmoraOclParams* p);
/// Transfers of padded rows x padded columns samples. With SVM images the host works in the images
/// themselves: map one (blocking, read and write) before touching it, unmap it before the kernels run;
/// upload then unmaps the input image and download maps the output image (host unused). Without SVM
/// they copy the host buffer into the input image and the output image into the host buffer. A null
/// SVM pointer maps and unmaps nothing and returns 0.
int32_t CalmoraOCL_Map(CalmoraOclParams* p, void* svm);
int32_t CalmoraOCL_Unmap(CalmoraOclParams* p, void* svm);
int32_t CalmoraOCL_Upload(CalmoraOclParams* p, const uint16_t* host);
int32_t CalmoraOCL_Download(CalmoraOclParams* p, uint16_t* host);
int32_t CalmoraOCL_Finish(CalmoraOclParams* p);

}  // namespace vorta::calmora
