/*
 * Keeps images of several pixel formats in memory that is either borrowed or shared through a
 * counter, and finds their planes from a descriptor table. A null refcount marks borrowed memory
 * that is not freed here; otherwise the last holder frees the counter and the block at datastart.
 * create lays the planes end to end, sub-rectangles move the plane pointers within the same block,
 * and plane wraps one plane as a Mat that shares the counter. Names, file extensions and host
 * codes are resolved to a format number, which is also the row in the table.
 */
#include "image/quib/fourcc_buffer.h"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "image/quib/log.h"

namespace vorta::qb {
namespace {

// The order is plane, step, offset, shift, depth. In p010, c(1, 4, 2, 6, 10) describes a component
// in plane 1 that repeats every 4 bytes from byte 2 and holds 10 bits above 6 unused ones.
constexpr ComponentDescriptor c(int plane, int step, int offset, int shift, int depth) {
  return {static_cast<uint8_t>(plane), static_cast<uint8_t>(step), static_cast<uint8_t>(offset),
          static_cast<uint8_t>(shift), static_cast<uint8_t>(depth)};
}

// clang-format off
constexpr PixFmtDescriptor kDescriptors[kPixFmtCount] = {
    {0, "gray", 1, 0, 0, {c(0, 1, 0, 0, 8)}, QB_8U, 1, {{1, 8}}, 0, "gray8,y8"},
    {1, "bgr24", 3, 0, 0, {c(0, 3, 2, 0, 8), c(0, 3, 1, 0, 8), c(0, 3, 0, 0, 8)}, QB_8U, 1, {{3, 8}}, 0x20, "bgr"},
    {2, "rgb24", 3, 0, 0, {c(0, 3, 0, 0, 8), c(0, 3, 1, 0, 8), c(0, 3, 2, 0, 8)}, QB_8U, 1, {{3, 8}}, 0x20, "rgb"},
    {3, "bgra32", 4, 0, 0, {c(0, 4, 2, 0, 8), c(0, 4, 1, 0, 8), c(0, 4, 0, 0, 8), c(0, 4, 3, 0, 8)}, QB_8U, 1, {{4, 8}}, 0xA0, "bgra,bgr32"},
    {4, "rgba32", 4, 0, 0, {c(0, 4, 0, 0, 8), c(0, 4, 1, 0, 8), c(0, 4, 2, 0, 8), c(0, 4, 3, 0, 8)}, QB_8U, 1, {{4, 8}}, 0xA0, "rgba,rgb32"},
    {5, "argb32", 4, 0, 0, {c(0, 4, 1, 0, 8), c(0, 4, 2, 0, 8), c(0, 4, 3, 0, 8), c(0, 4, 0, 0, 8)}, QB_8U, 1, {{4, 8}}, 0xA0, "argb"},
    {6, "yuyv422", 3, 1, 0, {c(0, 2, 0, 0, 8), c(0, 4, 1, 0, 8), c(0, 4, 3, 0, 8)}, QB_8U, 1, {{2, 8}}, 0, "yuyv,yuy2"},
    {7, "yvyu422", 3, 1, 0, {c(0, 2, 0, 0, 8), c(0, 4, 3, 0, 8), c(0, 4, 1, 0, 8)}, QB_8U, 1, {{2, 8}}, 0, "yvyu"},
    {8, "uyvy422", 3, 1, 0, {c(0, 2, 1, 0, 8), c(0, 4, 0, 0, 8), c(0, 4, 2, 0, 8)}, QB_8U, 1, {{2, 8}}, 0, "uyvy"},
    {9, "vyuy422", 3, 1, 0, {c(0, 2, 1, 0, 8), c(0, 4, 2, 0, 8), c(0, 4, 0, 0, 8)}, QB_8U, 1, {{2, 8}}, 0, "vyuy"},
    {10, "yuv422p", 3, 1, 0, {c(0, 1, 0, 0, 8), c(1, 1, 0, 0, 8), c(2, 1, 0, 0, 8)}, QB_8U, 3, {{1, 8}, {1, 4}, {1, 4}}, 0x10, "i422h"},
    {11, "yuv422i", 3, 1, 0, {c(0, 1, 0, 0, 8), c(1, 2, 0, 0, 8), c(1, 2, 1, 0, 8)}, QB_8U, 2, {{1, 8}, {2, 4}}, 0x10, "lpi422h"},
    {12, "yuv420p", 3, 1, 1, {c(0, 1, 0, 0, 8), c(1, 1, 0, 0, 8), c(2, 1, 0, 0, 8)}, QB_8U, 3, {{1, 8}, {1, 4}, {1, 4}}, 0x10, "i420,iyuv"},
    {13, "yvu420p", 3, 1, 1, {c(0, 1, 0, 0, 8), c(2, 1, 0, 0, 8), c(1, 1, 0, 0, 8)}, QB_8U, 3, {{1, 8}, {1, 4}, {1, 4}}, 0x10, "yv12"},
    {14, "nv12", 3, 1, 1, {c(0, 1, 0, 0, 8), c(1, 2, 0, 0, 8), c(1, 2, 1, 0, 8)}, QB_8U, 2, {{1, 8}, {2, 4}}, 0x10, nullptr},
    {15, "nv21", 3, 1, 1, {c(0, 1, 0, 0, 8), c(1, 2, 1, 0, 8), c(1, 2, 0, 0, 8)}, QB_8U, 2, {{1, 8}, {2, 4}}, 0x10, nullptr},
    {16, "p010", 3, 1, 1, {c(0, 2, 0, 6, 10), c(1, 4, 0, 6, 10), c(1, 4, 2, 6, 10)}, QB_16U, 2, {{1, 16}, {2, 8}}, 0x10, nullptr},
    {17, "gray16", 1, 0, 0, {c(0, 2, 0, 0, 16)}, QB_16U, 1, {{1, 16}}, 0, "depth16,y16"},
};
// clang-format on

struct HostFormat {
  // Compared with u32PixelArrayFormat of the host's record.
  uint32_t code;
  // Row in kDescriptors.
  int format;
};

// Each of the 18 formats appears once, so a new format needs a row here as well as in
// kDescriptors.
constexpr HostFormat kHostFormats[] = {
    {0x701, 0},  {0x201, 1},  {0x204, 2},  {0x302, 3},  {0x305, 4},  {0x304, 5},
    {0x501, 6},  {0x502, 7},  {0x503, 8},  {0x504, 9},  {0x603, 10}, {0x803, 11},
    {0x601, 12}, {0x605, 13}, {0x801, 14}, {0x802, 15}, {0xF01, 16}, {0xC02, 17},
};

constexpr int kMaxNameLength = 9;
constexpr int kMaxPathSize = 8192;

// Only planes 1 and 2 are reduced. A packed 4:2:2 format has just plane 0, so its chroma shift
// does not affect any plane size.
int chromaShiftH(const PixFmtDescriptor& d, int i) { return (i == 1 || i == 2) ? d.log2_chroma_h : 0; }
int chromaShiftW(const PixFmtDescriptor& d, int i) { return (i == 1 || i == 2) ? d.log2_chroma_w : 0; }
// Divides by 2^s rounding up, so ceilShift(5, 1) is 3.
int ceilShift(int v, int s) { return (v + (1 << s) - 1) >> s; }
// bits counts per image pixel, not per stored sample. Plane 1 of nv12 has 2 channels of 4 bits, so
// width 640 gives 2 * 640 * 4 / 8 = 640 bytes. The 64-bit product lets create detect a step that
// is too large.
int64_t rowBytes(const PlaneDescriptor& p, int width) {
  return (int64_t{p.channels} * width * p.bits + 7) / 8;
}

}  // namespace

// Gives null for PIX_FMT_NONE and other numbers outside the table.
const PixFmtDescriptor* getPixFmtDescriptor(int format) {
  return format >= 0 && format < kPixFmtCount ? &kDescriptors[format] : nullptr;
}

const char* getPixFmtName(int format) {
  const PixFmtDescriptor* d = getPixFmtDescriptor(format);
  return d ? d->name : nullptr;
}

// Forgets the memory without freeing it or touching the counter; release does that part first.
void FourccBuffer::clear() {
  refcount = nullptr;
  format = PIX_FMT_NONE;
  width = height = 0;
  for (int i = 0; i < 4; ++i) {
    steps[i] = 0;
    planes[i] = nullptr;
  }
  datastart = dataend = nullptr;
}

void FourccBuffer::addref() const {
  if (refcount) std::atomic_ref<int32_t>(*refcount).fetch_add(1);
}

void FourccBuffer::release() {
  // fetch_sub returns the count before the decrement, so 1 means this was the last holder. The
  // fields are cleared in every case.
  if (refcount && std::atomic_ref<int32_t>(*refcount).fetch_sub(1) == 1) deallocate();
  clear();
}

void FourccBuffer::deallocate() {
  fastFree(refcount);
  // Frees from datastart because planes[0] of a sub-rectangle can point into the middle of the
  // block.
  fastFree(datastart);
  refcount = nullptr;
  datastart = dataend = nullptr;
}

// The default member values leave refcount null, so the release inside the assignment has nothing
// to free.
FourccBuffer::FourccBuffer(const FourccBuffer& b) { *this = b; }

FourccBuffer& FourccBuffer::operator=(const FourccBuffer& b) {
  // Without this test, release would clear the very fields that are copied next.
  if (this == &b) return *this;
  b.addref();
  release();
  refcount = b.refcount;
  format = b.format;
  width = b.width;
  height = b.height;
  std::memcpy(steps, b.steps, sizeof steps);
  std::memcpy(planes, b.planes, sizeof planes);
  datastart = b.datastart;
  dataend = b.dataend;
  return *this;
}

// refcount stays null, so the caller must keep the memory alive as long as the buffer and its
// copies use it. A zero width or height gives an empty buffer.
FourccBuffer::FourccBuffer(int width_, int height_, int format_, uint8_t* const* planes_,
                           const int32_t* steps_) {
  if (width_ == 0 || height_ == 0) return;
  QB_Assert(planes_ != nullptr && steps_ != nullptr, 174);
  const PixFmtDescriptor* d = getPixFmtDescriptor(format_);
  QB_Assert(d != nullptr, 175);
  format = format_;
  width = width_;
  height = height_;
  // Only the first nb_planes entries of the caller's arrays are read.
  for (int i = 0; i < d->nb_planes; ++i) {
    planes[i] = planes_[i];
    steps[i] = steps_[i];
  }
  datastart = planes[0];
  // Marks the end of plane 0 even when more planes follow; plane uses the same formula to
  // recognise a full image.
  dataend = planes[0] + static_cast<int64_t>(height) * steps[0];
}

// Shares the matrix's counter, so the last release here may free a matrix's memory. The matrix's
// counter and block must therefore be separate fastMalloc allocations, as in create.
FourccBuffer::FourccBuffer(const Mat& m, int format_) {
  if (m.empty()) return;
  int derived = PIX_FMT_NONE;
  const int cn = m.channels();
  if (m.depth() == QB_8U) {
    if (cn == 2) QB_Error(11, 58, "%s", "");
    // The defaults are gray for 1 channel, bgr24 for 3 and bgra32 for 4.
    derived = cn == 1 ? 0 : cn == 3 ? 1 : cn == 4 ? 3 : PIX_FMT_NONE;
  } else if (m.depth() == QB_16U) {
    if (cn != 1) QB_Error(11, 70, "%s", "");
    derived = 17;
  }
  // Other depths and channel counts have no pixel format.
  if (derived == PIX_FMT_NONE) QB_Error(25, 72, "%s", "no pixel format for this matrix type");
  width = m.cols;
  height = m.rows;
  steps[0] = static_cast<int32_t>(m.step);
  planes[0] = m.data;
  datastart = m.datastart;
  dataend = m.dataend;
  // The count is raised after the checks, because a constructor that throws runs no destructor and
  // an earlier increment would not be undone.
  refcount = m.refcount;
  addref();
  // The requested format is taken only for 8-bit data with the same channel count: 3 channels with
  // format 2 become rgb24, but with format 12 they stay bgr24.
  const bool fits = (cn == 1 && format_ == 0) || (cn == 3 && (format_ == 1 || format_ == 2)) ||
                    (cn == 4 && format_ >= 3 && format_ <= 5);
  format = fits && m.depth() == QB_8U ? format_ : derived;
}

FourccBuffer::FourccBuffer(const FourccBuffer& m, int offx, int offy, int subw, int subh) {
  QB_Assert(0 <= offx && subw >= 0 && offx + subw <= m.width, 90);
  QB_Assert(0 <= offy && subh >= 0 && offy + subh <= m.height, 91);
  // An empty m has width 0, so it gets no further than this, before its format of -1 could index
  // the table.
  if (subw == 0 || subh == 0) return;
  const PixFmtDescriptor& d = kDescriptors[m.format];
  // OR-ing the four values leaves the low bit set if at least one is odd. Formats with several
  // planes need even positions and sizes.
  if (d.nb_planes >= 2 && ((subw | subh | offx | offy) & 1)) {
    QB_Assert(subw % 2 == 0 && subh % 2 == 0 && offx % 2 == 0 && offy % 2 == 0, 100, "Bad args for format %s",
              d.name);
  }
  refcount = m.refcount;
  addref();
  format = m.format;
  width = subw;
  height = subh;
  for (int i = 0; i < d.nb_planes; ++i) {
    steps[i] = m.steps[i];
    // For nv12 at offset 10, 4, plane 1 moves down 4 >> 1 = 2 rows and right 2 * 10 * 4 / 8 = 10
    // bytes.
    planes[i] = m.planes[i] + static_cast<int64_t>(offy >> chromaShiftH(d, i)) * m.steps[i] +
                int64_t{d.plane[i].channels} * offx * d.plane[i].bits / 8;
  }
  // The bounds stay those of the whole block, which keeps the address to free and lets plane see
  // that this is a part.
  datastart = m.datastart;
  dataend = m.dataend;
}

void FourccBuffer::create(int width_, int height_, int format_) {
  // A matching buffer keeps its memory and content, even when it is borrowed or shared.
  if (format == format_ && width == width_ && height == height_) return;
  // Borrowed memory cannot be replaced behind its owner's back, so a different shape is an error.
  if (width != 0 && height != 0 && !refcount) {
    QB_Error(29, 201, "Try to re-create fixed FourccBuffer: %dx%d => %dx%d", width, height, width_, height_);
  }
  // From here on, a rejected size or format leaves the buffer without its old image.
  release();
  if (width_ < 1 || height_ < 1) {
    QB_Error(4, 205, "Required(actual): width > 0 (%d) && height > 0 (%d)", width_, height_);
  }
  const PixFmtDescriptor* d = getPixFmtDescriptor(format_);
  QB_Assert(d != nullptr, 206);
  if (d->nb_planes >= 2 && ((width_ | height_) & 1)) {
    QB_Error(4, 207, "Required(actual): width %% 2 == 0 (%d) && height %% 2 == 0 (%d) for format %s", width_,
             height_, d->name);
  }
  int64_t offsets[4] = {0, 0, 0, 0};
  int64_t total = 0;
  for (int i = 0; i < d->nb_planes; ++i) {
    const int64_t step = rowBytes(d->plane[i], width_);
    // Steps are stored as int32_t, so the 64-bit value is checked before it is narrowed.
    if (step > INT32_MAX)
      QB_Error(3, 50, "Failed to allocate %llud buffer", static_cast<unsigned long long>(step));
    steps[i] = static_cast<int32_t>(step);
    offsets[i] = total;
    // For nv12 at 640 by 480, plane 0 takes 307200 bytes and plane 1 starts there with 640 * 240 =
    // 153600, for a total of 460800.
    total += step * ceilShift(height_, chromaShiftH(*d, i));
  }
  uint8_t* block = static_cast<uint8_t*>(fastMalloc(static_cast<uint64_t>(total)));
  // If the counter cannot be allocated, nothing owns the block yet, so it is freed here and the
  // steps already stored are cleared.
  try {
    refcount = static_cast<int32_t*>(fastMalloc(sizeof(int32_t)));
  } catch (...) {
    fastFree(block);
    clear();
    throw;
  }
  *refcount = 1;
  for (int i = 0; i < d->nb_planes; ++i) planes[i] = block + offsets[i];
  format = format_;
  width = width_;
  height = height_;
  datastart = block;
  dataend = block + static_cast<int64_t>(height) * steps[0];
}

// Chroma planes come out at reduced size: plane 1 of nv12 at 640 by 480 is 240 rows by 320 columns
// of 2 channels.
Mat FourccBuffer::plane(int i) const {
  const PixFmtDescriptor* d = getPixFmtDescriptor(format);
  QB_Assert(d != nullptr && i >= 0 && i < d->nb_planes, 300);
  const int type = makeType(static_cast<int>(d->depth), d->plane[i].channels);
  Mat m(ceilShift(height, chromaShiftH(*d, i)), ceilShift(width, chromaShiftW(*d, i)), type, planes[i],
        steps[i]);
  Mat view;
  view = m;
  // The counter is attached to the returned view and raised once for it, so the view can outlive
  // this buffer. m stays a plain header over the plane.
  view.refcount = refcount;
  if (refcount) std::atomic_ref<int32_t>(*refcount).fetch_add(1);
  // A buffer later built from this view takes datastart as the address to free, so it must be the
  // block's start and not the plane's.
  view.datastart = datastart;
  view.dataend = dataend;
  // A shorter or shifted sub-rectangle does not span datastart to dataend, so its plane 0 is
  // marked as part of a larger matrix.
  if (i == 0 && !(planes[0] == datastart && datastart + static_cast<int64_t>(height) * steps[0] == dataend)) {
    view.flags |= kSubMatrix;
  }
  return view;
}

void FourccBuffer::copyTo(FourccBuffer& dst) const {
  if (&dst == this) return;
  // Copying an empty image empties dst.
  if (width == 0 || height == 0) {
    dst.release();
    return;
  }
  const FourccBuffer src = *this;  // dst may share our block
  dst.create(width, height, format);
  for (int i = 0; i < kDescriptors[format].nb_planes; ++i) {
    // When create kept a dst that already views these planes, there is nothing to copy.
    if (src.planes[i] == dst.planes[i]) continue;
    // to is a header over dst's plane with matching size and type, so the pixels go straight into
    // dst, whose step may differ.
    Mat to = dst.plane(i);
    src.plane(i).copyTo(to);
  }
}

FourccBuffer cvtFourccFrom(const KoviOFFSCREEN& image) {
  int fmt = PIX_FMT_NONE;
  for (const HostFormat& h : kHostFormats) {
    if (h.code == image.u32PixelArrayFormat) fmt = h.format;
  }
  if (fmt == PIX_FMT_NONE) {
    assertFailed("fmt != PIX_FMT_NONE", "cvtFourccFrom", "quib/fourcc_cvt", 77);
    assertMessage("Fail to find matched pixel format for KoviOFFSCREEN { u32PixelArrayFormat=%d }!",
                  static_cast<int>(image.u32PixelArrayFormat));
    throwAssertionFailed();
  }
  // The result has no counter, so the image's memory must outlive it.
  return FourccBuffer(image.i32Width, image.i32Height, fmt, image.ppu8Plane, image.pi32Pitch);
}

int pixelFormatFromName(const char* text) {
  QB_AssertAs("extension", text, 350);
  const size_t n = std::strlen(text);
  // Rejecting longer text first keeps the copy within lowered and leaves room for its terminator.
  if (n > kMaxNameLength) return PIX_FMT_NONE;
  char lowered[kMaxNameLength + 1] = {};
  for (size_t i = 0; i < n; ++i)
    lowered[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
  for (const PixFmtDescriptor& d : kDescriptors) {
    if (std::strcmp(d.name, lowered) == 0) return static_cast<int>(d.id);
    // aliases is a comma-separated list, or null when a format has just its name.
    for (const char* a = d.aliases; a && *a;) {
      const char* comma = std::strchr(a, ',');
      const size_t len = comma ? static_cast<size_t>(comma - a) : std::strlen(a);
      // Equal lengths are required so that a prefix does not match: "bgr" is not taken for the
      // "bgr32" alias of bgra32.
      if (len == n && std::strncmp(a, lowered, len) == 0) return static_cast<int>(d.id);
      // Moves past the comma, or onto the terminator, which ends the loop.
      a = comma ? comma + 1 : a + len;
    }
  }
  return PIX_FMT_NONE;
}

// Uses the text after the last dot, so "clip.640x480.nv12" gives nv12.
int pixelFormatFromPath(const char* path) {
  QB_Assert(path, 389);
  const char* dot = std::strrchr(path, '.');
  return dot ? pixelFormatFromName(dot + 1) : PIX_FMT_NONE;
}

// Reads the size around the last x: "clip_640x480.nv12" gives 640 by 480, as atoi stops at the
// dot. size is written only on success.
bool sizeFromPath(Size& size, const char* path) {
  QB_Assert(path != 0, 397);
  const char* x = std::strrchr(path, 'x');
  // A capital X is tried only when the path has no small one.
  if (!x) x = std::strrchr(path, 'X');
  if (!x) return false;
  const char* start = x;
  while (start > path && std::isdigit(static_cast<unsigned char>(start[-1]))) --start;
  if (start == x) return false;
  const int w = std::atoi(start), h = std::atoi(x + 1);
  // Both sides must lie between 1 and 8192; text without a number after the x reads as 0 and is
  // refused.
  if (w < 1 || w > kMaxPathSize || h < 1 || h > kMaxPathSize) return false;
  size = {w, h};
  return true;
}

}  // namespace vorta::qb
