/* Vorta HDR: multi-frame HDR of a bracketed RAW burst. The library's exported interface.
 *
 * A camera HAL opens one handle per camera and drives it in this order:
 *
 *   ZEL_Vorta_HDR_Init              once per camera opening: work buffer, properties, the engine
 *   ZEL_Vorta_HDR_PreProcess        once, before the first shot: shared buffers and AI models
 *   per shot:
 *     ZEL_Vorta_HDR_SetParam / ZEL_Vorta_HDR_SetTMCStatus   optional; the values persist
 *     ZEL_Vorta_HDR_GetBaseFrameIndex                        optional; needs no handle
 *     ZEL_Vorta_HDR_AddOneInputInfo                          once per frame, index 0 to n - 1
 *     ZEL_Vorta_HDR_Process                                  one HDR picture
 *   ZEL_Vorta_HDR_PostProcess       releases the engine
 *   ZEL_Vorta_HDR_Uninit            releases the handle
 *
 * ZEL_Vorta_HDR_CorrectImage develops one RAW frame without the burst road and ZEL_Vorta_HDR_GetVersion
 * may be called at any time. Every call runs on the caller's thread; two calls must not overlap on one
 * handle. Every function but GetVersion returns a status: 0 on success, a ZEL_VORTA_HDR_ code below, or
 * the code of a failing engine stage, passed on unchanged.
 *
 * All records are plain C with natural alignment; the byte offsets given are those of a 64-bit (LP64)
 * build and are part of the interface. */
#ifndef VORTA_HDR_H_
#define VORTA_HDR_H_

#include <stdint.h>

#include "vorta/kovi.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__) || defined(__clang__)
#define ZEL_VORTA_HDR_API __attribute__((visibility("default")))
#else
#define ZEL_VORTA_HDR_API
#endif

/* ---- Statuses ----------------------------------------------------------------------------------- */

enum {
  ZEL_VORTA_HDR_OK = 0,
  ZEL_VORTA_HDR_ERR_NOTHING_TO_DO = 1,      /* PostProcess without an engine; a query without frames */
  ZEL_VORTA_HDR_ERR_INVALID_PARAM = 2,      /* a NULL pointer or a value out of range; see the log */
  ZEL_VORTA_HDR_ERR_NO_MEMORY = 4,          /* handle, work buffer, memory manager or frame copy */
  ZEL_VORTA_HDR_ERR_BAD_STATE = 5,          /* the handle lacks what the call needs (calling order) */
  ZEL_VORTA_HDR_ERR_CANCELLED = 6,          /* the progress callback returned 6 */
  ZEL_VORTA_HDR_ERR_REFERENCE_DROPPED = 21, /* input mode 4: the host's reference was not selected */
  ZEL_VORTA_HDR_ERR_TASK_REFUSED = 8193,    /* Uninit could not queue the DSP release */
  ZEL_VORTA_HDR_BYPASS = 10001,             /* Process in bypass mode: nothing was written */
  ZEL_VORTA_HDR_ERR_TOO_FEW_FRAMES = 10005  /* fewer than 4 frames (3 in input mode 9) */
};

/* ---- Limits and values -------------------------------------------------------------------------- */

enum {
  ZEL_VORTA_HDR_MAX_FRAMES = 20,      /* slots of an input-info record */
  ZEL_VORTA_HDR_LSC_WIDTH = 17,       /* lens-shading grid the library reads: 17 columns ... */
  ZEL_VORTA_HDR_LSC_HEIGHT = 13,      /* ... by 13 rows, row-major, nodes on the image's edges */
  ZEL_VORTA_HDR_LSC_CAPACITY = 1024,  /* floats per channel grid */
  ZEL_VORTA_HDR_GAMMA_CAPACITY = 1024 /* points of a gamma or face curve */
};

/* Camera states (i32CameraState). */
enum {
  ZEL_VORTA_HDR_CAMERA_STATE_TRIPOD = 1,
  ZEL_VORTA_HDR_CAMERA_STATE_HANDHELD = 2,
  ZEL_VORTA_HDR_CAMERA_STATE_AUTOMODE = 3
};

