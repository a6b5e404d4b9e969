#pragma once

// The HTP wrapper library (libmorvane_qnnhtp.so). Its functions are exported under opaque symbol
// names; these declarations bind the readable names to them.

#include <cstdint>

/// One tensor of an execute call, in caller memory. Data is interleaved (row, column, channel).
struct HtpTensor {
  uint32_t rows;
  uint32_t columns;
  uint32_t channels;
  uint32_t elementSize;  // bytes: 2 for 16-bit data, 1 for 8-bit
  uint64_t byteSize;     // rows x columns x channels x elementSize
  void* data;
  uint64_t reserved;  // 0
};

#define VORTA_HTP_SYMBOL(name) __asm__(name)

// The opaque names, for lookups at run time.
#define ZEL_HTP_INIT_SYMBOL "CCB5B844294943439300B23462F609A1"
#define ZEL_HTP_PROCESS_WITH_DSP_SYMBOL "FE167F1E55804B3CA4E59B5B26975B99"
#define ZEL_HTP_UNINIT_SYMBOL "AEECEF31B86E4DE2B85D675D1CA246CC"
#define ZEL_HTP_INIT_ALT_SYMBOL "FCA7D7AE9A9547DB9481CE8A63B0C947"
#define ZEL_HTP_PROCESS_ALT_SYMBOL "A81F7153CE67464D93C097225CA5BC2A"
#define ZEL_HTP_UNINIT_ALT_SYMBOL "DDB3F089C87943F6931B4FA4591714DD"
#define ZEL_HTP_RPCMEM_CLOCK_INIT_SYMBOL "E5B0D6C18A2F4E7D9C3B1A6F0E8D2C4B"
#define ZEL_HTP_RPCMEM_CLOCK_DEINIT_SYMBOL "C9E4A27F1B3D4F6A8E0C5B7D9A1F3E2C"
#define ZEL_HTP_SETTING_DSP_CLOCK_SYMBOL "D3F79B1E5A2C4E8B6F0A9C3E7B5D1F4A"

extern "C" {

/// Loads a network from a context blob (begins "UPNA") with `nContexts` execution contexts. `*handle`
/// must be null; on 0 it holds the network. `reserved` is 0.
uint32_t Zel_HTP_Init(void** handle, uint32_t reserved, const void* blob, uint32_t blobSize,
                      uint32_t nContexts) VORTA_HTP_SYMBOL(ZEL_HTP_INIT_SYMBOL);
/// Runs the network on context `context` of `nContexts`; 0 means the outputs hold the result. Calls on
/// distinct contexts of one handle may run at once.
uint32_t Zel_HTP_Process_WithDsp(void* handle, HtpTensor* inputs, uint32_t nInputs, HtpTensor* outputs,
                                 uint32_t nOutputs, uint32_t context, uint32_t nContexts)
    VORTA_HTP_SYMBOL(ZEL_HTP_PROCESS_WITH_DSP_SYMBOL);
/// Releases the network and nulls `*handle`; `nContexts` is the one given to init.
uint32_t Zel_HTP_UnInit(void** handle, uint32_t nContexts) VORTA_HTP_SYMBOL(ZEL_HTP_UNINIT_SYMBOL);

/// The second family: the same arguments and results.
uint32_t Zel_HTP_Init_Alt(void** handle, uint32_t reserved, const void* blob, uint32_t blobSize,
                          uint32_t nContexts) VORTA_HTP_SYMBOL(ZEL_HTP_INIT_ALT_SYMBOL);
uint32_t Zel_HTP_Process_Alt(void* handle, HtpTensor* inputs, uint32_t nInputs, HtpTensor* outputs,
                             uint32_t nOutputs, uint32_t context, uint32_t nContexts)
    VORTA_HTP_SYMBOL(ZEL_HTP_PROCESS_ALT_SYMBOL);
uint32_t Zel_HTP_UnInit_Alt(void** handle, uint32_t nContexts) VORTA_HTP_SYMBOL(ZEL_HTP_UNINIT_ALT_SYMBOL);

/// Sets up the DSP's shared-memory clock in a signed protection domain (the API passes 65, 0, 100, 0).
/// 0 on success.
uint32_t Zel_HTP_Rpcmem_Clock_Init_WithDspSignedPd(int32_t domain, int32_t mode, int32_t level, int32_t flags)
    VORTA_HTP_SYMBOL(ZEL_HTP_RPCMEM_CLOCK_INIT_SYMBOL);
/// Releases it (the API passes 65).
uint32_t Zel_HTP_Rpcmem_Clock_Deinit_WithDsp(int32_t domain)
    VORTA_HTP_SYMBOL(ZEL_HTP_RPCMEM_CLOCK_DEINIT_SYMBOL);
/// Sets the DSP's power level, latency and sleep mode (the API passes 6, 10000, 1 to rest and its NPU
/// power level, 100, 0 to run).
uint32_t Zel_HTP_Setting_DspClock(int32_t powerLevel, int32_t latency, int32_t sleep)
    VORTA_HTP_SYMBOL(ZEL_HTP_SETTING_DSP_CLOCK_SYMBOL);

}  // extern "C"
