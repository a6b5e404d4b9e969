/* A plain C host of the library: every status that the entry points answer for a bad call, as one
 * table per road, and the single-frame correction of a flat frame. It sees only <vorta/hdr.h>. */
#define _POSIX_C_SOURCE 200809L /* setenv: the properties of this platform are environment variables */

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <vorta/hdr.h>

/* Both sizes are even in width and height, so a small burst passes the parity check at intake and
   is refused later, by Process. */
enum { W = 768, H = 576, FRAMES = 5, SMALL_W = 252, SMALL_H = 200 };

/* Counts failed checks without stopping the run, so one run reports as many as it can; main turns
   the count into the exit status. */
static int g_failures = 0;

/* The call is evaluated once, into got_, because most of these calls change the handle and a
   second evaluation would answer something else. The do/while wrapper makes the macro one
   statement, usable under an if without braces. */
#define EXPECT_STATUS(expected, call)                                                                    \
  do {                                                                                                   \
    const int64_t got_ = (call);                                                                         \
    if (got_ != (expected)) {                                                                            \
      fprintf(stderr, "%s:%d: %s answered %lld, not %lld\n", __FILE__, __LINE__, #call, (long long)got_, \
              (long long)(expected));                                                                    \
      ++g_failures;                                                                                      \
    }                                                                                                    \
  } while (0)