/* Face orientations (ZEL_HDR_FACEINFO): the face turned by 0, 90, 180 or 270 degrees in the frame. */
enum {
  ZEL_VORTA_HDR_FACE_ORIENT_0 = 1,
  ZEL_VORTA_HDR_FACE_ORIENT_90 = 2,
  ZEL_VORTA_HDR_FACE_ORIENT_180 = 4,
  ZEL_VORTA_HDR_FACE_ORIENT_270 = 8
};

/* ZEL_Vorta_HDR_SetParam modes. */
enum {
  ZEL_VORTA_HDR_PARAM_FACE_EV = 6 /* pParam is a VortaHdrFaceEVParam */
};

/* Marks a VortaHdrEffectParam as filled by the host. */
#define MORVANE_INTERNALLY_VORTA_HDR_MAGIC_NUMBER 0xacfa0000u

/* An effect value that the library's ISO tuning chooses. */
#define ZEL_VORTA_HDR_EFFECT_AUTO (-999)

/* ---- Version ------------------------------------------------------------------------------------ */

/* What ZEL_Vorta_HDR_GetVersion answers: static, never freed. 56 bytes. */
typedef struct _tag_ModuleVersion {
  int64_t lCodebase;
  int64_t lMajor;
  int64_t lMinor;
  int64_t lBuild;
  const char* Version;
  const char* BuildDate;
  const char* CopyRight;
} ModuleVersion;

/* ---- Frames ------------------------------------------------------------------------------------- */

/* A burst, or one frame of it, 1,456 bytes. AddOneInputInfo reads slot 0 and the three leading words;
 * GetBaseFrameIndex reads slots 0 to i32ImgNum - 1. Process and CorrectImage take it as the list of
 * output images (see ZEL_Vorta_HDR_Process). */
typedef struct _tag_ZEL_HDR_INPUTINFO {
  int32_t i32CameraState; /* 0: ZEL_VORTA_HDR_CAMERA_STATE_ */
  int32_t nCurIndex;      /* 4: this frame's index in the burst, 0 to i32ImgNum - 1 */
  int32_t i32ImgNum;      /* 8: frames in the burst, at most ZEL_VORTA_HDR_MAX_FRAMES */
  int32_t i32Reserved;    /* 12 */
  KoviOFFSCREEN InputImages[ZEL_VORTA_HDR_MAX_FRAMES]; /* 16: a RAW plane each, pitch 2 x width */
  float InputImagesEV[ZEL_VORTA_HDR_MAX_FRAMES];       /* 1296: EV of each frame; the library keeps the
                                                          whole part (-1.5 counts as -1) */
  int32_t i32InputFd[ZEL_VORTA_HDR_MAX_FRAMES];        /* 1376: dma-buf descriptor, 0 for none */
} ZEL_HDR_INPUTINFO;

/* What the sensor and ISP said about one frame, 16,576 bytes. Arrays "per position" hold one value per
 * pixel of the 2x2 Bayer cell in raster order (top left, top right, bottom left, bottom right), whatever
 * the pattern. The library recomputes each frame's EV from shutter x sensorGain x ispGain, so these must
 * match the pixels. */
typedef struct _tag_ZEL_HDR_RAWINFO {
  uint32_t u32Opaque0;          /* 0: kept with the frame, never interpreted */
  uint8_t u8Reserved[80];       /* 4: not read */
  uint32_t u32Opaque1[4];       /* 84: kept with the frame, never interpreted */
  int32_t blackLevel[4];        /* 100: per position; 0 means the format's default (10 bit 64, 12 bit 256,
                                   14 bit 1024, 16 bit none) */
  float fChannelGains[4];       /* 116: white-balance gain per position */
  float shutter;                /* 132: exposure time, in one unit for the whole burst */
  float sensorGain;             /* 136: analogue gain */
  float ispGain;                /* 140: digital gain */
  float fTotalGain;             /* 144: ignored: the library uses sensorGain x ispGain */
  int32_t luxIndex;             /* 148 */
  int32_t expIndex;             /* 152 */
  float adrc_gain;              /* 156 */
  float fDarkBoostGain;         /* 160 */
  float ColorTemperature;       /* 164: correlated colour temperature in kelvin */
  int64_t bEnableLSC;           /* 168: nonzero: lens shading on */
  int32_t nLscChannelLength[4]; /* 176: values per channel grid (221 for 17 x 13) */
  float fLensShadingTable[4][ZEL_VORTA_HDR_LSC_CAPACITY]; /* 192: one gain grid per colour in the order
                                 R, Gr (green of the red rows), Gb, B; read as 17 x 13, row-major, its
                                 first and last nodes on the image's edges. A grid whose first gain is
                                 below 0.1 counts as empty: gains of 1.0. */
} ZEL_HDR_RAWINFO;

