// Access for programs that move tensor elements as they are. With QUANT_TENSOR both tensors are
// 8-bit and INPUT, OUTPUT, LOAD and STORE move their bytes unchanged.
#include "storage_tensor.glsl"
#ifdef QUANT_TENSOR
#undef LOAD
#undef STORE
#define LOAD(n, X_, Y_, S_, W_, H_) vec4(QLOAD(n, X_, Y_, S_, W_, H_))
#define STORE QSTORE
#endif
