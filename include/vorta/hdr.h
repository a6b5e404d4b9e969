/* Vorta HDR: multi-frame HDR of a bracketed RAW burst. The library's exported interface. */
#ifndef VORTA_HDR_H_
#define VORTA_HDR_H_

#include <stdint.h>

#include "vorta/kovi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Called as callback(0, 0, user) at fixed points of a run: 0 goes on, any other value ends the run
 * with that value as its result (6 means cancelled). */
typedef int32_t (*BRHDR_ProgressCallback)(int32_t progress, int32_t status, void* user);

#ifdef __cplusplus
}
#endif

#endif /* VORTA_HDR_H_ */