/* Faces of the shot, 16 bytes. The library uses at most 4; a negative count means no faces. */
typedef struct _tag_ZEL_HDR_FACEINFO {
  __tag_rect* pFaceRects; /* 0: i32FaceNum rectangles in frame pixels */
  int32_t i32FaceNum;     /* 8 */
  int32_t i32Orientation; /* 12: one ZEL_VORTA_HDR_FACE_ORIENT_ code for every face */
} ZEL_HDR_FACEINFO;

/* ---- Process records ---------------------------------------------------------------------------- */

/* Colour and tone of the camera, 32 bytes. Required by Process and CorrectImage. */
typedef struct _tag_VortaHdrCameraInfo {
  const float* pCCM;           /* 0: NULL, or 9 values: a 3x3 colour matrix, row-major */
  int32_t gamma_table_len;     /* 8: gamma points, 0 to ZEL_VORTA_HDR_GAMMA_CAPACITY */
  int32_t i32Reserved;         /* 12 */
  const float* fGammaTable[2]; /* 16: x values, then y values, each gamma_table_len in 0..65535;
                                  either NULL: no gamma curve */
} VortaHdrCameraInfo;

/* The face tone curve, 4,112 bytes. Read only while the tuning mode is 1 or more. */
typedef struct _tag_VortaHdrFaceCurveInfo {
  int64_t enable_face_curve;                           /* 0: nonzero: on */
  int32_t face_curve_len;                              /* 8: points in use */
  int32_t i32Reserved;                                 /* 12 */
  uint16_t face_curve_x[ZEL_VORTA_HDR_GAMMA_CAPACITY]; /* 16 */
  uint16_t face_curve_y[ZEL_VORTA_HDR_GAMMA_CAPACITY]; /* 2064 */
} VortaHdrFaceCurveInfo;

/* The progress callback's user pointer, and what the library reports after a run, 32 bytes. Written only
 * when the engine has run; the two addresses stay valid until the handle is released. */
typedef struct _tag_VortaHdrUserData {
  int32_t i32RefIndex;    /* 0: out: the reference frame that the engine used */
  uint8_t u8Reserved[12]; /* 4 */
  void* lreserved1;       /* 16: out: address of the int32_t code of the multi-frame step that ran */
  char* szGroupFileName;  /* 24: out: address of the int32_t code of the RGB denoise model (not text) */
} VortaHdrUserData;

/* The 20 effect values, 80 bytes. ZEL_VORTA_HDR_EFFECT_AUTO leaves a value to the ISO tuning. Denoise
 * intensities (lCalmora...) are 0 to 100. */
typedef struct _tag_VortaHdrEffectValues {
  int32_t lBrightness;
  int32_t lCurveShadow;
  int32_t lCurveMid;
  int32_t lCurveHighlight;
  int32_t lCurveContrast;
  int32_t lToneContrast;
  int32_t lToneLength;
  int32_t lCalmora;
  int32_t lCalmora_highlight_ratio;
  int32_t lCalmora_shadow_ratio;
  int32_t lCalmoraFace;
  int32_t lCalmoraFace_highlight_ratio;
  int32_t lCalmoraFace_shadow_ratio;
  int32_t lCalmoraSky;
  int32_t lSharpness;
  int32_t lEVBase;
  int32_t lCalmoraLow;
  int32_t lCalmoraLowFace;
  int32_t lCalmoraLowSky;
  int32_t lCalmoraLowGhost;
} VortaHdrEffectValues;

/* The host's effect values for one shot, 92 bytes. Without the magic number (or with a NULL block) the
 * library takes its built-in values for the camera mode and ISO. */
