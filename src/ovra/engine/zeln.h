#pragma once

#include <stdint.h>

// The engine's C interface. A net arrives as two blobs: the net blob (graph, tensors, OpEnv objects,
// memory plan and pool) and the parameter blob (weights and constants). The caller copies the net
// blob into memory it owns and hands that block to ZelN_CreateNet; from then on the block is the net
// and its own memory pool. Every call after creation jumps through the backend's net operations.
//
// Results (ZelN_ReturnCode): 0 success; 1 a buffer is smaller than the blob requires; 2 invalid
// argument or damaged blob; 3 unknown backend; 5 blobs of another engine or of each other, or a short
// workspace; 7 net not created or not loaded; 101 not supported by the backend or mode.

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ZelN_Net ZelN_Net;
typedef struct ZelN_Tensor ZelN_Tensor;

/// Keys of ZelN_GetNetInfo.
enum {
  ZELN_INFO_BLOCK_SIZE = 1,
  ZELN_INFO_PARAM_SIZE = 2,
  ZELN_INFO_WORKSPACE_SIZE = 3,
  ZELN_INFO_BACKEND = 4,
};

void* ZelN_InitOption(void* record, uint32_t size);
uint32_t ZelN_SetOptionValue(void* record, uint32_t value);
void* ZelN_InitExtOption(void* record, uint32_t size);
uint32_t ZelN_GetNetHeaderSize(void);
uint32_t ZelN_GetNetInfo(const void* header, uint32_t key);
uint32_t ZelN_CreateNet(ZelN_Net** out, void* netBlock, uint32_t netBufferSize, const void* paramBlob,
                        uint32_t paramSize, void* workspace, uint32_t workspaceSize, uint64_t dynamicWord);
uint32_t ZelN_CreateNetOwnWorkspace(ZelN_Net** out, void* netBlock, uint32_t netBufferSize,
                                    const void* paramBlob, uint32_t paramSize, uint64_t dynamicWord);
uint32_t ZelN_CheckBlobPair(const void* header, const void* paramBlob, uint8_t out[16]);
uint32_t ZelN_GetVersion(uint8_t out[16]);
uint32_t ZelN_QueryBackend(uint32_t backendId, uint8_t out[16]);
uint32_t ZelN_SetPath(const char* path);

uint32_t ZelN_Forward(ZelN_Net* net, uint64_t dynamicWord);
uint32_t ZelN_ReservedOp(ZelN_Net* net, uint64_t argument);
uint32_t ZelN_DestroyNet(ZelN_Net* net);
uint32_t ZelN_SetInputData(ZelN_Net* net, uint32_t index, void* data);
uint32_t ZelN_GetInputTensor(ZelN_Net* net, uint32_t index, ZelN_Tensor** out);
uint32_t ZelN_SetInputDims(ZelN_Net* net, uint32_t index, const uint32_t dims[5]);
uint32_t ZelN_GetInputDims(ZelN_Net* net, uint32_t index, uint32_t* dims, uint32_t count);
uint32_t ZelN_SetInputExtents(ZelN_Net* net, uint32_t index, const uint32_t v[4]);
uint32_t ZelN_SetInputDataType(ZelN_Net* net, uint32_t index, uint32_t dataType);
uint32_t ZelN_SetInputLayout(ZelN_Net* net, uint32_t index, uint32_t layout);
float ZelN_GetInputScale(ZelN_Net* net, uint32_t index);
int32_t ZelN_GetInputZeroPoint(ZelN_Net* net, uint32_t index);
uint32_t ZelN_SetOutputData(ZelN_Net* net, uint32_t index, void* data);
uint32_t ZelN_GetOutputTensor(ZelN_Net* net, uint32_t index, ZelN_Tensor** out);
uint32_t ZelN_SetOutputDims(ZelN_Net* net, uint32_t index, const uint32_t dims[5]);
uint32_t ZelN_GetOutputDims(ZelN_Net* net, uint32_t index, uint32_t* dims, uint32_t count);
uint32_t ZelN_SetOutputExtents(ZelN_Net* net, uint32_t index, const uint32_t v[4]);
uint32_t ZelN_SetOutputDataType(ZelN_Net* net, uint32_t index, uint32_t dataType);
uint32_t ZelN_SetOutputLayout(ZelN_Net* net, uint32_t index, uint32_t layout);
float ZelN_GetOutputScale(ZelN_Net* net, uint32_t index);
int32_t ZelN_GetOutputZeroPoint(ZelN_Net* net, uint32_t index);
uint32_t ZelN_SetNetParam(ZelN_Net* net, uint32_t paramId, const void* value, uint32_t dataType);

#ifdef __cplusplus
}
#endif
