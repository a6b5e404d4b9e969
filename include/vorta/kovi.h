/* The image record that the camera host, the library and its modules exchange, and its pixel formats. */
#ifndef VORTA_KOVI_H_
#define VORTA_KOVI_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* An image of up to four planes. Pitches are in bytes; unused planes are NULL with pitch 0. */
typedef struct __tag_Kovi_OFFSCREEN {
  uint32_t u32PixelArrayFormat; /* one of the KOVI_PAF_ codes */
  int32_t i32Width;
  int32_t i32Height;
  uint8_t* ppu8Plane[4];
  int32_t pi32Pitch[4];
} KoviOFFSCREEN;

/* Pixel-array formats. The RAW codes end in the Bayer pattern, 0 to 3 (RGGB, GRBG, GBRG, BGGR): R sits
 * at row p >> 1, column p & 1 of each 2x2 cell. */
enum {
  KOVI_PAF_BGR24 = 0x201,
  KOVI_PAF_GRAY8 = 0x701,
  KOVI_PAF_NV12 = 0x801,
  KOVI_PAF_NV21 = 0x802,
  KOVI_PAF_GRAY16 = 0xC02,
  KOVI_PAF_P010 = 0xF01,
  KOVI_PAF_MULTIFRAME_OUT = 0x604,
  KOVI_PAF_RAW10 = 3337,
  KOVI_PAF_RAW12 = 3345,
  KOVI_PAF_RAW16 = 3361,
  KOVI_PAF_RAW14 = 3393
};

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(sizeof(KoviOFFSCREEN) == 64, "KoviOFFSCREEN is part of the exported interface");
#endif

#endif /* VORTA_KOVI_H_ */