#define EXPECT_TRUE(condition)                                                      \
  do {                                                                              \
    if (!(condition)) {                                                             \
      fprintf(stderr, "%s:%d: %s does not hold\n", __FILE__, __LINE__, #condition); \
      ++g_failures;                                                                 \
    }                                                                               \
  } while (0)

/* One burst of flat frames, darkest first, in the host's records. */
typedef struct {
  /* The size fixes how much memory the planes and outputs have; changing it after makeShot does
     not resize them. */
  int width, height;
  uint16_t* planes[FRAMES];
  /* Describes the whole burst at once, as the base frame queries take it. Intake takes one frame
     at a time, so frameInput cuts single records out of it. */
  ZEL_HDR_INPUTINFO all;
  ZEL_HDR_RAWINFO raw[FRAMES];
  uint16_t* out_y;
  uint16_t* out_uv;
  uint16_t* gray;
  /* Slot 0 is the P010 picture and slot 2 a full-size gray. makeShot leaves the count at 1, so
     slot 2 is filled in but lies outside the count until a test raises it to 3. */
  ZEL_HDR_INPUTINFO result;
  VortaHdrCameraInfo camera;
  /* Storage that camera.fGammaTable points to: four floats per curve, with a declared length of 0. */
  float gamma[2][4];
  __tag_rect face;
  ZEL_HDR_FACEINFO faces;
} Shot;

/* Fills a Shot that passes the checks, so that a test can spoil one thing in it. The camera and
   faces records point back into *s, so the Shot must stay at its address while they are in use.
   The buffers are released by freeShot. */
static void makeShot(Shot* s, int width, int height) {
  static const float kEv[FRAMES] = {-4, -2, 0, 0, 0};
  /* Fields not set below must read as zero or NULL, among them the unused image slots, plane
     pointers and pitches. */
  memset(s, 0, sizeof *s);
  s->width = width;
  s->height = height;
  s->all.i32CameraState = ZEL_VORTA_HDR_CAMERA_STATE_AUTOMODE;
  s->all.i32ImgNum = FRAMES;
  for (int i = 0; i < FRAMES; ++i) {
    const size_t n = (size_t)width * height;
    s->planes[i] = malloc(n * sizeof(uint16_t));
    /* Levels follow the exposure above a black of 64: 480 at EV 0, 480 / 4 = 120 at EV -2 and 120
       / 4 = 30 at EV -4. The stored samples are therefore 544, 184 and 94. */
    for (size_t k = 0; k < n; ++k)
      s->planes[i][k] = (uint16_t)(64 + (kEv[i] < -3 ? 30 : kEv[i] < -1 ? 120 : 480));
    KoviOFFSCREEN* image = &s->all.InputImages[i];
    image->u32PixelArrayFormat = KOVI_PAF_RAW10;
    image->i32Width = width;
    image->i32Height = height;
    image->ppu8Plane[0] = (uint8_t*)s->planes[i];
    /* Pitches are in bytes with two bytes to a sample and no padding: 1536 for a width of 768. */
    image->pi32Pitch[0] = 2 * width;
    s->all.InputImagesEV[i] = kEv[i];
    ZEL_HDR_RAWINFO* r = &s->raw[i];
    for (int k = 0; k < 4; ++k) {
      r->blackLevel[k] = 64;
      r->fChannelGains[k] = 1.0f;
      r->nLscChannelLength[k] = ZEL_VORTA_HDR_LSC_WIDTH * ZEL_VORTA_HDR_LSC_HEIGHT;
      for (int c = 0; c < ZEL_VORTA_HDR_LSC_WIDTH * ZEL_VORTA_HDR_LSC_HEIGHT; ++c)
        r->fLensShadingTable[k][c] = 1.0f;
    }
    /* The shutter alone carries the exposure difference, as the gains are equal in all frames: 20
       at EV 0, 5 at EV -2, 1.25 at EV -4. It has to agree with InputImagesEV. */
    r->shutter = 20.0f * powf(2.0f, kEv[i]);
    r->sensorGain = 2.0f;
    r->ispGain = 1.0f;
    r->adrc_gain = 1.0f;
    r->fDarkBoostGain = 1.0f;
    r->ColorTemperature = 5000.0f;
    r->bEnableLSC = 1;
  }
  s->out_y = calloc((size_t)width * height, sizeof(uint16_t));
  /* Chroma has half the rows but the full width in samples, because U and V alternate within a
     row: 768 x 288 values for a 768 x 576 picture. */
  s->out_uv = calloc((size_t)width * (height / 2), sizeof(uint16_t));
  s->gray = calloc((size_t)width * height, sizeof(uint16_t));
  s->result.i32ImgNum = 1;
  KoviOFFSCREEN* out = &s->result.InputImages[0];
  out->u32PixelArrayFormat = KOVI_PAF_P010;
  out->i32Width = width;
  out->i32Height = height;
  out->ppu8Plane[0] = (uint8_t*)s->out_y;
  out->ppu8Plane[1] = (uint8_t*)s->out_uv;
  out->pi32Pitch[0] = out->pi32Pitch[1] = 2 * width;
  KoviOFFSCREEN* gray = &s->result.InputImages[2];
  gray->u32PixelArrayFormat = KOVI_PAF_GRAY16;
  gray->i32Width = width;
  gray->i32Height = height;
  gray->ppu8Plane[0] = (uint8_t*)s->gray;
  gray->pi32Pitch[0] = 2 * width;
  s->camera.gamma_table_len = 0;
  s->camera.fGammaTable[0] = s->gamma[0];
  s->camera.fGammaTable[1] = s->gamma[1];
  s->face = (__tag_rect){100, 100, 200, 200};
  s->faces.pFaceRects = &s->face;
  s->faces.i32FaceNum = 1;
  s->faces.i32Orientation = ZEL_VORTA_HDR_FACE_ORIENT_0;
}

/* Frees the buffers but not the Shot itself. A Shot copied by assignment shares these pointers, so
   just one of the two may be passed here. */
static void freeShot(Shot* s) {
  for (int i = 0; i < FRAMES; ++i) free(s->planes[i]);
  free(s->out_y);
  free(s->out_uv);
  free(s->gray);
}

/* The record that adds frame i. */
static ZEL_HDR_INPUTINFO frameInput(const Shot* s, int i) {
  ZEL_HDR_INPUTINFO info;
  memset(&info, 0, sizeof info);
  info.i32CameraState = s->all.i32CameraState;
  info.nCurIndex = i;
  info.i32ImgNum = FRAMES;
  info.InputImages[0] = s->all.InputImages[i];
  info.InputImagesEV[0] = s->all.InputImagesEV[i];
  return info;
}

/* The input record lives on this stack frame and is gone after the call, while the samples it
   points to stay with the Shot. */
static int64_t addFrame(void* h, const Shot* s, int i) {
  const ZEL_HDR_INPUTINFO info = frameInput(s, i);
  return ZEL_Vorta_HDR_AddOneInputInfo(h, &s->raw[i], &info);
}

/* Stops at the first frame that is refused and hands its status on, so the caller's check shows
   the real answer and not a later one. */
static int64_t addBurst(void* h, const Shot* s) {
  for (int i = 0; i < FRAMES; ++i) {
    const int64_t status = addFrame(h, s, i);
    if (status != ZEL_VORTA_HDR_OK) return status;
  }
  return ZEL_VORTA_HDR_OK;
}

/* Holds constant the arguments that these tests do not vary. The result goes into the Shot's own
   buffers, so a second shot overwrites the first. */
static int64_t process(void* h, Shot* s, int32_t state, int32_t ref, __tag_rect* rect) {
  return ZEL_Vorta_HDR_Process(h, &s->faces, &s->camera, &s->result, NULL, 0, state, 0, 0, rect, NULL, NULL,
                               NULL, NULL, 0, 0, ref, 0.0f, 0.0f);
}

/* Init has to come before PreProcess, which prepares the handle for frames. A failure is counted
   but does not end the test, so the handle returned may be NULL. */
static void* openHandle(int width, int height) {
  void* h = NULL;
  EXPECT_STATUS(ZEL_VORTA_HDR_OK, ZEL_Vorta_HDR_Init(&h, 1516, width, height, NULL, 0));
  EXPECT_STATUS(ZEL_VORTA_HDR_OK, ZEL_Vorta_HDR_PreProcess(h));
  return h;
}

/* PostProcess goes first because it needs the handle that Uninit releases. Uninit clears the
   pointer given to it, which here is the local copy: the caller's variable keeps the old address
   and must be assigned again before its next use. */
static void closeHandle(void* h) {
  EXPECT_STATUS(ZEL_VORTA_HDR_OK, ZEL_Vorta_HDR_PostProcess(h));
  EXPECT_STATUS(ZEL_VORTA_HDR_OK, ZEL_Vorta_HDR_Uninit(&h));
  EXPECT_TRUE(h == NULL);
}

static void lifeCycleStatuses(void) {
  void* h = NULL;
  EXPECT_STATUS(ZEL_VORTA_HDR_ERR_INVALID_PARAM, ZEL_Vorta_HDR_Init(NULL, 1516, W, H, NULL, 0));
  /* The refusal has to leave h at NULL; otherwise the next check for a non-NULL handle would prove
     nothing. */
  EXPECT_STATUS(ZEL_VORTA_HDR_ERR_INVALID_PARAM, ZEL_Vorta_HDR_Init(&h, 1516, 0, H, NULL, 0));
  EXPECT_TRUE(h == NULL);
  /* No camera mode: no work buffer, a handle all the same, which Uninit releases. */
  EXPECT_STATUS(ZEL_VORTA_HDR_ERR_BAD_STATE, ZEL_Vorta_HDR_Init(&h, 0, W, H, NULL, 0));
  EXPECT_TRUE(h != NULL);
  EXPECT_STATUS(ZEL_VORTA_HDR_ERR_BAD_STATE, ZEL_Vorta_HDR_PreProcess(h));
  EXPECT_STATUS(ZEL_VORTA_HDR_OK, ZEL_Vorta_HDR_Uninit(&h));
  /* The Uninit before this one has set h to NULL, so a repeated release arrives as a pointer to
     NULL and is refused. */
  EXPECT_STATUS(ZEL_VORTA_HDR_ERR_INVALID_PARAM, ZEL_Vorta_HDR_Uninit(&h));
  EXPECT_STATUS(ZEL_VORTA_HDR_ERR_INVALID_PARAM, ZEL_Vorta_HDR_Uninit(NULL));
  EXPECT_STATUS(ZEL_VORTA_HDR_ERR_INVALID_PARAM, ZEL_Vorta_HDR_PreProcess(NULL));
  EXPECT_STATUS(ZEL_VORTA_HDR_ERR_INVALID_PARAM, ZEL_Vorta_HDR_PostProcess(NULL));

  h = openHandle(W, H);
  const VortaHdrFaceEVParam faceEv = {1, 0.5f};
  EXPECT_STATUS(ZEL_VORTA_HDR_ERR_INVALID_PARAM,
                ZEL_Vorta_HDR_SetParam(NULL, ZEL_VORTA_HDR_PARAM_FACE_EV, &faceEv));
  EXPECT_STATUS(ZEL_VORTA_HDR_ERR_INVALID_PARAM,
                ZEL_Vorta_HDR_SetParam(h, ZEL_VORTA_HDR_PARAM_FACE_EV, NULL));
  EXPECT_STATUS(ZEL_VORTA_HDR_OK, ZEL_Vorta_HDR_SetParam(h, 5, &faceEv));
  EXPECT_STATUS(ZEL_VORTA_HDR_OK, ZEL_Vorta_HDR_SetParam(h, ZEL_VORTA_HDR_PARAM_FACE_EV, &faceEv));
  EXPECT_STATUS(ZEL_VORTA_HDR_ERR_INVALID_PARAM, ZEL_Vorta_HDR_SetTMCStatus(NULL, 1, 1, 0.5f));
  EXPECT_STATUS(ZEL_VORTA_HDR_OK, ZEL_Vorta_HDR_SetTMCStatus(h, 0, 0, 0.0f));
  /* Ends the engine but not the handle, which is still valid memory for the refusals below and for
     the Uninit at the end. */
  EXPECT_STATUS(ZEL_VORTA_HDR_OK, ZEL_Vorta_HDR_PostProcess(h));
  /* Without its engine the handle refuses the calls that need one. */
  EXPECT_STATUS(ZEL_VORTA_HDR_ERR_NOTHING_TO_DO, ZEL_Vorta_HDR_PostProcess(h));
  EXPECT_STATUS(ZEL_VORTA_HDR_ERR_BAD_STATE, ZEL_Vorta_HDR_SetTMCStatus(h, 0, 0, 0.0f));
  Shot s;
  makeShot(&s, W, H);
  EXPECT_STATUS(ZEL_VORTA_HDR_ERR_BAD_STATE, addFrame(h, &s, 0));
  __tag_rect rect = {0, 0, 0, 0};
  EXPECT_STATUS(ZEL_VORTA_HDR_ERR_BAD_STATE, process(h, &s, ZEL_VORTA_HDR_CAMERA_STATE_AUTOMODE, -1, &rect));
  EXPECT_STATUS(ZEL_VORTA_HDR_OK, ZEL_Vorta_HDR_Uninit(&h));
  freeShot(&s);
}

/* Damages one property of a good first frame. frame is a separate record, while raw points into
   the Shot's own array, so the edit stays in that Shot. */
typedef void (*Spoil)(Shot* s, ZEL_HDR_INPUTINFO* frame, ZEL_HDR_RAWINFO* raw);

static void tooManyFrames(Shot* s, ZEL_HDR_INPUTINFO* f, ZEL_HDR_RAWINFO* r) {
  (void)s, (void)r, f->i32ImgNum = 21;
}
/* With five frames the indices run from 0 to 4, so 5 is the first one outside. */
static void indexPastBurst(Shot* s, ZEL_HDR_INPUTINFO* f, ZEL_HDR_RAWINFO* r) {
  (void)s, (void)r, f->nCurIndex = 5;
}
static void noCameraState(Shot* s, ZEL_HDR_INPUTINFO* f, ZEL_HDR_RAWINFO* r) {
  (void)s, (void)r, f->i32CameraState = 0;
}
static void notRaw(Shot* s, ZEL_HDR_INPUTINFO* f, ZEL_HDR_RAWINFO* r) {
  (void)s, (void)r, f->InputImages[0].u32PixelArrayFormat = KOVI_PAF_NV12;
}
/* 1600 bytes a row instead of 1536. The plane has no such padding, so code that believed this
   pitch would read past its end. */
static void padded(Shot* s, ZEL_HDR_INPUTINFO* f, ZEL_HDR_RAWINFO* r) {
  (void)s, (void)r, f->InputImages[0].pi32Pitch[0] = 2 * W + 64;
}
/* The pitch shrinks with the width, to 2 * 767 = 1534, so the row stays unpadded and oddness is
   not hidden behind a pitch error. */
static void oddWidth(Shot* s, ZEL_HDR_INPUTINFO* f, ZEL_HDR_RAWINFO* r) {
  (void)s, (void)r, f->InputImages[0].i32Width = W - 1, f->InputImages[0].pi32Pitch[0] = 2 * (W - 1);
}
/* 574 rows are still even and lie inside the allocated plane; what is wrong is the mismatch with
   the 576 rows given to Init. */
static void otherSize(Shot* s, ZEL_HDR_INPUTINFO* f, ZEL_HDR_RAWINFO* r) {
  (void)s, (void)r, f->InputImages[0].i32Height = H - 2;
}
/* Clears the pointer in the record alone; the Shot keeps its own, so freeShot still releases the
   plane. */
static void noPixels(Shot* s, ZEL_HDR_INPUTINFO* f, ZEL_HDR_RAWINFO* r) {
  (void)s, (void)r, f->InputImages[0].ppu8Plane[0] = NULL;
}
/* A NaN makes every ordered comparison false, so a test such as gain <= 0 would let it through. */
static void nanGain(Shot* s, ZEL_HDR_INPUTINFO* f, ZEL_HDR_RAWINFO* r) {
  (void)s, (void)f, r->fChannelGains[1] = NAN;
}
static void infiniteIsp(Shot* s, ZEL_HDR_INPUTINFO* f, ZEL_HDR_RAWINFO* r) {
  (void)s, (void)f, r->ispGain = INFINITY;
}
static void noShutter(Shot* s, ZEL_HDR_INPUTINFO* f, ZEL_HDR_RAWINFO* r) {
  (void)s, (void)f, r->shutter = 0.0f;
}
static void negativeGain(Shot* s, ZEL_HDR_INPUTINFO* f, ZEL_HDR_RAWINFO* r) {
  (void)s, (void)f, r->sensorGain = -1.0f;
}
/* One bad cell in the middle of the third channel: a check of the first cell or the first channel
   alone would miss it. The grid counts because makeShot turns lens shading on. */
static void zeroShading(Shot* s, ZEL_HDR_INPUTINFO* f, ZEL_HDR_RAWINFO* r) {
  (void)s, (void)f, r->fLensShadingTable[2][40] = 0.0f;
}
static void hugeShading(Shot* s, ZEL_HDR_INPUTINFO* f, ZEL_HDR_RAWINFO* r) {
  (void)s, (void)f, r->fLensShadingTable[3][0] = 40.0f;
}

/* One handle goes through all the refusals, then has to accept a good frame, which shows that a
   refused record does not spoil the handle. */
static void intakeStatuses(void) {
  static const struct {
    const char* what;
    Spoil spoil;
  } kCases[] = {
      {"21 frames", tooManyFrames},
      {"an index past the burst", indexPastBurst},
      {"no camera state", noCameraState},
      {"an NV12 frame", notRaw},
      {"a padded pitch", padded},
      {"an odd width", oddWidth},
      {"a frame of another size", otherSize},
      {"no pixels", noPixels},
      {"a NaN white balance", nanGain},
      {"an infinite ISP gain", infiniteIsp},
      {"no shutter", noShutter},
      {"a negative sensor gain", negativeGain},
      {"a zero shading gain", zeroShading},
      {"a shading gain of 40", hugeShading},
  };
  void* h = openHandle(W, H);
  Shot s;
  makeShot(&s, W, H);
  ZEL_HDR_INPUTINFO frame = frameInput(&s, 0);
  EXPECT_STATUS(ZEL_VORTA_HDR_ERR_INVALID_PARAM, ZEL_Vorta_HDR_AddOneInputInfo(NULL, &s.raw[0], &frame));
  EXPECT_STATUS(ZEL_VORTA_HDR_ERR_INVALID_PARAM, ZEL_Vorta_HDR_AddOneInputInfo(h, NULL, &frame));
  EXPECT_STATUS(ZEL_VORTA_HDR_ERR_INVALID_PARAM, ZEL_Vorta_HDR_AddOneInputInfo(h, &s.raw[0], NULL));
  for (size_t c = 0; c < sizeof kCases / sizeof kCases[0]; ++c) {
    Shot spoilt;
    /* A fresh Shot for each case, since some spoilers edit raw[0] in place and their damage would
       otherwise carry over into the next case. */
    makeShot(&spoilt, W, H);
    frame = frameInput(&spoilt, 0);
    kCases[c].spoil(&spoilt, &frame, &spoilt.raw[0]);
    const int64_t status = ZEL_Vorta_HDR_AddOneInputInfo(h, &spoilt.raw[0], &frame);
    /* Written out instead of using EXPECT_STATUS so that the message names the case. The 2 in the
       text is a literal and does not follow the constant. */
    if (status != ZEL_VORTA_HDR_ERR_INVALID_PARAM) {
      fprintf(stderr, "AddOneInputInfo with %s answered %lld, not 2\n", kCases[c].what, (long long)status);
      ++g_failures;
    }
    freeShot(&spoilt);
  }
  /* A burst without lens shading is taken with the shading grid unread. */
  s.raw[0].bEnableLSC = 0;
  s.raw[0].fLensShadingTable[0][5] = -1.0f;
  EXPECT_STATUS(ZEL_VORTA_HDR_OK, addFrame(h, &s, 0));
  closeHandle(h);
  freeShot(&s);
}

/* Like Spoil, but for the arguments of Process. The reference index starts at -1, which Process
   accepts. */
typedef void (*SpoilShot)(Shot* s, int32_t* ref);

/* The tables behind the pointers hold four floats each, so the length must be refused before that
   many points are read. */
static void gammaTooLong(Shot* s, int32_t* ref) { (void)ref, s->camera.gamma_table_len = 1025; }
static void refPastBurst(Shot* s, int32_t* ref) { (void)s, *ref = FRAMES; }
static void noChroma(Shot* s, int32_t* ref) { (void)ref, s->result.InputImages[0].ppu8Plane[1] = NULL; }
static void smallOutput(Shot* s, int32_t* ref) { (void)ref, s->result.InputImages[0].i32Width = W / 2; }
/* The count is raised to 3 to bring slot 2 into it; its wrong height would otherwise lie outside
   the declared images. */
static void smallFullGray(Shot* s, int32_t* ref) {
  (void)ref, s->result.i32ImgNum = 3, s->result.InputImages[2].i32Height = H / 2;
}

static void processStatuses(void) {
  static const struct {
    const char* what;
    SpoilShot spoil;
  } kCases[] = {
      {"a gamma curve of 1025 points", gammaTooLong},
      {"a reference past the burst", refPastBurst},
      {"an output without chroma", noChroma},
      {"an output of half the width", smallOutput},
      {"a full-size gray of half the height", smallFullGray},
  };
  void* h = openHandle(W, H);
  Shot s;
  makeShot(&s, W, H);
  /* -1 marks a rectangle that has not been written; a successful shot has to replace it. */
  __tag_rect rect = {-1, -1, -1, -1};
  const int32_t state = ZEL_VORTA_HDR_CAMERA_STATE_AUTOMODE;
  EXPECT_STATUS(ZEL_VORTA_HDR_ERR_INVALID_PARAM,
                ZEL_Vorta_HDR_Process(h, NULL, NULL, &s.result, NULL, 0, state, 0, 0, &rect, NULL, NULL, NULL,
                                      NULL, 0, 0, -1, 0.0f, 0.0f));
  EXPECT_STATUS(ZEL_VORTA_HDR_ERR_INVALID_PARAM, process(h, &s, state, -1, NULL));
  /* Frames 0 to 2 announce a burst of three and are accepted at intake; the shortage shows up when
     Process is called. */
  for (int i = 0; i < 3; ++i) {
    ZEL_HDR_INPUTINFO three = frameInput(&s, i);
    three.i32ImgNum = 3;
    EXPECT_STATUS(ZEL_VORTA_HDR_OK, ZEL_Vorta_HDR_AddOneInputInfo(h, &s.raw[i], &three));
  }
  EXPECT_STATUS(ZEL_VORTA_HDR_ERR_TOO_FEW_FRAMES, process(h, &s, state, -1, &rect));
  /* Slots 0, 1, 2 and 4 are now filled under a count of five. Four frames get past the shortage
     check, so the next answer comes from the gap at slot 3 and has a different status. */
  EXPECT_STATUS(ZEL_VORTA_HDR_OK, addFrame(h, &s, 4));
  EXPECT_STATUS(ZEL_VORTA_HDR_ERR_INVALID_PARAM, process(h, &s, state, -1, &rect)); /* slot 3 never added */
  EXPECT_STATUS(ZEL_VORTA_HDR_ERR_INVALID_PARAM, process(h, &s, 4, -1, &rect));
  /* Adds all five frames again, which fills slot 3 and gives the spoilt cases below a burst that
     is complete. */
  EXPECT_STATUS(ZEL_VORTA_HDR_OK, addBurst(h, &s));
  for (size_t c = 0; c < sizeof kCases / sizeof kCases[0]; ++c) {
    /* A shallow copy: the spoilers may change fields of spoilt, but its planes, outputs, face and
       gamma storage are those of s. It must therefore not be passed to freeShot. */
    Shot spoilt = s;
    int32_t ref = -1;
    kCases[c].spoil(&spoilt, &ref);
    const int64_t status = process(h, &spoilt, state, ref, &rect);
    if (status != ZEL_VORTA_HDR_ERR_INVALID_PARAM) {
      fprintf(stderr, "Process with %s answered %lld, not 2\n", kCases[c].what, (long long)status);
      ++g_failures;
    }
  }
  /* Refusals write nothing: the rectangle is as it was, and the burst is still there for the shot. */
  EXPECT_TRUE(rect.left == -1 && rect.bottom == -1);
  EXPECT_STATUS(ZEL_VORTA_HDR_OK, process(h, &s, state, -1, &rect));
  EXPECT_TRUE(rect.right > 0 && rect.bottom > 0);
  /* Without hard copy the shot wrote into the host's frames: they are used up until they are added again. */
  EXPECT_STATUS(ZEL_VORTA_HDR_ERR_INVALID_PARAM, process(h, &s, state, -1, &rect));
  /* The samples are not rewritten first, so the second shot runs on planes that the first has
     changed. That is enough here because the status is checked and not the picture. */
  EXPECT_STATUS(ZEL_VORTA_HDR_OK, addBurst(h, &s));
  EXPECT_STATUS(ZEL_VORTA_HDR_OK, process(h, &s, state, -1, &rect));
  closeHandle(h);
  freeShot(&s);

  /* Frames below the smallest size that the fusion takes. */
  h = openHandle(SMALL_W, SMALL_H);
  makeShot(&s, SMALL_W, SMALL_H);
  EXPECT_STATUS(ZEL_VORTA_HDR_OK, addBurst(h, &s));
  EXPECT_STATUS(ZEL_VORTA_HDR_ERR_INVALID_PARAM, process(h, &s, state, -1, &rect));
  closeHandle(h);
  freeShot(&s);
}

/* These queries take no handle, just the records of the burst, so nothing is opened here. */
static void queryStatuses(void) {
  Shot s;
  makeShot(&s, W, H);
  /* -7 is no frame index and no plausible answer, so a value left untouched can be told from one
     that was written. */
  int32_t ref = -7;
  int32_t deleted = -7;
  EXPECT_STATUS(ZEL_VORTA_HDR_ERR_INVALID_PARAM,
                ZEL_Vorta_HDR_GetBaseFrameIndexV3(NULL, s.raw, &s.faces, 0, 0, &ref, 0, 1516, 3, NULL, NULL));
  EXPECT_STATUS(
      ZEL_VORTA_HDR_ERR_INVALID_PARAM,
      ZEL_Vorta_HDR_GetBaseFrameIndexV3(&s.all, s.raw, &s.faces, 0, 0, NULL, 0, 1516, 3, NULL, NULL));
  s.all.i32ImgNum = 0;
  EXPECT_STATUS(ZEL_VORTA_HDR_ERR_NOTHING_TO_DO,
                ZEL_Vorta_HDR_GetBaseFrameIndex(&s.all, s.raw, &s.faces, 0, 0, &ref, 0, 1516, 3, NULL, NULL));
  EXPECT_TRUE(ref == -7);
  s.all.i32ImgNum = 21;
  EXPECT_STATUS(ZEL_VORTA_HDR_ERR_INVALID_PARAM,
                ZEL_Vorta_HDR_GetBaseFrameIndex(&s.all, s.raw, &s.faces, 0, 0, &ref, 0, 1516, 3, NULL, NULL));
  s.all.i32ImgNum = FRAMES;
  /* One frame of another format among RAW10 ones is enough for a refusal. The format is put back
     below, so that the last call sees a good burst. */
  s.all.InputImages[3].u32PixelArrayFormat = KOVI_PAF_RAW12;
  EXPECT_STATUS(ZEL_VORTA_HDR_ERR_INVALID_PARAM,
                ZEL_Vorta_HDR_GetBaseFrameIndex(&s.all, s.raw, &s.faces, 0, 0, &ref, 0, 1516, 3, NULL, NULL));
  s.all.InputImages[3].u32PixelArrayFormat = KOVI_PAF_RAW10;
  EXPECT_STATUS(ZEL_VORTA_HDR_OK, ZEL_Vorta_HDR_GetBaseFrameIndex(&s.all, s.raw, &s.faces, 0, 0, &ref, 0,
                                                                  1516, 3, &deleted, NULL));
  EXPECT_TRUE(ref >= 0 && ref < FRAMES && deleted == 0);
  freeShot(&s);
}

/* A flat frame at half of white develops to 678, the output curve's middle, with neutral chroma: 544 at
 * 10 bits with black 64, and the same level at every depth (a 16-bit frame is reduced to 14 bits; its
 * black of 1024 is on the 14-bit scale, one of 900 on its own). */
static void flatFrameCorrection(void) {
  static const struct {
    uint32_t format;
    /* Half of white above black: (544 - 64) / (1023 - 64) = 480 / 959, about 0.5. At 12 bits it is
       544 * 4 = 2176, at 14 bits 544 * 16 = 8704, and 34816 / 4 gives the same 8704. */
    uint16_t level;
    /* For 900 on the 16-bit scale, (33216 - 900) / (65535 - 900) is about 0.5. Taken on the 14-bit
       scale it would be (8304 - 900) / (16383 - 900), about 0.48, and the picture would miss 678. */
    int32_t black; /* 0: the format's default */
    int tolerance;
  } kCases[] = {
      {KOVI_PAF_RAW10, 544, 0, 0},      {KOVI_PAF_RAW12 + 1, 2176, 256, 1},
      {KOVI_PAF_RAW14 + 2, 8704, 0, 1}, {KOVI_PAF_RAW16 + 3, 34816, 1024, 1},
      {KOVI_PAF_RAW16, 33216, 900, 1},
  };
  void* h = openHandle(W, H);
  Shot s;
  makeShot(&s, W, H);
  /* The record points at planes[2], so refilling that plane below changes the input without
     building a new record. */
  ZEL_HDR_INPUTINFO input = frameInput(&s, 2);
  EXPECT_STATUS(ZEL_VORTA_HDR_ERR_INVALID_PARAM,
                ZEL_Vorta_HDR_CorrectImage(h, NULL, &s.camera, &input, &s.result));
  EXPECT_STATUS(ZEL_VORTA_HDR_ERR_INVALID_PARAM,
                ZEL_Vorta_HDR_CorrectImage(h, &s.raw[2], &s.camera, &input, NULL));
  /* A NULL handle is a bad state to this call, whereas PreProcess, PostProcess, Uninit and
     AddOneInputInfo answer it as an invalid parameter. */
  EXPECT_STATUS(ZEL_VORTA_HDR_ERR_BAD_STATE,
                ZEL_Vorta_HDR_CorrectImage(NULL, &s.raw[2], &s.camera, &input, &s.result));
  /* The ISP gain is applied as a digital gain: one that would black out or overflow the picture is
   * refused before anything is written into the host's frame. */
  static const float kBadIspGains[] = {0.0f, 1e-30f, -1.0f, 1025.0f, 1e30f, NAN};
  for (size_t g = 0; g < sizeof kBadIspGains / sizeof kBadIspGains[0]; ++g) {
    /* Refilled for every gain, so samples changed under one gain are not blamed on the next. */
    for (size_t k = 0; k < (size_t)W * H; ++k) s.planes[2][k] = 544;
    /* A copy, so the bad gain does not stay in the Shot for the format cases that follow. */
    ZEL_HDR_RAWINFO raw = s.raw[2];
    raw.ispGain = kBadIspGains[g];
    input.InputImages[0].u32PixelArrayFormat = KOVI_PAF_RAW10;
    EXPECT_STATUS(ZEL_VORTA_HDR_ERR_INVALID_PARAM,
                  ZEL_Vorta_HDR_CorrectImage(h, &raw, &s.camera, &input, &s.result));
    size_t changed = 0;
    for (size_t k = 0; k < (size_t)W * H; ++k) changed += s.planes[2][k] != 544;
    if (changed) {
      fprintf(stderr, "ISP gain %g refused, yet %zu samples of the host's frame changed\n",
              (double)kBadIspGains[g], changed);
      ++g_failures;
    }
  }
  for (size_t c = 0; c < sizeof kCases / sizeof kCases[0]; ++c) {
    /* The call before may have worked in place on this plane, so the level is written anew for
       each format. */
    for (size_t k = 0; k < (size_t)W * H; ++k) s.planes[2][k] = kCases[c].level;
    ZEL_HDR_RAWINFO raw = s.raw[2];
    raw.bEnableLSC = 0;
    for (int k = 0; k < 4; ++k) raw.blackLevel[k] = kCases[c].black;
    input.InputImages[0].u32PixelArrayFormat = kCases[c].format;
    /* Lens shading and digital gain work in place on a frame of 10 to 14 bits; a 16-bit frame is reduced
     * to 14 bits in the library's memory and left as it was given, so a second call gives the same. */
    const int sixteen = kCases[c].format >= KOVI_PAF_RAW16 && kCases[c].format <= KOVI_PAF_RAW16 + 3;
    for (int call = 0; call < (sixteen ? 2 : 1); ++call) {
      EXPECT_STATUS(ZEL_VORTA_HDR_OK, ZEL_Vorta_HDR_CorrectImage(h, &raw, &s.camera, &input, &s.result));
      int off = 0;
      /* A border of 8 pixels is left out of the comparison. In chroma that is 4 rows, and 8
         samples across, which make 4 pairs of U and V. */
      for (int y = 8; y < H - 8; ++y) {
        /* The samples are promoted to int before the subtraction, so a value below 678 gives a
           negative difference and does not wrap. Codes are compared unshifted: 678 is stored as
           678. */
        for (int x = 8; x < W - 8; ++x) off += abs(s.out_y[(size_t)y * W + x] - 678) > kCases[c].tolerance;
      }
      for (int y = 4; y < H / 2 - 4; ++y) {
        for (int x = 8; x < W - 8; ++x) off += abs(s.out_uv[(size_t)y * W + x] - 512) > kCases[c].tolerance;
      }
      if (off) {
        /* W / 2 = 384 is even, so that index is a U sample and the one after it the V of the same
           pair. */
        fprintf(stderr,
                "flat frame of format %u, call %d: %d samples differ from Y 678, U V 512 (centre Y %u, U %u, "
                "V %u)\n",
                kCases[c].format, call + 1, off, s.out_y[(size_t)H / 2 * W + W / 2],
                s.out_uv[(size_t)H / 4 * W + W / 2], s.out_uv[(size_t)H / 4 * W + W / 2 + 1]);
        ++g_failures;
      }
      size_t changed = 0;
      for (size_t k = 0; k < (size_t)W * H; ++k) changed += s.planes[2][k] != kCases[c].level;
      /* For 10 to 14 bits the count is ignored, because the correction is allowed to change those
         frames. */
      if (sixteen && changed) {
        fprintf(stderr, "flat frame of format %u, call %d: %zu samples of the host's frame changed\n",
                kCases[c].format, call + 1, changed);
        ++g_failures;
      }
    }
  }
  closeHandle(h);
  freeShot(&s);
}

/* Bypass mode: the calls answer at once, Process with its own status and the whole picture as valid. */
static void bypassStatuses(void) {
  /* The property has to be set before Init, whose call decides on the mode. */
  setenv("VENDOR_CAMERA_MORVANE_VORTA_HDR_BYPASS", "ACTIVE", 1);
  void* token = NULL;
  EXPECT_STATUS(ZEL_VORTA_HDR_OK, ZEL_Vorta_HDR_Init(&token, 1516, W, H, NULL, 0));
  EXPECT_TRUE(token != NULL);
  Shot s;
  makeShot(&s, W, H);
  __tag_rect rect = {0, 0, 0, 0};
  EXPECT_STATUS(ZEL_VORTA_HDR_OK, ZEL_Vorta_HDR_PreProcess(token));
  /* One frame of five is added, yet Process below answers with the bypass status and not with a
     shortage. */
  EXPECT_STATUS(ZEL_VORTA_HDR_OK, addFrame(token, &s, 0));
  EXPECT_STATUS(ZEL_VORTA_HDR_BYPASS, process(token, &s, ZEL_VORTA_HDR_CAMERA_STATE_AUTOMODE, -1, &rect));
  EXPECT_TRUE(rect.left == 0 && rect.top == 0 && rect.right == W && rect.bottom == H);
  EXPECT_STATUS(ZEL_VORTA_HDR_ERR_INVALID_PARAM,
                process(token, &s, ZEL_VORTA_HDR_CAMERA_STATE_AUTOMODE, -1, NULL));
  int32_t ref = 3;
  EXPECT_STATUS(ZEL_VORTA_HDR_OK,
                ZEL_Vorta_HDR_GetBaseFrameIndex(&s.all, s.raw, &s.faces, 0, 0, &ref, 0, 1516, 3, NULL, NULL));
  /* The call succeeds but replaces the 3 with -1, so in this mode a host has to check the index as
     well as the status. */
  EXPECT_TRUE(ref == -1);
  ZEL_HDR_INPUTINFO input = frameInput(&s, 2);
  EXPECT_STATUS(ZEL_VORTA_HDR_ERR_INVALID_PARAM,
                ZEL_Vorta_HDR_CorrectImage(token, &s.raw[2], &s.camera, &input, NULL));
  EXPECT_STATUS(ZEL_VORTA_HDR_OK, ZEL_Vorta_HDR_CorrectImage(token, &s.raw[2], &s.camera, &input, &s.result));
  /* The raw sample is passed on as luma without correction, 544 and not the 678 of a developed
     frame, with neutral chroma of 512. */
  EXPECT_TRUE(s.out_y[(size_t)5 * W + 7] == s.planes[2][(size_t)5 * W + 7] &&
              s.out_uv[(size_t)7 * W + 3] == 512);

  /* Once an Init has ended bypass mode, the token is refused, never read. */
  unsetenv("VENDOR_CAMERA_MORVANE_VORTA_HDR_BYPASS");
  void* h = openHandle(W, H);
  EXPECT_STATUS(ZEL_VORTA_HDR_ERR_INVALID_PARAM, ZEL_Vorta_HDR_PreProcess(token));
  EXPECT_STATUS(ZEL_VORTA_HDR_ERR_INVALID_PARAM, addFrame(token, &s, 0));
  EXPECT_STATUS(ZEL_VORTA_HDR_ERR_INVALID_PARAM,
                process(token, &s, ZEL_VORTA_HDR_CAMERA_STATE_AUTOMODE, -1, &rect));
  EXPECT_STATUS(ZEL_VORTA_HDR_ERR_INVALID_PARAM,
                ZEL_Vorta_HDR_CorrectImage(token, &s.raw[2], &s.camera, &input, &s.result));
  EXPECT_STATUS(ZEL_VORTA_HDR_ERR_INVALID_PARAM, ZEL_Vorta_HDR_PostProcess(token));
  EXPECT_STATUS(ZEL_VORTA_HDR_ERR_INVALID_PARAM, ZEL_Vorta_HDR_Uninit(&token));
  closeHandle(h);
  freeShot(&s);
}

/* Real sensor sizes pass intake, 4080 x 3072 with its 3064 rows among them. */
static void sensorSizes(void) {
  static const int kSizes[][2] = {{4000, 3000}, {4080, 3072}, {4056, 3040}, {3264, 2448}, {2592, 1944}};
  for (size_t c = 0; c < sizeof kSizes / sizeof kSizes[0]; ++c) {
    const int w = kSizes[c][0], h = kSizes[c][1];
    void* handle = openHandle(w, h);
    uint16_t* plane = calloc((size_t)w * h, sizeof(uint16_t));
    Shot s;
    /* A 2 x 2 Shot supplies the exposure and shading records cheaply. Its plane is far too small,
       so size, pitch and pointer in the frame are all replaced below. */
    makeShot(&s, 2, 2);
    ZEL_HDR_INPUTINFO frame = frameInput(&s, 0);
    frame.InputImages[0].i32Width = w;
    frame.InputImages[0].i32Height = h;
    frame.InputImages[0].pi32Pitch[0] = 2 * w;
    frame.InputImages[0].ppu8Plane[0] = (uint8_t*)plane;
    const int64_t status = ZEL_Vorta_HDR_AddOneInputInfo(handle, &s.raw[0], &frame);
    if (status != ZEL_VORTA_HDR_OK) {
      fprintf(stderr, "a frame of %d x %d answered %lld\n", w, h, (long long)status);
      ++g_failures;
    }
    /* The handle was given the address of plane, so it is closed before that memory is freed. */
    closeHandle(handle);
    freeShot(&s);
    free(plane);
  }
}

/* A host that sets no LOG_TAG sees nothing on its standard error from a good shot: the library's
 * information lines stay below the default priority. Runs first, before any handle exists. */
static void quietGoodShot(void) {
  unsetenv("LOG_TAG");
  /* A writable array and not a pointer to a literal, because mkstemp puts the chosen name into it. */
  char path[] = "/tmp/vorta_c_client_stderr_XXXXXX";
  const int file = mkstemp(path);
  EXPECT_TRUE(file >= 0);
  if (file < 0) return;
  fflush(stderr);
  const int saved = dup(STDERR_FILENO);
  dup2(file, STDERR_FILENO);
  /* openHandle is not used here: until stderr is restored its failure messages would land in the
     file and count as library output. For the same reason the statuses are kept and checked
     afterwards. */
  void* h = NULL;
  int64_t init = ZEL_Vorta_HDR_Init(&h, 1516, W, H, NULL, 0);
  if (init == ZEL_VORTA_HDR_OK) init = ZEL_Vorta_HDR_PreProcess(h);
  Shot s;
  makeShot(&s, W, H);
  __tag_rect rect = {0, 0, 0, 0};
  const int64_t added = addBurst(h, &s);
  const int64_t shot = process(h, &s, ZEL_VORTA_HDR_CAMERA_STATE_AUTOMODE, -1, &rect);
  const int64_t post = ZEL_Vorta_HDR_PostProcess(h);
  const int64_t uninit = ZEL_Vorta_HDR_Uninit(&h);
  /* Flushed before the descriptor is switched back, so text still buffered goes to the file and is
     measured. */
  fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  EXPECT_STATUS(ZEL_VORTA_HDR_OK, init);
  EXPECT_STATUS(ZEL_VORTA_HDR_OK, added);
  EXPECT_STATUS(ZEL_VORTA_HDR_OK, shot);
  EXPECT_STATUS(ZEL_VORTA_HDR_OK, post);
  EXPECT_STATUS(ZEL_VORTA_HDR_OK, uninit);
  /* The offset of the end is the file's size, and 0 means that nothing was written. */
  const off_t written = lseek(file, 0, SEEK_END);
  if (written != 0) {
    char text[512] = {0};
    lseek(file, 0, SEEK_SET);
    /* Reading one byte less than the zeroed array holds leaves a terminator for the %s below. */
    const ssize_t n = read(file, text, sizeof text - 1);
    fprintf(stderr, "a good shot without LOG_TAG wrote %lld bytes to stderr, starting:\n%s\n",
            (long long)written, n > 0 ? text : "");
    ++g_failures;
  }
  close(file);
  unlink(path);
  freeShot(&s);
}

int main(void) {
  const ModuleVersion* version = ZEL_Vorta_HDR_GetVersion();
  /* The NULL test comes first, so Version is not read through a NULL pointer. Two calls have to
     give the same address. */
  EXPECT_TRUE(version != NULL && version->Version != NULL && version == ZEL_Vorta_HDR_GetVersion());
  quietGoodShot();
  lifeCycleStatuses();
  intakeStatuses();
  processStatuses();
  queryStatuses();
  flatFrameCorrection();
  sensorSizes();
  bypassStatuses();
  if (g_failures) fprintf(stderr, "%d failures\n", g_failures);
  /* The count itself would not do as an exit status: a process reports its low 8 bits, so 256
     failures would look like success. */
  return g_failures ? 1 : 0;
}
