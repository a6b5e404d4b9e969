// The module's four entry points: defaults, checks of the record, and the objects that live from
// initialise to release.

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "image/hx/error.h"
#include "modules/dravik/dravik_run.h"
#include "modules/dravik/gpu_stages.h"
#include "modules/dravik/hx_dravik.h"
#include "modules/dravik/network.h"
#include "modules/module_version.h"

namespace vorta::dravik {
namespace {

// Puts the module's processing behind C entry points that work on one caller-owned record.
// Initialise stores the network, the timer and the frame stages as untyped pointers in the
// record's handle array; run casts them back, and release deletes them. A run goes through two
// groups of checks with the optional parameter print between them, then runDravik, then the timing
// words. When a check or the run itself fails, the output image is cleared before the status goes
// back.
constexpr int kMinFrameSide = 672;

// The object of handle[1]: the run timer has no state of its own.
struct Timer {};

// Prints to the log, where refuseCheck reports to the error sink. Both give kInvalidArgument, so
// the caller cannot tell them apart by status.
Status refuse(const char* what) {
  hx::printf(0, "hx_dravik_run_all: %s\n", what);
  return kInvalidArgument;
}

// A failed check of the record on the error sink, as the core reports its own: code -215.
Status refuseCheck(const char* what) {
  hx::report<hx::HxCore>(hx::kStsAssert, what);
  return kInvalidArgument;
}

bool even(int v) { return v % 2 == 0; }
// NaN already fails the comparison; isfinite is what turns away an infinite gain.
bool positive(float v) { return std::isfinite(v) && v > 0; }

// The checks that come before the parameter print.
Status checkFirst(const HX_DRAVIK_Param& mr) {
  // The lowest bit of the combined value is set as soon as one edge is odd: 0, 2, 4 and 7 combine
  // to 7. An odd negative value leaves a remainder of -1, hence the comparison with 0 and not with
  // 1.
  if ((mr.top | mr.bottom | mr.left | mr.right) % 2 != 0)
    return refuseCheck("HX_Assert failed: (mr->top | mr->bottom | mr->left | mr->right) % 2 == 0");
  // Only the coarse limit: a count of 0 or of 9 to 19 passes here, can still be printed, and is
  // refused by checkRecord.
  if (mr.count >= HX_DRAVIK_Input) return refuseCheck("HX_Assert failed: mr->count < HX_DRAVIK_Input");
  return kOk;
}

// Fills the format from frame 0 on the way, since the saturation level needs its depth; runDravik
// later receives the same format.
Status checkRecord(const HX_DRAVIK_Param& mr, const Network& net, RawFormat* format) {
  if (mr.count < 1 || mr.count > kMaxRunFrames) return refuse("count must be 1 to 8");
  if (!rawFormatOf(mr.input[0].u32PixelArrayFormat, format)) {
    char text[256];
    std::snprintf(text, sizeof text, "unsupport Kovi_PAF_RAW type %u\n", mr.input[0].u32PixelArrayFormat);
    hx::report<hx::HxCore>(hx::kStsUnsupportedFormat, text);
    return kInvalidArgument;
  }
  // Initialise resets the record's model to 0. After loading network 2, the caller has to store 2
  // here or the run is refused.
  if (mr.model != net.model()) return refuse("model differs from the one initialised");
  if (mr.norm != static_cast<uint8_t>(Norm::kLinear)) return refuse("only norm 3 has a forward form");
  // A depth of 10 bits gives 1023, so the highest black level accepted is 1022. At least one step
  // between black and saturation must remain, because gains are divided by that range.
  const int rawsat = (1 << format->depth) - 1;
  if (mr.rawdark >= rawsat) return refuseCheck("HX_Assert failed: rawdark < rawsat");
  if (mr.rawdark < 0) return refuse("rawdark must not be negative");
  if (!positive(mr.wbbgr[0]) || !positive(mr.wbbgr[1]) || !positive(mr.wbbgr[2]) ||
      !positive(mr.sensorgain) || !positive(mr.ispgain))
    return refuse("gains must be positive");
  // The frames: an even size, each frame whole and continuous and of frame 0's size; then the size
  // that the warp window needs.
  const int rows = mr.input[0].i32Height, cols = mr.input[0].i32Width;
  // Zero and negative even sizes pass this test; the minimum side further down stops them.
  if (!even(rows) || !even(cols)) return refuseCheck("HX_Assert failed: uprows % 2 == 0 && upcols % 2 == 0");
  for (int i = 0; i < mr.count; ++i) {
    const KoviOFFSCREEN& f = mr.input[i];
    if (f.ppu8Plane[0] == nullptr) return refuse("a frame has no samples");
    // Frames must be packed, with two bytes a sample: a width of 4000 allows a pitch of 8000 or 0,
    // and any row padding is refused.
    if (f.pi32Pitch[0] != 0 && f.pi32Pitch[0] != 2 * f.i32Width)
      return refuseCheck("HX_Assert failed: input[i].isContinuous()");
  }
  for (int i = 0; i < mr.count; ++i) {
    if (mr.input[i].i32Width != cols || mr.input[i].i32Height != rows)
      return refuseCheck("HX_Assert failed: input[i].size == sz");
  }
  if (rows < kMinFrameSide || cols < kMinFrameSide)
    return refuseCheck("HX_Assert failed: (brows >= WPSZ_H) && (bcols >= WPSZ_W)");
  // One non-zero edge is enough to make a crop, and then all four edges must be valid. Setting
  // only left to 100 is refused, because right is still 0.
  const bool crop = mr.left != 0 || mr.top != 0 || mr.right != 0 || mr.bottom != 0;
  if (crop && (mr.left < 0 || mr.top < 0 || mr.left >= mr.right || mr.top >= mr.bottom || mr.right > cols ||
               mr.bottom > rows))
    return refuse("the crop must lie inside the frame");
  const int outCols = crop ? mr.right - mr.left : cols, outRows = crop ? mr.bottom - mr.top : rows;
  const KoviOFFSCREEN& o = mr.output;
  // A crop from column 100 to 1100 needs an output at least 1000 wide. The pitch is measured
  // against the output's own width at six bytes a pixel, and it must be even so that each row
  // starts on a whole 16-bit sample.
  if (o.ppu8Plane[0] == nullptr || o.i32Width < outCols || o.i32Height < outRows ||
      (o.pi32Pitch[0] != 0 && (o.pi32Pitch[0] < 6 * o.i32Width || !even(o.pi32Pitch[0]))))
    return refuse("the output is missing or too small");
  const KoviOFFSCREEN& m = mr.mask;
  // Unlike the frames and the output, a mask cannot use pitch 0 for packed rows: it needs at least
  // one byte per frame column.
  if (m.ppu8Plane[0] != nullptr && (m.i32Width != cols || m.i32Height != rows || m.pi32Pitch[0] < cols))
    return refuse("the mask must have the frame's size");
  if (mr.dolsc != 0) {
    const KoviOFFSCREEN& l = mr.lsc;
    if (l.i32Width < 1 || l.i32Height < 1) return refuse("the lens-shading grids are empty");
    // Four bytes a gain, and pitch 0 is refused here as well.
    for (int k = 0; k < 4; ++k)
      if (l.ppu8Plane[k] == nullptr || l.pi32Pitch[k] < 4 * l.i32Width)
        return refuse("a lens-shading grid is missing");
  }
  return kOk;
}

// Runs before checkRecord, so the values may still be invalid. It prints plain fields only and
// follows no plane pointer.
void printParameters(const HX_DRAVIK_Param& mr) {
  hx::printf(0, "%16s = %hhd\n", "verbose", static_cast<signed char>(mr.verbose));
  hx::printf(0, "%16s = %d\n", "rawdark", mr.rawdark);
  hx::printf(0, "%16s = %f, %f, %f\n", "wbbgr", mr.wbbgr[0], mr.wbbgr[1], mr.wbbgr[2]);
  hx::printf(0, "%16s = %f\n", "sensorgain", mr.sensorgain);
  hx::printf(0, "%16s = %f\n", "ispgain", mr.ispgain);
  hx::printf(0, "%16s = %f\n", "adrcgain", mr.adrcgain);
  hx::printf(0, "%16s = %f\n", "luxindex", mr.luxindex);
  hx::printf(0, "%16s = %d\n", "count", mr.count);
  hx::printf(0, "%16s = %d\n", "idxref", mr.idxref);
  hx::printf(0, "%16s = %.2f\n", "deblur", mr.deblur);
  hx::printf(0, "%16s = %d\n", "doccm", mr.doccm);
  hx::printf(0, "%16s = %d\n", "dogamma", mr.dogamma);
  hx::printf(0, "%16s = %d\n", "norm", mr.norm);
  hx::printf(0, "%16s = %d\n", "model", mr.model);
  hx::printf(0, "%16s = %d\n", "facecnt", mr.facecnt);
  // The record stores left, top, right, bottom, but both rectangles are printed as top, left,
  // bottom, right.
  hx::printf(0, "%16s = %d, %d, %d, %d\n", "face rect", mr.facerect[1], mr.facerect[0], mr.facerect[3],
             mr.facerect[2]);
  hx::printf(0, "%16s = %d, %d, %d, %d\n", "crop rect", mr.top, mr.left, mr.bottom, mr.right);
  hx::printf(0, "%16s = %dx%d, step %d, paf %u\n", "input[0]", mr.input[0].i32Width, mr.input[0].i32Height,
             mr.input[0].pi32Pitch[0], mr.input[0].u32PixelArrayFormat);
}

void zeroOutput(const HX_DRAVIK_Param& mr) {
  const KoviOFFSCREEN& o = mr.output;
  // This also runs for records that checkRecord has refused, so the plane and the size have to be
  // tested again.
  if (o.ppu8Plane[0] == nullptr || o.i32Width <= 0 || o.i32Height <= 0) return;
  const size_t pitch =
      o.pi32Pitch[0] != 0 ? static_cast<size_t>(o.pi32Pitch[0]) : static_cast<size_t>(o.i32Width) * 6;
  std::memset(o.ppu8Plane[0], 0, static_cast<size_t>(o.i32Height) * pitch);  // the rows' padding too
}

// The defaults go into the fields the module uses, one by one: the caller's own words (shutter,
// gain100) and the run's timing words are neither read nor written.
void writeDefaults(HX_DRAVIK_Param& mr) {
  // The handles are nulled along with the other fields, so anything they still own must have been
  // released beforehand.
  const HX_DRAVIK_Param d{};
  mr.impl = d.impl, mr.verbose = d.verbose, mr.rawdark = d.rawdark, mr.wbbgr = d.wbbgr;
  mr.doccm = d.doccm, mr.ccm = d.ccm, mr.sensorgain = d.sensorgain, mr.ispgain = d.ispgain;
  mr.adrcgain = d.adrcgain, mr.luxindex = d.luxindex, mr.lsc = d.lsc, mr.dogamma = d.dogamma;
  mr.curve = d.curve, mr.count = d.count, mr.idxref = d.idxref, mr.dolsc = d.dolsc, mr.deblur = d.deblur;
  mr.norm = d.norm, mr.model = d.model;
  std::memcpy(mr.tag, d.tag, sizeof mr.tag);
  mr.left = d.left, mr.top = d.top, mr.right = d.right, mr.bottom = d.bottom;
  mr.facecnt = d.facecnt, mr.facerect = d.facerect, mr.mask = d.mask, mr.input = d.input;
  mr.output = d.output, mr.rpc_fd = d.rpc_fd, mr.reserved = d.reserved, mr.handle = d.handle;
}

}  // namespace
}  // namespace vorta::dravik

