// Tensor declarations for programs that take 8-bit tensors with QUANT_TENSOR: INPUT and OUTPUT then
// declare 8-bit tensors, which the program reads and writes through QLOAD and QSTORE.
#ifdef QUANT_TENSOR
#include "storage_quant.glsl"
#undef INPUT
#undef OUTPUT
#define INPUT QINPUT
#define OUTPUT QOUTPUT
#else
#include "storage.glsl"
#endif
