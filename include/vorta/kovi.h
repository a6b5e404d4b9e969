/* The image record that the camera host, the library and its modules exchange, its pixel formats, and
 * the rectangle they all use. Plain C; the layouts are those of a 64-bit (LP64) build. */
#ifndef VORTA_KOVI_H_
#define VORTA_KOVI_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* An image of up to four planes, 64 bytes. Pitches are in bytes; unused planes are NULL with pitch 0.
 * A RAW frame is one plane of 16-bit little-endian samples, right-aligned (a 10-bit sample is 0..1023),
 * its black level included. */
typedef struct __tag_Kovi_OFFSCREEN {
  uint32_t u32PixelArrayFormat; /* one of the KOVI_PAF_ codes */
  int32_t i32Width;
  int32_t i32Height;
  uint8_t* ppu8Plane[4]; /* at byte 16: the first lies 4 bytes after the height */
  int32_t pi32Pitch[4];
} KoviOFFSCREEN;

/* Pixel-array formats. The RAW codes are a family base plus the Bayer pattern p, 0 to 3 (RGGB, GRBG,
 * GBRG, BGGR): R sits at row p >> 1, column p & 1 of each 2x2 cell, so 3337 is 10-bit RGGB and 3396 is
 * 14-bit BGGR. */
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

/* A rectangle in pixels, right and bottom exclusive: {0, 0, w, h} is a whole w x h image. 16 bytes. */
typedef struct __tag_rect {
  int32_t left;
  int32_t top;
  int32_t right;
  int32_t bottom;
} __tag_rect;

#ifdef __cplusplus
}
#endif

#endif /* VORTA_KOVI_H_ */