using namespace vorta;
using namespace vorta::dravik;

extern "C" int32_t hx_dravik_initialize(HX_DRAVIK_Param* mr, int /*width*/, int /*height*/, int model) {
  if (mr == nullptr) return kInvalidArgument;
  // A record that holds nothing is released harmlessly, and `mr` is not null here: always kOk.
  static_cast<void>(hx_dravik_release(mr));
  // Release has just read the handles, so the record must arrive with them null or as an earlier
  // initialise left them.
  writeDefaults(*mr);
  std::unique_ptr<Network> network;
  // On failure the handles are still null, and a later run stops at its network test.
  RETURN_IF_ERROR(Network::create(model, &network));
  mr->handle[0] = network.release();
  mr->handle[1] = new Timer;
  std::unique_ptr<FrameStages> stages;
  const Status started = makeGpuStages(&stages);
  if (started != kOk) {
    // The network and the timer stay for release to free.
    hx::printf(0, "hx_dravik_initialize: no OpenCL device for the frame stages (status %d)\n",
               static_cast<int>(started));
    // The status from the OpenCL start appears only in the log line; the caller gets this one
    // value whatever the cause.
    return kNoOpenCLContext;
  }
  // Stored as a FrameStages pointer, the exact type that run and release cast back to; an untyped
  // pointer must return to the type it came from.
  mr->handle[2] = stages.release();
  return kOk;
}

