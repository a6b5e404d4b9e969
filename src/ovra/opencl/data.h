#pragma once

// The device memory of one tensor: a buffer of channel planes, a 2-D or 3-D image, or a block of shared
// virtual memory, all holding each plane as pitched rows. A buffer (and the shared block) keeps element
// (x, y, k) at k x slice + y x row + x; a 3-D image keeps four consecutive x of a row in one RGBA texel,
// at texel (x / 4, y, k); a 2-D image keeps plane k, row after row, in image row k, four elements to a
// texel. Images take their pitches from the driver: on Qualcomm devices from its pitch query, elsewhere
// from one mapping. Uploads and downloads move pitched planar rows in either direction and refuse
// (false) an extent that does not fit either side.

#include <cstdint>
#include <memory>

#include "ovra/format/codes.h"
#include "runtime/opencl/handles.h"

namespace vorta::ovra::ocl {

enum class DataKind : uint8_t { kBuffer, kImage2D, kImage3D, kSvm };

/// Rows, planes and bytes of one transfer; pitches in elements. The planes come in volumes of `depth`
/// planes, `slicePitch` apart inside a volume and `volumePitch` apart between volumes (0: packed).
struct Extent {
  uint32_t w, h, planes;
  uint32_t rowPitch, slicePitch;
  uint32_t depth = 1, volumePitch = 0;
  uint64_t planeAt(uint32_t k) const {
    const uint64_t volume = volumePitch != 0 ? volumePitch : uint64_t{depth} * slicePitch;
    return k / depth * volume + uint64_t{k % depth} * slicePitch;
  }
};

class OclData {
 public:
  ~OclData();
  OclData(const OclData&) = delete;
  OclData& operator=(const OclData&) = delete;

  /// w x h elements in `planes` planes of `dataType` (DType); w, h and planes are rounded up to the
  /// alignments, which are powers of two. Null when the device refuses the object.
  static OclData* create(DataKind kind, uint32_t dataType, uint32_t w, uint32_t h, uint32_t planes,
                         uint32_t alignW = 4, uint32_t alignH = 1, uint32_t alignC = 1);
  /// A buffer over `bytes` bytes of `parent` from `offset` (which the device's base alignment must
  /// divide); null when it does not fit the parent. A read-only view may not be written by kernels.
  static OclData* createOver(const OclData* parent, uint32_t offset, uint32_t bytes, bool readOnly = false);
  /// A buffer over `parent` from `offset` with the element type, aligned extents and pitches that
  /// create() gives the same arguments; null when its bytes do not fit the parent.
  static OclData* createOver(const OclData* parent, uint32_t offset, uint32_t dataType, uint32_t w,
                             uint32_t h, uint32_t planes, uint32_t alignW, uint32_t alignH, uint32_t alignC,
                             bool readOnly);
  /// A 2-D image of w x h elements in `planes` planes: on Qualcomm devices over the parent buffer's
  /// memory from `offset` (rows at the driver's pitch), elsewhere an image of its own.
  static OclData* createImage2DOver(const OclData* parent, uint32_t offset, uint32_t dataType, uint32_t w,
                                    uint32_t h, uint32_t planes, uint32_t alignW, uint32_t alignH,
                                    uint32_t alignC);

  DataKind kind() const { return kind_; }
  uint32_t dataType() const { return dataType_; }
  uint32_t elementSize() const { return dataType_ & 15u; }
  /// Elements between rows and between planes.
  uint32_t rowSize() const { return rowSize_; }
  uint32_t sliceSize() const { return sliceSize_; }
  uint32_t planes() const { return planes_; }
  uint64_t byteSize() const { return bytes_; }
  /// Whether the object has room for w x h elements in `planes` planes.
  bool holds(uint32_t w, uint32_t h, uint32_t planes) const {
    return w <= width_ && h <= height_ && planes <= planes_;
  }
  /// The buffer or image; for shared virtual memory the block's address.
  cl_mem memory() const { return kind_ == DataKind::kSvm ? static_cast<cl_mem>(svm_.get()) : mem_.get(); }
  /// The memory as a buffer argument: the buffer itself (the block for shared memory); for an image on
  /// a Qualcomm device a buffer over the image, made on first use and kept; null for other images.
  cl_mem memoryAsBuffer() const;

