// The conversion of the engine's run record into the multi-frame parameters, and the record prints.

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "modules/tolq/record_print.h"
#include "modules/tolq/tolq_context.h"
#include "runtime/platform/log.h"

namespace vorta {
namespace {

// Lens-shading grid size when the record has none.
constexpr int32_t kDefaultLscW = 17, kDefaultLscH = 13;

struct RawFormat {
  uint32_t code;
  int32_t depth, patt;
};

// Pattern numbers do not rise with the code (3337 to 3340 give 0, 2, 3, 1), so they are looked up
// rather than computed. Codes must stay unique, because the search runs through the whole table
// and keeps the last match.
constexpr RawFormat kRawFormats[] = {
    {3337, 10, 0}, {3338, 10, 2}, {3339, 10, 3}, {3340, 10, 1}, {3345, 12, 0}, {3346, 12, 2},
    {3347, 12, 3}, {3348, 12, 1}, {3393, 14, 0}, {3394, 14, 2}, {3395, 14, 3}, {3396, 14, 1},
};

}  // namespace

void tolqPrint(const char* tag, const char* fmt, ...) {
  char line[1024];
  va_list ap;
  va_start(ap, fmt);
  // vsnprintf cuts the text at 1023 characters and always terminates it, so a longer message loses
  // its end, including a final newline.
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  platform::writeLine(platform::LineSinks::kOutputAndLog, ANDROID_LOG_INFO, tag, line);
}

// Both pointers must be valid, as neither is checked. Only frames[0] is consulted for format and
// size.
Status getZelMFParafromHXMF(ZelMFPara* out, const HX_TOLQ_Param* in) {
  const KoviOFFSCREEN& first = in->frames[0];
  const RawFormat* format = nullptr;
  for (const RawFormat& f : kRawFormats)
    if (f.code == first.u32PixelArrayFormat) format = &f;
  if (format == nullptr) {
    tolqPrint(kTolqVersionTag, "unsupport Kovi_PAF_RAW type %u\n", first.u32PixelArrayFormat);
    return 2;
  }
  ZelMFPara m;  // out changes only when the whole record converts
  m.width = first.i32Width;
  m.height = first.i32Height;
  m.u32PixelArrayFormat = first.u32PixelArrayFormat;
  for (int32_t& b : m.black_level) b = static_cast<int32_t>(in->blackLevel);
  m.depth = format->depth;
  m.patt = format->patt;
  m.awb_gain[0] = in->awbGain[0];
  // Three gains become four by repeating the green one: 2.0, 1.0, 1.5 turns into 2.0, 1.0, 1.0,
  // 1.5.
  m.awb_gain[1] = m.awb_gain[2] = in->awbGain[1];
  m.awb_gain[3] = in->awbGain[2];
  m.sensorGain = in->sensorGain;
  m.ispGain = in->ispGain;
  m.isNeedLSC = in->lscEnable != 0;
  if (m.isNeedLSC) {
    const bool planes = in->lscPlanes[0] && in->lscPlanes[1] && in->lscPlanes[2] && in->lscPlanes[3];
    // This test has to precede the capacity test, which divides by lscH. Dividing there instead of
    // multiplying avoids overflow on huge sizes: with lscH = 13 the limit is 1024 / 13 = 78
    // columns, so 78 x 13 passes and 79 x 13 is refused.
    if (in->lscW < 1 || in->lscH < 1) {
      tolqPrint(kTolqVersionTag, "HX_Assert failed: meta_para.lsc_w > 0 && meta_para.lsc_h > 0\n");
      return 2;
    }
    // The grids are copied into fixed room: a larger grid or a missing plane is refused too.
    if (in->lscW > kTolqMaxLscCells / in->lscH || !planes) {
      tolqPrint(kTolqVersionTag, "lens-shading grid %d x %d: more than %d cells or a plane missing\n",
                in->lscW, in->lscH, kTolqMaxLscCells);
      return 2;
    }
    m.lsc_w = in->lscW;
    m.lsc_h = in->lscH;
    // Each plane is read as one contiguous run of lsc_w * lsc_h floats, 221 for a 17 x 13 grid.
    // The rest of its room in m keeps the zeros from initialisation.
    for (int p = 0; p < 4; ++p)
      std::memcpy(m.lsc[p], in->lscPlanes[p], sizeof(float) * static_cast<size_t>(m.lsc_w * m.lsc_h));
  } else {
    // The size is filled in even without a grid, but the lsc values stay zero, so isNeedLSC has to
    // be consulted before they are applied.
    m.lsc_w = kDefaultLscW;
    m.lsc_h = kDefaultLscH;
  }
  m.pack = 0;
  // The values printed are the converted ones in m, and a refused record has already returned, so
  // these lines appear only for a successful conversion.
  if (in->verbose & kTolqPrintRecords) {
    tolqPrint(kTolqVersionTag, "%s=%f\n", "meta_para.awb_gain[0]", m.awb_gain[0]);
    tolqPrint(kTolqVersionTag, "%s=%f\n", "meta_para.awb_gain[3]", m.awb_gain[3]);
    tolqPrint(kTolqVersionTag, "%s=%f\n", "meta_para.sensorGain", m.sensorGain);
    tolqPrint(kTolqVersionTag, "%s=%f\n", "meta_para.ispGain", m.ispGain);
    tolqPrint(kTolqVersionTag, "%s=%d\n", "meta_para.depth", m.depth);
    tolqPrint(kTolqVersionTag, "%s=%d\n", "meta_para.black_level[0]", m.black_level[0]);
    tolqPrint(kTolqVersionTag, "%s=%d\n", "meta_para.width", m.width);
    tolqPrint(kTolqVersionTag, "%s=%d\n", "meta_para.height", m.height);
    tolqPrint(kTolqVersionTag, "%s=%d\n", "meta_para.patt", m.patt);
    tolqPrint(kTolqVersionTag, "%s=%d\n", "meta_para.pack", m.pack);
    tolqPrint(kTolqVersionTag, "%s=%d\n", "meta_para.u32PixelArrayFormat",
              static_cast<int>(m.u32PixelArrayFormat));
    tolqPrint(kTolqVersionTag, "%s=%d\n", "meta_para.isNeedLSC", m.isNeedLSC ? 1 : 0);
  }
  *out = m;
  return 0;
}

}  // namespace vorta