extern "C" int32_t hx_dravik_run_all(HX_DRAVIK_Param* mr) {
  if (mr == nullptr) {
    static_cast<void>(refuseCheck("HX_Assert failed: mr"));  // the line; this entry's own status follows
    return kInvalidArgument;
  }
  auto* network = static_cast<Network*>(mr->handle[0]);
  auto* stages = static_cast<FrameStages*>(mr->handle[2]);
  if (network == nullptr) {
    static_cast<void>(refuseCheck("HX_Assert failed: clm"));  // the line; this entry's own status follows
    return kBadState;
  }
  // This is the state after an initialise that found no OpenCL device: the network is there, the
  // stages are not.
  if (stages == nullptr) {
    hx::printf(0, "hx_dravik_run_all: not initialised\n");
    return kBadState;
  }
  // The timing words start afresh with each run, so they describe the last one only.
  mr->tstep = 0;
  mr->tsum = 0;
  mr->tstart = hx::getTickCount();
  Status checked = checkFirst(*mr);
  if (checked == kOk && (mr->verbose & kVerboseValues)) printParameters(*mr);
  RawFormat format{};
  if (checked == kOk) checked = checkRecord(*mr, *network, &format);
  if (checked != kOk) {
    zeroOutput(*mr);
    return checked;
  }
  const Status status = runDravik(*mr, format, *network, *stages);
  if (status != kOk) {
    hx::printf(0, "hx_dravik_run_all: the run failed with %d\n", static_cast<int>(status));
    // Blocks finished before the failure are wiped, so a partial image is not left behind.
    zeroOutput(*mr);
  }
  // One reading ends this interval and becomes the next tstart, so no time falls between them.
  // Ticks become milliseconds in the print: 50 million ticks at a frequency of one billion are 50
  // ms.
  const int64_t now = hx::getTickCount();
  mr->tsum += now - mr->tstart;
  if (mr->verbose & kVerboseTiming)
    hx::printf(0, "| %d %9.3f %s\n", mr->tstep,
               static_cast<double>(mr->tsum) * 1000.0 / hx::getTickFrequency(), "dravik impl");
  mr->tstart = now;
  ++mr->tstep;
  return status;
}

extern "C" int32_t hx_dravik_release(HX_DRAVIK_Param* mr) {
  if (mr == nullptr) return kOk;
  // Deleting a null pointer does nothing, so a record that was only partly initialised needs no
  // special case. Clearing the handles afterwards makes a second release harmless.
  delete static_cast<Network*>(mr->handle[0]);
  delete static_cast<Timer*>(mr->handle[1]);
  // The destructor is virtual, so deleting through the base runs the one in GpuStages, which
  // uninitialises the OpenCL context.
  delete static_cast<FrameStages*>(mr->handle[2]);
  mr->handle = {};
  return kOk;
}

extern "C" ModuleVersion hx_dravik_version() {
  return {1, 0, 125235105, 12, "Morvane_DRAVIK_1.0.125235105.12", "Jun  7 2022, 20:19:07", kModuleCopyright};
}