  /// A 2-D image of single-element rows (a flat block of width 1 with more than one row) keeps four
  /// rows in each texel, which no work-item that writes one row can write alone. Kernels write such
  /// an image through its row buffer, a buffer of the image's pitches, and assembleRows() moves the
  /// rows into the texels. Uploads land in both, so the buffer always holds what the image holds.
  bool rowsShareTexels() const { return kind_ == DataKind::kImage2D && rowSize_ % 4 != 0 && height_ > 1; }
  /// The row buffer of such an image, made on first use and kept; null when the device refuses it,
  /// and for every other object.
  cl_mem rowBuffer();
  /// The row buffer once made, else null.
  cl_mem madeRowBuffer() const { return rows_ ? rows_->memory() : nullptr; }
  /// Enqueues the copy of the row buffer into the image's texels (nothing without one); false when a
  /// copy fails.
  bool assembleRows() const;

  /// Copies host rows into the object (host pitches in `from`); every element of the object that they
  /// do not write becomes zero. False when the extent does not fit (nothing is copied), or a call fails.
  bool upload(const void* host, const Extent& from);
  bool download(void* host, const Extent& to);
  /// The whole-object copies: `host` holds the object's memory as it lies on the device, for n batches
  /// of c channel volumes, `volumePitch` elements each (`depth` planes of `slicePitch`). A buffer moves
  /// elementSize x c x n x volumePitch bytes in one blocking call from offset 0; an image maps and
  /// moves its own slice size x depth x c x n elements (a 2-D image takes depth 1). Count 0 copies
  /// nothing and answers true; a count past the object, an object without memory, or shared virtual
  /// memory copies nothing and answers false. A failing call is issued once more, then false.
  bool write(const void* host, uint32_t elementSize, uint32_t w, uint32_t h, uint32_t depth, uint32_t c,
             uint32_t n, uint32_t rowPitch, uint32_t slicePitch, uint32_t volumePitch);
  bool read(void* host, uint32_t elementSize, uint32_t w, uint32_t h, uint32_t depth, uint32_t c, uint32_t n,
            uint32_t rowPitch, uint32_t slicePitch, uint32_t volumePitch);
  /// Rows of w elements between the host and the mapped object, each side at its own pitches (in
  /// elements): n x c volumes of `depth` planes of h rows. Uploading zero-fills the rest of every row,
  /// plane and volume up to the object's pitches. False, with nothing moved, when the object's pitches
  /// overlap its rows, planes or volumes, when they reach past the object, or when the map fails.
  bool movePitched(bool upload, void* host, const uint32_t hostPitches[3], uint32_t elementSize, uint32_t w,
                   uint32_t h, uint32_t depth, uint32_t c, uint32_t n, const uint32_t objectPitches[3]);
  /// Zero-fills the whole object.
  bool clear();
  /// Maps the whole object for reading and writing (blocking): its bytes between rows and between
  /// planes come back with it. Null when the call fails.
  void* map(size_t* rowBytes, size_t* sliceBytes);
  bool unmap(void* mapped);