typedef struct _tag_VortaHdrEffectParam {
  uint32_t i32MagicNumber;     /* 0: MORVANE_INTERNALLY_VORTA_HDR_MAGIC_NUMBER */
  uint8_t u8Reserved[8];       /* 4: not read */
  VortaHdrEffectValues values; /* 12 */
} VortaHdrEffectParam;

/* The effect values that a shot runs with, 88 bytes: the host's VortaHdrEffectParam values, or the
 * built-in ones for the camera mode and ISO. use_outer_param 0: the ISO tuning chooses all 20. */
typedef struct _tag_VortaHdrAlgParam {
  int64_t use_outer_param;     /* 0 */
  VortaHdrEffectValues values; /* 8 */
} VortaHdrAlgParam;

/* ZEL_Vorta_HDR_SetParam mode ZEL_VORTA_HDR_PARAM_FACE_EV: a fixed EV for faces, 16 bytes. */
typedef struct _tag_VortaHdrFaceEVParam {
  int64_t enable_face_ev; /* 0: nonzero: on */
  float ev_face_fixAE;    /* 8 */
} VortaHdrFaceEVParam;

/* Called as callback(0, 0, user) at fixed points of a run, possibly from the library's own threads:
 * 0 goes on, any other value ends the run with that value as its result (6 means cancelled). */
typedef long (*BRHDR_ProgressCallback)(long progress, long status, void* user);

/* ---- The twelve exports ------------------------------------------------------------------------- */

/* Opens a handle for frames of i32Width x i32Height (sizes whose pixel count is a multiple of 2048 and
 * whose width is not a multiple of 64 lose their last 8 rows). pRoiRect is NULL or {left, top, right,
 * bottom}; logLevel 1 logs the calls. In bypass mode *phHandle is a token that every other call accepts
 * and ignores. After a failure *phHandle may still hold a handle: release it with Uninit. */
ZEL_VORTA_HDR_API int64_t ZEL_Vorta_HDR_Init(void** phHandle, int32_t i32CameraMode, int32_t i32Width,
                                             int32_t i32Height, const int32_t* pRoiRect, int32_t logLevel);

/* The library's version. Never fails. */
ZEL_VORTA_HDR_API const ModuleVersion* ZEL_Vorta_HDR_GetVersion(void);

/* Prepares the engine's shared buffers and models. On failure the engine is released. */
ZEL_VORTA_HDR_API int64_t ZEL_Vorta_HDR_PreProcess(void* hHandle);

/* Sets a persistent parameter: mode ZEL_VORTA_HDR_PARAM_FACE_EV with a VortaHdrFaceEVParam. Other modes
 * are logged and ignored (status 0). */
ZEL_VORTA_HDR_API int64_t ZEL_Vorta_HDR_SetParam(void* hHandle, int32_t mode, const void* pParam);

/* Sets the persistent tuning mode and a fixed EV (used when enable_ev is nonzero). */
ZEL_VORTA_HDR_API int64_t ZEL_Vorta_HDR_SetTMCStatus(void* hHandle, int32_t tuning_mode, int64_t enable_ev,
                                                     float ev_fixAE);

/* Which frame of a burst the engine would take as its reference. Needs no handle: pInputInfo holds all
 * i32ImgNum frames and pRawInfoList one record per frame. sceneMode, i32CameraMode and i32CameraState
 * are only logged; *nDeleteNumber (when given) is always 0 and deleteInputList is never touched.
 * GetBaseFrameIndex answers -1 in bypass mode; GetBaseFrameIndexV3 always computes. */
ZEL_VORTA_HDR_API int64_t ZEL_Vorta_HDR_GetBaseFrameIndex(const ZEL_HDR_INPUTINFO* pInputInfo,
                                                          const ZEL_HDR_RAWINFO* pRawInfoList,
                                                          const ZEL_HDR_FACEINFO* pFaceInfo,
                                                          int32_t sceneMode, int32_t inputMode,
                                                          int32_t* i32RefIndex, int32_t cameraFocus,
                                                          int32_t i32CameraMode, int32_t i32CameraState,
                                                          int32_t* nDeleteNumber, int32_t* deleteInputList);
