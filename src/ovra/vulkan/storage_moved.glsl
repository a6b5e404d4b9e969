// Access for programs that move tensor elements as they are. With QUANT_TENSOR both tensors are
// 8-bit and INPUT, OUTPUT, LOAD and STORE move their bytes unchanged.
#ifdef QUANT_TENSOR
#include "storage_quant.glsl"
#undef INPUT
#undef OUTPUT
#undef LOAD
#undef STORE
#define INPUT QINPUT
#define OUTPUT QOUTPUT
#define LOAD(n, X_, Y_, S_, W_, H_) vec4(QLOAD(n, X_, Y_, S_, W_, H_))
#define STORE QSTORE
#else
#include "storage.glsl"
#endif