 private:
  OclData() = default;
  bool fits(const Extent& e) const;
  /// The bytes a whole-object copy moves: the caller's count for a buffer, the object's planes for an image.
  uint64_t wholeBytes(uint32_t elementSize, uint32_t depth, uint32_t c, uint32_t n,
                      uint32_t volumePitch) const;
  bool copyWhole(bool toDevice, void* host, uint64_t bytes);
  /// Qualcomm devices: the image's pitches from the driver's query; false when it fails.
  bool askPitches(const cl_image_desc& desc, const cl_image_format& format);
  /// Row and plane pitches in bytes; the byte size follows.
  void setPitches(size_t rowBytes, size_t sliceBytes);
  /// Element type and aligned extents as create() gives them; pitches and byte size follow.
  void setShape(uint32_t dataType, uint32_t w, uint32_t h, uint32_t planes, uint32_t alignW, uint32_t alignH,
                uint32_t alignC);
  DataKind kind_ = DataKind::kBuffer;
  uint32_t dataType_ = 0;
  uint32_t width_ = 0, height_ = 0, planes_ = 0;  ///< aligned extents
  uint32_t rowSize_ = 0, sliceSize_ = 0;
  uint64_t bytes_ = 0;
  cl::MemHandle mem_;
  mutable cl::MemHandle bufferView_;
  cl::SvmBlock svm_;
  std::unique_ptr<OclData> rows_;
};

/// How a layout's tensors are kept: the 4-D layouts as planes (3-D images in image storage), the
/// weight layouts as 2-D images there, the vector layout in a buffer; none for any other layout.
enum class LayoutForm : uint8_t { kPlanes, kFlat, kVector, kNone };
constexpr LayoutForm layoutForm(uint32_t layout) {
  switch (static_cast<Layout>(layout)) {
    case Layout::kPlanar:
    case Layout::kNhwc:
    case Layout::kNv21:
    case Layout::kNv12:
    case Layout::kPlanar5D:
    case Layout::kNdhwc: return LayoutForm::kPlanes;
    case Layout::kWeights:
    case Layout::kWeightsB:
    case Layout::kWeightsC:
    case Layout::kWeights3D: return LayoutForm::kFlat;
    case Layout::kVector: return LayoutForm::kVector;
    default: return LayoutForm::kNone;
  }
}

/// The object for a tensor of layout `layout` (the tensor's layout code): images in image mode for the
/// 4-D layouts (0, 4, 16 to 19: 3-D, alignments 4, 4, 4) and the flat ones (1, 3, 15, 20: 2-D,
/// alignments 1 or 4, 1, 4), buffers otherwise and for the vector layout 2; null for any other layout.
OclData* mf_ZelN_OclCreateDataForLayout(uint32_t layout, uint32_t dataType, uint32_t w, uint32_t h,
                                        uint32_t c);

/// The object of `mf_ZelN_OclCreateDataForLayout` over the memory of `parent` from byte `offset`: for
/// the 4-D layouts a read-only buffer view of alignments (4, 4, 1) in buffer storage and a 3-D image of
/// its own in image storage (3-D images never share memory); for the flat layouts a 2-D image over the
/// parent (on Qualcomm devices; elsewhere of its own) or a read-only view; for layout 2 a view. Null
/// when the view does not fit the parent, for a null parent, or for another layout.
OclData* mf_ZelN_OclCreateSubData(OclData* parent, uint32_t offset, uint32_t layout, uint32_t dataType,
                                  uint32_t w, uint32_t h, uint32_t c);
/// A buffer of the given alignments.
OclData* mf_ZelN_OclCreateBuffer(uint32_t dataType, uint32_t w, uint32_t h, uint32_t c, uint32_t alignW,
                                 uint32_t alignH, uint32_t alignC);
/// In buffer storage a buffer, in image storage a 2-D image, of the given alignments; when one of them
/// is 0, of (1, 1, 4) for a buffer and (1 for a width of 1 else 4, 1, 4) for an image.
OclData* mf_ZelN_OclCreateData2D(uint32_t dataType, uint32_t w, uint32_t h, uint32_t c, uint32_t alignW,
                                 uint32_t alignH, uint32_t alignC);
/// In buffer storage a buffer, in image storage a 3-D image, of the given alignments.
OclData* mf_ZelN_OclCreateData3D(uint32_t dataType, uint32_t w, uint32_t h, uint32_t c, uint32_t alignW,
                                 uint32_t alignH, uint32_t alignC);
/// The object's buffer or image (the block's address for shared virtual memory); null for null.
cl_mem mf_ZelN_OclDataMem(const OclData* d);
/// Releases an object and its memory; null does nothing.
void mf_ZelN_OclDestroyData(OclData* d);

/// Integer weights (int32, 68, or uint8, 49) to half (34) elements of `dst`: in each of depth3 x depth4
/// blocks, `rows` rows of `cols` columns, the `inner` consecutive values v of a column become
/// (v - zeroPoint) x scale, rounded to the nearest half (even on a tie; 65520 and above infinity, NaN
/// 0x7FFF). Strides and pitches count elements; everything of `dst` not written is zero. 0, or
/// 0xFFFFFFFF for other types, a null pointer or a failed map.
uint32_t mf_ZelN_OclUploadWeights(uint32_t inner, uint32_t cols, uint32_t rows, uint32_t depth3,
                                  uint32_t depth4, const void* src, uint32_t srcType, uint32_t srcColStride,
                                  uint32_t srcRowStride, uint32_t srcBlockStride, OclData* dst,
                                  uint32_t dstType, uint32_t dstColPitch, uint32_t dstRowPitch,
                                  uint32_t dstBlockPitch, int32_t zeroPoint, float scale);

/// Host rows to an object (`mf_ZelN_OclUpload`) and back (`mf_ZelN_OclDownload`): w x h elements in
/// `depth` planes of c channels of n batches, pitches in elements. With equal pitches on both sides in
/// buffer storage one write or read moves everything; otherwise, with the object's own row and slice
/// sizes in image storage, the rows are copied one by one and an upload zero-fills the rest of the
/// object's rows, planes and volumes. Nothing is done for a null pointer, or for an extent that does not
/// fit the object. No type is converted.
void mf_ZelN_OclUpload(uint32_t elementSize, uint32_t w, uint32_t h, uint32_t depth, uint32_t c, uint32_t n,
                       const void* src, uint32_t srcRowPitch, uint32_t srcSlicePitch, uint32_t srcVolumePitch,
                       OclData* dst, uint32_t dstRowPitch, uint32_t dstSlicePitch, uint32_t dstVolumePitch);
void mf_ZelN_OclDownload(uint32_t elementSize, uint32_t w, uint32_t h, uint32_t depth, uint32_t c, uint32_t n,
                         OclData* src, uint32_t srcRowPitch, uint32_t srcSlicePitch, uint32_t srcVolumePitch,
                         void* dst, uint32_t dstRowPitch, uint32_t dstSlicePitch, uint32_t dstVolumePitch);

/// The 4:2:0 frames of `images` pictures between the host and an object. On the host each picture is
/// h rows of w luma elements (the luma plane of `lumaSize` = w x h elements) followed by (h + 1) / 2 rows
/// of w rounded up to even interleaved chroma elements; in the object picture i starts at 2 x i x
/// `chromaOffset` elements, its rows `rowPitch` elements apart, its chroma rows from `chromaOffset` on.
/// Nothing is done unless rowLength = w and h x rowLength = lumaSize, both pointers are set, the pictures
/// fit the object and it maps.
void mf_ZelN_OclUploadPlanar(uint32_t elementSize, uint32_t w, uint32_t h, uint32_t, uint32_t,
                             uint32_t images, const void* src, uint32_t srcRowLength, uint32_t srcLumaSize,
                             uint32_t, OclData* dst, uint32_t dstRowPitch, uint32_t dstChromaOffset);
void mf_ZelN_OclDownloadPlanar(uint32_t elementSize, uint32_t w, uint32_t h, uint32_t, uint32_t,
                               uint32_t images, OclData* src, uint32_t srcRowPitch, uint32_t srcChromaOffset,
                               uint32_t, void* dst, uint32_t dstRowLength, uint32_t dstLumaSize);

}  // namespace vorta::ovra::ocl