ZEL_VORTA_HDR_API int64_t ZEL_Vorta_HDR_GetBaseFrameIndexV3(const ZEL_HDR_INPUTINFO* pInputInfo,
                                                            const ZEL_HDR_RAWINFO* pRawInfoList,
                                                            const ZEL_HDR_FACEINFO* pFaceInfo,
                                                            int32_t sceneMode, int32_t inputMode,
                                                            int32_t* i32RefIndex, int32_t cameraFocus,
                                                            int32_t i32CameraMode, int32_t i32CameraState,
                                                            int32_t* nDeleteNumber, int32_t* deleteInputList);

/* Adds frame pInputInfo->nCurIndex: its image is InputImages[0], its EV InputImagesEV[0] and its
 * descriptor i32InputFd[0]; i32CameraState must be a ZEL_VORTA_HDR_CAMERA_STATE_. Unless the handle copies
 * frames (property vendor.morvane.vortahdr_isHardCopy = 1), the library keeps the host's plane pointer: the
 * buffer must stay valid, and may be overwritten, until Process returns. */
ZEL_VORTA_HDR_API int64_t ZEL_Vorta_HDR_AddOneInputInfo(void* hHandle, const ZEL_HDR_RAWINFO* pRawInfo,
                                                        const ZEL_HDR_INPUTINFO* pInputInfo);

/* Fuses the added frames into one picture.
 * - pResultInfo: InputImages[0] is the output, 10-bit YUV in the low bits of 16-bit samples (luma in
 *   plane 0, interleaved chroma at half height in plane 1), i32InputFd[0] its descriptor. With i32ImgNum
 *   >= 2 also a small linear gray image in InputImages[1], with exactly 3 a full-size one in
 *   InputImages[2]; a NULL plane 0 skips either.
 * - pOutImgRect (out): the valid area of the picture; the whole image after a failure of the engine.
 * - pFaceInfo, pParam, pfnProgress, pHDRPUserData and pFaceCurveInfo may be NULL; pReserved is not read.
 * - i32CameraState: a ZEL_VORTA_HDR_CAMERA_STATE_. inputMode: how to order the burst (9: the short road,
 *   which needs only 3 frames). i32EVoffset: in sixths of a stop, 0 for none. i32Rotation: the device's.
 *   i32RefIndex: a frame index, or negative to let the engine choose. fFaceLightRatio steers the exposure
 *   of faces; fEVFixAE is only logged.
 * Returns the engine's status on failure or cancel. */
ZEL_VORTA_HDR_API int64_t ZEL_Vorta_HDR_Process(
    void* hHandle, const ZEL_HDR_FACEINFO* pFaceInfo, const VortaHdrCameraInfo* pCameraInfo,
    ZEL_HDR_INPUTINFO* pResultInfo, const VortaHdrEffectParam* pParam, int32_t sceneMode,
    int32_t i32CameraState, int32_t inputMode, int32_t dataZoomMode, __tag_rect* pOutImgRect,
    BRHDR_ProgressCallback pfnProgress, VortaHdrUserData* pHDRPUserData,
    const VortaHdrFaceCurveInfo* pFaceCurveInfo, void* pReserved, int32_t i32EVoffset, int32_t i32Rotation,
    int32_t i32RefIndex, float fFaceLightRatio, float fEVFixAE);

/* Develops one RAW frame (InputImages[0] of pInputInfo, with pRawInfo) into the YUV image
 * InputImages[0] of pResultInfo: lens shading, gain, demosaic, colour. Touches no handle state. */
ZEL_VORTA_HDR_API int64_t ZEL_Vorta_HDR_CorrectImage(void* hHandle, const ZEL_HDR_RAWINFO* pRawInfo,
                                                     const VortaHdrCameraInfo* pCameraInfo,
                                                     const ZEL_HDR_INPUTINFO* pInputInfo,
                                                     ZEL_HDR_INPUTINFO* pResultInfo);

/* Releases the engine and its memory manager. Call before Uninit. */
ZEL_VORTA_HDR_API int64_t ZEL_Vorta_HDR_PostProcess(void* hHandle);

/* Releases the handle and sets *phHandle to NULL. */
ZEL_VORTA_HDR_API int64_t ZEL_Vorta_HDR_Uninit(void** phHandle);

#ifdef __cplusplus
}
#endif

#endif /* VORTA_HDR_H_ */
