// The OpenCL convolution classes: direct, Winograd and transposed.

#include <bit>
#include <cstdlib>
#include <cstring>

#include "ovra/core/class_ids.h"
#include "ovra/opencl/class_frame.h"

namespace vorta::ovra::ocl {
namespace {

// The fused activations of the convolution classes: 0 none, 1 ReLU, 2 ReLU6, 3 PReLU by one slope per
// output channel, which the layer's last constant holds.
constexpr uint32_t kPreluActivation = 3;

bool activationServed(const Env& e, uint32_t activation) {
  return activation < kPreluActivation || (activation == kPreluActivation && e.constantCount() != 0);
}
// The slopes of a PReLU over `channels` output channels; null for the other activations. `fits` is
// false for slopes short of the channels or of a form no kernel reads.
const Tensor* preluSlopes(const Env& e, uint32_t activation, uint32_t channels, bool* fits) {
  *fits = true;
  if (activation != kPreluActivation) return nullptr;
  const Tensor* s = e.constantCount() == 0 ? nullptr : e.constant(e.constantCount() - 1);
  *fits = s != nullptr && countOf(*s) >= channels && weightForm(s) >= 0;
  return s;
}

// ---- Convolution (class 123) ----

// The border of a 2-D convolution: pad value (layer word 10, a float) and mode (word 11).
Border convBorder(const ConvLayer& L) {
  return {{L.padLeft, L.padTop, 0},
          {L.padRight, L.padBottom, 0},
          L.padKind,
          std::bit_cast<float>(L.padValue),
          false};
}

// The padding stage's kernel goes first, so that it runs before the kernels that read its copy.
// Its record is slot 1 (slot 4 in the Winograd classes), after those of the kernels it feeds.
void addPaddingName(const Env& e, const Border& b, std::vector<std::string>& out) {
  if (paddingFlag(e)) out.push_back(paddingKernelName(b));
}

// A layer of one group per channel on both sides.
bool depthwiseLayer(const Tensor& in, const Tensor& o, const ConvLayer& L) {
  return L.group == in.c && L.group == o.c;
}
// Whether the window covers the whole padded input: each output channel is one dot product.
bool windowCoversInput(const Tensor& in, const ConvLayer& L) {
  return L.padLeft + static_cast<int64_t>(in.w) + L.padRight == L.kernelW &&
         L.padTop + static_cast<int64_t>(in.h) + L.padBottom == L.kernelH;
}

// The convolution's kernel by the depthwise flag: 0 runs a depthwise layer as any grouped one,
// 1 always through the windowed depthwise kernel; any other value leaves the whole-input window to
// its own kernel. `fullWindow` false for a class that has none.
std::string convKernelName(const Tensor& in, const Tensor& o, const ConvLayer& L, uint32_t depthwiseFlag,
                           bool fullWindow) {
  if (fullWindow && depthwiseFlag != 1 && depthwiseLayer(in, o, L) && windowCoversInput(in, L))
    return "depthwise_full_conv";
  if (L.group < 2)
    return format("conv_k%ux%u_s%ux%u_d%ux%u", L.kernelH, L.kernelW, L.strideH, L.strideW, L.dilationH,
                  L.dilationW);
  if (depthwiseFlag != 0)
    return format("depthwise_conv_k%ux%u_s%ux%u_d%ux%u_p%dx%dx%dx%d", L.kernelH, L.kernelW, L.strideH,
                  L.strideW, L.dilationH, L.dilationW, L.padLeft, L.padRight, L.padTop, L.padBottom);
  return format("group_conv_k%ux%u_s%ux%u_d%ux%u", L.kernelH, L.kernelW, L.strideH, L.strideW, L.dilationH,
                L.dilationW);
}

uint32_t depthwiseFlag(const Env& e) { return e.words()[e.layout().depthwiseFlag]; }

uint32_t convNames(const Env& e, std::vector<std::string>& out) {
  const auto& L = e.params<ConvLayer>();
  const Tensor* in = e.input();
  const Tensor* o = e.output();
  if (in == nullptr || L.group == 0 || L.padMode > 3 || !activationServed(e, L.activation))
    return kFailedArgs;
  addPaddingName(e, convBorder(L), out);
  out.push_back(convKernelName(*in, *o, L, depthwiseFlag(e), true));
  return 0;
}

// The launch of a direct or transposed convolution: both records keep their geometry at the same
// offsets and their kernels take the same arguments.
// `in` is the input or its padded copy, read with pads `left` and `top`; `o` the output (or a
// deconvolution's intermediate); `w` and `b` the weights and bias (null for none); the PReLU's slopes
// are the layer's (`e`).
template <class Layer>
uint32_t slidingLaunch(const Env& e, const Tensor* in, const Tensor* o, const Tensor* w, const Tensor* b,
                       const Layer& L, int32_t left, int32_t top, uint32_t activation,
                       std::vector<Launch>& out) {
  if ((L.hasBias != 0) != (b != nullptr) || in == nullptr || o == nullptr || w == nullptr || L.group == 0 ||
      in->c % L.group || o->c % L.group || !convConstantsFit(*in, *o, *w, b, L.group, L.kernelH, L.kernelW))
    return kFailedArgs;
  bool slopesFit = false;
  const Tensor* slopes = preluSlopes(e, activation, o->c, &slopesFit);
  if (!slopesFit) return kFailedArgs;
  const cl_int16 p = {{static_cast<cl_int>(in->c), static_cast<cl_int>(o->c), static_cast<cl_int>(L.kernelW),
                       static_cast<cl_int>(L.kernelH), static_cast<cl_int>(L.strideW),
                       static_cast<cl_int>(L.strideH), static_cast<cl_int>(L.dilationW),
                       static_cast<cl_int>(L.dilationH), left, top, static_cast<cl_int>(L.group),
                       b != nullptr, static_cast<cl_int>(activation), weightForms({w, b, slopes})}};
  Launch l{
      {Arg::of(memOf(in)), Arg::of(memOf(o)), Arg::of(memOf(w)), Arg::of(b ? memOf(b) : memOf(w)),
       Arg::of(slopes ? memOf(slopes) : memOf(w)), Arg::of(geometry(in)), Arg::of(geometry(o)), Arg::of(p)},
      {}};
  extentsOf(o, l.extents);
  out.push_back(std::move(l));
  return 0;
}

// Whether the layer runs the whole-window depthwise kernel, which reads its weights re-laid.
bool fullWindowLayer(const Env& e) {
  const Tensor* in = e.input();
  const Tensor* o = e.output();
  return in != nullptr && o != nullptr &&
         convKernelName(*in, *o, e.params<ConvLayer>(), depthwiseFlag(e), true) == "depthwise_full_conv";
}

uint32_t convLaunches(const Env& e, std::vector<Launch>& out) {
  const auto& L = e.params<ConvLayer>();
  Tensor source;
  if (const uint32_t r = paddingStage(e, convBorder(L), &source, out); r != 0) return r;
  const bool copied = paddingFlag(e);
  const Tensor* w = e.constant(0);
  if (const uint32_t r = slidingLaunch(e, &source, e.output(), w, L.hasBias ? e.constant(1) : nullptr, L,
                                       copied ? 0 : L.padLeft, copied ? 0 : L.padTop, L.activation, out);
      r != 0)
    return r;
  if (!fullWindowLayer(e)) return 0;
  // The whole-window kernel reads each output channel's window as a plane of the re-laid weights,
  // whose geometry goes before the last block.
  const OclData* d = dataOfTensor(w);
  if (d == nullptr || !d->holds(w->w, w->h, w->n)) return kFailedArgs;
  std::vector<Arg>& args = out.back().args;
  args.insert(args.end() - 1, Arg::of(geometry(w)));
  return 0;
}

// The whole-window kernel's weights, packed as (n output channels, c, h, w) values, are laid out again
// at create as a 3-D object of w x h elements in n planes, one window per output channel, in the
// weights' element type: a 3-D image in image storage, a buffer of rows and planes rounded up to four
// otherwise. The packed object goes; the tensor's dimension words stay. 1 when the new object cannot
// be made or filled; the weights then keep no object.
uint32_t relayFullWindowWeights(const Env& e) {
  if (!fullWindowLayer(e)) return 0;
  Tensor* t = e.constant(0);
  OclData* packed = dataOfTensor(t);
  const int32_t form = weightForm(t);
  if (t == nullptr || packed == nullptr || form < 0) return 0;  // reshape refuses these with 2
  const uint32_t type = form == 1 ? kHalf : kFloat, size = type & 15u;
  const uint32_t w = t->w, h = t->h, c = t->c, n = t->n;
  const uint64_t window = uint64_t{w} * h, values = window * c * n;
  if (values == 0 || values * size > UINT32_MAX) return kFailedData;
  std::vector<uint8_t> host(values * size);
  // The packed values come back in one copy: n volumes of one plane of c rows of h x w values.
  const auto hw = static_cast<uint32_t>(window), hwc = static_cast<uint32_t>(window * c);
  const bool read = packed->read(host.data(), size, hw, c, 1, n, 1, hw, hwc, hwc);
  mf_ZelN_OclDestroyData(packed);
  t->data = 0;
  if (!read) return kFailedData;
  OclData* d = imageKernels(e) ? mf_ZelN_OclCreateData3D(type, w, h, n, 4, 4, 4)
                               : mf_ZelN_OclCreateBuffer(type, w, h, n, 4, 4, 4);
  if (d == nullptr) return kFailedData;
  const uint32_t hostPitches[3] = {w, hw, hw};
  const uint32_t objectPitches[3] = {d->rowSize(), d->sliceSize(), d->sliceSize()};
  if (!d->movePitched(true, host.data(), hostPitches, size, w, h, 1, n, 1, objectPitches)) {
    mf_ZelN_OclDestroyData(d);
    return kFailedData;
  }
  t->data = reinterpret_cast<uint64_t>(d);
  return 0;
}

constexpr ClassSpec kConvSpec{convNames, convLaunches, relayFullWindowWeights,
                              nullptr,   nullptr,      kernelThenPaddingRecords};

// ---- Convolution with run-time weights (class 640): input 1 holds the weights, its planes in the
// order [out][in / group][kh][kw]; the layer's one constant, when it has a bias, is the bias. A first
// kernel packs them densely into the weight buffer, which the convolution reads: a float buffer of
// the c x h x w values of the builder's weight-buffer record, made at create into the record ----

uint32_t runtimeWeightConvNames(const Env& e, std::vector<std::string>& out) {
  const auto& L = e.params<ConvLayer>();
  const Tensor* in = e.input();
  if (in == nullptr || e.inputCount() != 2 || L.group == 0 || L.padMode > 3 ||
      !activationServed(e, L.activation))
    return kFailedArgs;
  addPaddingName(e, convBorder(L), out);
  out.push_back("nchw_to_oihw");
  out.push_back(convKernelName(*in, *e.output(), L, depthwiseFlag(e), false));
  return 0;
}

// The floats of the packed weights at the current shapes.
uint64_t runtimeWeightCount(const Env& e) {
  const Tensor* w = e.input(1);
  return w == nullptr ? 0 : countOf(*w) * std::max(w->d, 1u);
}

// The record sits at a word of the object, which need not meet the record's alignment: copy it out.
Tensor weightBufferRecord(const Env& e) {
  Tensor r;
  std::memcpy(&r, e.words() + e.layout().ownedRecord, sizeof r);
  return r;
}

// The buffer takes the record's extents; the packing kernel writes floats, so a record of another
// type has no kernel to fill it (2).
uint32_t runtimeWeightConvPrepare(const Env& e) {
  const Tensor r = weightBufferRecord(e);
  const uint64_t count = uint64_t{r.c} * r.h * r.w;
  if (r.dataType != kFloat) return kFailedArgs;
  if (ownedData(e, 0) != nullptr) return 0;
  if (count == 0 || count > UINT32_MAX / 4) return kFailedData;
  OclData* d = OclData::create(DataKind::kBuffer, kFloat, static_cast<uint32_t>(count), 1, 1);
  setOwnedData(e, d, 0);
  return d == nullptr ? kFailedData : 0;
}

uint32_t runtimeWeightConvLaunches(const Env& e, std::vector<Launch>& out) {
  const auto& L = e.params<ConvLayer>();
  const Tensor* weights = e.input(1);
  const OclData* packed = ownedData(e, 0);
  if (packed != nullptr && packed->rowSize() < runtimeWeightCount(e)) packed = nullptr;
  const Tensor* b = L.hasBias ? e.constant(e.head().constants.count == 1 ? 0 : 1) : nullptr;
  if (weights == nullptr || packed == nullptr || (L.hasBias && b == nullptr)) return kFailedArgs;
  Tensor source;
  if (const uint32_t r = paddingStage(e, convBorder(L), &source, out); r != 0) return r;
  Tensor w{};
  w.n = static_cast<uint32_t>(runtimeWeightCount(e)), w.c = w.h = w.w = 1;
  w.dataType = kFloat;
  w.data = reinterpret_cast<uint64_t>(packed);
  Launch pack{{Arg::of(memOf(weights)), Arg::of(packed->memory()), Arg::of(geometry(weights))}, {}};
  extentsOf(weights, pack.extents);
  out.push_back(std::move(pack));
  const bool copied = paddingFlag(e);
  return slidingLaunch(e, &source, e.output(), &w, b, L, copied ? 0 : L.padLeft, copied ? 0 : L.padTop,
                       L.activation, out);
}

// The convolution keeps slot 0, the padding stage slot 1 and the packing slot 2.
void runtimeWeightConvRecords(const Env& e, Records& out) {
  paddedRecords(e, slotRecord(1), {slotRecord(2), slotRecord(0)}, out);
}

constexpr ClassSpec kRuntimeWeightConvSpec{
    runtimeWeightConvNames,  runtimeWeightConvLaunches, runtimeWeightConvPrepare, releaseOwnedData, nullptr,
    runtimeWeightConvRecords};

// ---- Winograd convolution (class 312): 3 x 3, stride 1, one group, by F(4 x 4, 3 x 3) ----
//
// Slots 1-3 hold steps 1-3 and slot 4 the padding stage; slot 0 stays free for step 0, which runs
// once at create. The record W (words 121-148) holds the transformed weights that step 0 makes: a 3-D
// object with one row of input values per output channel in each of the 36 planes, of floats whatever
// the weights' type (transformed values rounded to halves lose up to a few hundredths of the result
// once the output transform has magnified them). The
// transformed input tiles T1 and their products with the weights T2 lie in two float buffer blocks
// of the memory plan (slot words 205 and 206), whose addresses reshape keeps in their records.

constexpr uint32_t kTilePositions = 36;

// W: the weights' record with the transformed geometry, 36 planes of `columns` input values (rounded
// up to four) for each output channel, over `u`.
void storeTransformedRecord(const Env& e, const OclData* u, uint32_t columns, uint32_t outC) {
  Tensor w = *e.constant(0);
  w.dataType = u->dataType();
  w.layout = e.input()->layout;
  w.n = 1, w.c = kTilePositions, w.h = outC, w.w = columns, w.d = 1;
  w.extents[0] = (columns + 3) & ~3u, w.extents[1] = (outC + 3) & ~3u, w.extents[2] = kTilePositions;
  w.data = reinterpret_cast<uint64_t>(u);
  store<Tensor>(e.words(), 4 * e.layout().ownedRecord, w);
}

// Destroy releases W's object and clears the whole record, and a weight transform's kernel that a
// failed create kept.
void releaseTransformed(const Env& e) {
  mf_ZelN_OclDestroyKernel(e.words() + slotRecord(0));
  releaseOwnedData(e);
  store<Tensor>(e.words(), 4 * e.layout().ownedRecord, Tensor{});
}

struct WinogradShape {
  uint32_t inC, outC, tilesX, tilesY, items;
  uint32_t tiles() const { return tilesX * tilesY; }
  uint64_t inputTiles() const { return uint64_t{items} * kTilePositions * inC * tiles(); }
  uint64_t products() const { return uint64_t{items} * kTilePositions * outC * tiles(); }
};

WinogradShape winogradShape(const Env& e) {
  const Tensor* in = e.input();
  const Tensor* o = e.output();
  if (in == nullptr || o == nullptr) return {};
  return {in->c, o->c, (o->w + 3) / 4, (o->h + 3) / 4, in->n};
}

// Step 1 reads the input with the layer's pads, or its padded copy with none.
cl_int8 winogradWords(const Env& e, const WinogradShape& s) {
  const auto& L = e.params<ConvLayer>();
  const bool copied = paddingFlag(e);
  return {{static_cast<cl_int>(s.inC), static_cast<cl_int>(s.outC), static_cast<cl_int>(s.tilesX),
           static_cast<cl_int>(s.tilesY), copied ? 0 : L.padLeft, copied ? 0 : L.padTop, L.hasBias != 0,
           static_cast<cl_int>(L.activation)}};
}

uint32_t winogradNames(const Env& e, std::vector<std::string>& out) {
  const auto& L = e.params<ConvLayer>();
  if (e.input() == nullptr || L.kernelH != 3 || L.kernelW != 3 || L.strideH != 1 || L.strideW != 1 ||
      L.dilationH != 1 || L.dilationW != 1 || L.group != 1 || !activationServed(e, L.activation) ||
      L.padLeft < 0 || L.padTop < 0)
    return kFailedArgs;
  addPaddingName(e, convBorder(L), out);
  for (int step = 1; step <= 3; ++step) out.push_back(format("winograd_4x4_3x3_step%d", step));
  return 0;
}

// W's object in owned slot 0: `columns` x `outC` floats in 36 planes, alignments 4, 4, 4; a 3-D image
// where the layer's kernels read images. Null when it cannot be made.
OclData* makeTransformed(const Env& e, uint32_t columns, uint32_t outC) {
  delete ownedData(e, 0);
  OclData* u = imageKernels(e) ? mf_ZelN_OclCreateData3D(kFloat, columns, outC, kTilePositions, 4, 4, 4)
                               : mf_ZelN_OclCreateBuffer(kFloat, columns, outC, kTilePositions, 4, 4, 4);
  setOwnedData(e, u, 0);
  return u;
}

// W's geometry (columns, output channels, row and slice pitch) and whether it holds halves, as the
// steps that write and read it take them.
cl_int4 transformedGeometry(const OclData& u, uint32_t columns, uint32_t outC) {
  return {{static_cast<cl_int>(columns), static_cast<cl_int>(outC), static_cast<cl_int>(u.rowSize()),
           static_cast<cl_int>(u.sliceSize())}};
}
cl_int transformedHalves(const OclData& u) { return u.dataType() == kHalf; }

// Runs weight transform `name` (step 0) from the layer's weights into `u` over (`columns`, `rows`) and
// waits for it. The step's kernel lives in slot 0 while it runs and goes again; after a failed run it
// stays there until destroy.
uint32_t transformWeights(const Env& e, const char* name, const OclData& u, const cl_int8& q,
                          uint32_t columns, uint32_t rows) {
  const Tensor* o = e.output();
  uint32_t* record = e.words() + slotRecord(0);
  mf_ZelN_OclDestroyKernel(record);
  setKernelOf(record, KernelObject::create(name, o->dataType, imageKernels(e)));
  if (kernelOf(record) == nullptr) return kNoKernel;
  const cl_mem args[2] = {memOf(e.constant(0)), u.memory()};
  // Bit 0: the weights are read as halves; bit 1: W holds halves.
  const cl_int halves = weightForm(e.constant(0)) | transformedHalves(u) << 1;
  const cl_int4 gw = transformedGeometry(u, columns, rows);
  bool ok = mf_ZelN_OclSetArg(record, sizeof(cl_mem), &args[0]) == 0;
  ok = mf_ZelN_OclSetArg(record, sizeof(cl_mem), &args[1]) == 0 && ok;
  ok = mf_ZelN_OclSetArg(record, sizeof q, &q) == 0 && ok;
  ok = mf_ZelN_OclSetArg(record, sizeof gw, &gw) == 0 && ok;
  ok = mf_ZelN_OclSetArg(record, sizeof halves, &halves) == 0 && ok;
  record[kRecordNextArg] = 0;
  ok = ok && mf_ZelN_OclSetWorkSize(record, columns, rows, 1, 1, 1) == 0 &&
       mf_ZelN_OclRunKernel(record) == 0 && mf_ZelN_OclFinish() == 0;
  if (!ok) return kFailedRun;
  mf_ZelN_OclDestroyKernel(record);
  return 0;
}

// Makes the transformed weights by step 0.
uint32_t winogradPrepare(const Env& e) {
  const Tensor* w = e.constant(0);
  const Tensor* in = e.input();
  const Tensor* o = e.output();
  const WinogradShape s = winogradShape(e);
  if (w == nullptr || in == nullptr || o == nullptr || !convConstantsFit(*in, *o, *w, nullptr, 1, 3, 3))
    return kFailedArgs;
  const OclData* u = makeTransformed(e, s.inC, s.outC);
  if (u == nullptr) return kFailedData;
  storeTransformedRecord(e, u, s.inC, s.outC);
  return transformWeights(e, "winograd_4x4_3x3_step0", *u, winogradWords(e, s), s.inC, s.outC);
}

// The operands of a Winograd run, checked: the input and the output (one batch), the bias where the
// layer has one (a value a channel, in a weight form), the transformed weights held for `inC` by
// `outC`, and the PReLU slopes of `activation`. False where one is missing or does not fit.
struct WinogradOperands {
  const Tensor* o;
  const Tensor* b;
  const Tensor* slopes;
  const OclData* u;
};

bool winogradOperands(const Env& e, bool hasBias, uint32_t activation, uint32_t inC, uint32_t outC,
                      WinogradOperands& w) {
  const Tensor* in = e.input();
  w.o = e.output();
  w.b = hasBias ? e.constant(1) : nullptr;
  w.u = ownedData(e, 0);
  if (in == nullptr || w.o == nullptr || w.u == nullptr || (hasBias && w.b == nullptr) ||
      (w.b != nullptr && (weightForm(w.b) < 0 || countOf(*w.b) < w.o->c)) || in->n != w.o->n ||
      !w.u->holds(inC, outC, kTilePositions))
    return false;
  bool slopesFit = false;
  w.slopes = preluSlopes(e, activation, w.o->c, &slopesFit);
  return slopesFit;
}

uint32_t winogradLaunches(const Env& e, std::vector<Launch>& out) {
  const auto& L = e.params<ConvLayer>();
  const WinogradShape s = winogradShape(e);
  WinogradOperands w;
  if (!winogradOperands(e, L.hasBias, L.activation, s.inC, s.outC, w)) return kFailedArgs;
  const Tensor *o = w.o, *b = w.b, *slopes = w.slopes;
  const OclData* u = w.u;
  const OclData* t1 = scratchFloats(e, s.inputTiles(), 0);
  const OclData* t2 = scratchFloats(e, s.products(), 1);
  if (t1 == nullptr || t2 == nullptr) return kFailedArgs;
  Tensor source;
  if (const uint32_t r = paddingStage(e, convBorder(L), &source, out, {}, true); r != 0) return r;
  const cl_int8 q = winogradWords(e, s);
  // Step 3 reads the products from the start of T2.
  const cl_uint productsAt = 0;
  // Step 1 and step 3 cover the output in 4 x 4 tiles, one to an item; step 2 takes four output
  // channels to an item.
  out.push_back({{Arg::of(memOf(&source)), Arg::of(t1->memory()), Arg::of(geometry(&source)), Arg::of(q)},
                 {o->w, o->h, 1, s.inC, s.items}});
  out.push_back({{Arg::of(t1->memory()), Arg::of(t2->memory()), Arg::of(u->memory()), Arg::of(q),
                  Arg::of(transformedGeometry(*u, s.inC, s.outC)), Arg::of(transformedHalves(*u))},
                 {s.tiles(), (s.outC + 3) / 4, 1, kTilePositions, s.items}});
  out.push_back({{Arg::of(t2->memory()), Arg::of(productsAt), Arg::of(memOf(o)),
                  Arg::of(b ? memOf(b) : t2->memory()), Arg::of(slopes ? memOf(slopes) : t2->memory()),
                  Arg::of(geometry(o)), Arg::of(q), Arg::of(cl_int{weightForms({b, slopes})})},
                 {o->w, o->h, 1, o->c, o->n}});
  return 0;
}

void winogradRecords(const Env& e, Records& out) {
  paddedRecords(e, slotRecord(4), {slotRecord(1), slotRecord(2), slotRecord(3)}, out);
}

constexpr ClassSpec kWinogradSpec{winogradNames,      winogradLaunches, winogradPrepare,
                                  releaseTransformed, nullptr,          winogradRecords};

// ---- Winograd 3-D convolution (class 453): 3 x 3 in h and w with stride 1, any window in depth ----
//
// The 2-D steps run over planes (each depth slice of each channel); the depth taps are folded into
// the transformed weights and summed by the multiply step. Object words and scratch as class 312.

// Bytes of the Conv3D layer record: pad value and mode, group, then kernel, strides and dilations by
// axis (depth, height, width), pads before and after by axis, bias flag and activation.
constexpr uint32_t kConv3DPadValueAt = 40, kConv3DPadModeAt = 44, kConv3DGroupAt = 48, kConv3DKernelAt = 56,
                   kConv3DStrideAt = 68, kConv3DDilationAt = 80, kConv3DBiasAt = 116,
                   kConv3DActivationAt = 156;
constexpr uint32_t kConv3DBeforeAt[3] = {100, 92, 96}, kConv3DAfterAt[3] = {112, 104, 108};

struct Conv3DWords {
  int32_t kernel[3], stride[3], dilation[3], before[3], after[3];  // depth, height, width
  uint32_t group, padMode, activation;
  float padValue;
  bool hasBias;
};

Conv3DWords conv3dWords(const Env& e) {
  const LayerHead* r = &e.head();
  Conv3DWords c{};
  for (int a = 0; a < 3; ++a) {
    c.kernel[a] = load<int32_t>(r, kConv3DKernelAt + 4 * a);
    c.stride[a] = load<int32_t>(r, kConv3DStrideAt + 4 * a);
    c.dilation[a] = load<int32_t>(r, kConv3DDilationAt + 4 * a);
    c.before[a] = load<int32_t>(r, kConv3DBeforeAt[a]);
    c.after[a] = load<int32_t>(r, kConv3DAfterAt[a]);
  }
  c.group = load<uint32_t>(r, kConv3DGroupAt);
  c.padMode = load<uint32_t>(r, kConv3DPadModeAt);
  c.activation = load<uint32_t>(r, kConv3DActivationAt);
  c.padValue = load<float>(r, kConv3DPadValueAt);
  c.hasBias = load<uint32_t>(r, kConv3DBiasAt) != 0;
  return c;
}

struct Winograd3dShape {
  WinogradShape plane;  ///< in and out channels, tiles, items
  uint32_t inD, outD, kernelD;
  uint64_t inputTiles() const { return plane.inputTiles() * inD; }
  uint64_t products() const { return plane.products() * outD; }
};

// The border of a 3-D convolution: w, h and d for the stage's depth, height and width order. Conv3D
// numbers its modes as the CPU operator reads them (0 constant, 1 replicate, 2 reflect, 3 symmetric),
// so that a net pads alike on every backend; the stage's kernels are named in their own order.
Border conv3dBorder(const Conv3DWords& c) {
  constexpr uint32_t kStageMode[4] = {0, 3, 1, 2};
  return {{c.before[2], c.before[1], c.before[0]},
          {c.after[2], c.after[1], c.after[0]},
          c.padMode < 4 ? kStageMode[c.padMode] : c.padMode,
          c.padValue,
          true};
}

// The pads the steps apply themselves: none when they read the padded copy.
Conv3DWords ownPads(const Env& e, Conv3DWords c) {
  if (paddingFlag(e))
    for (int a = 0; a < 3; ++a) c.before[a] = c.after[a] = 0;
  return c;
}

Winograd3dShape winograd3dShape(const Env& e) {
  const Tensor* in = e.input();
  const Tensor* o = e.output();
  if (in == nullptr || o == nullptr) return {};
  const Conv3DWords c = conv3dWords(e);
  const int64_t padding = paddingFlag(e) ? int64_t{c.before[0]} + c.after[0] : 0;
  return {winogradShape(e),
          static_cast<uint32_t>(std::max<int64_t>(in->d, 1) + std::max<int64_t>(padding, 0)),
          std::max(o->d, 1u), static_cast<uint32_t>(std::max(c.kernel[0], 1))};
}

// The 2-D steps' words over `inPlanes` and `outPlanes` per channel.
cl_int8 winograd3dWords(const Conv3DWords& c, const WinogradShape& s, uint32_t inPlanes, uint32_t outPlanes) {
  return {{static_cast<cl_int>(s.inC * inPlanes), static_cast<cl_int>(s.outC * outPlanes),
           static_cast<cl_int>(s.tilesX), static_cast<cl_int>(s.tilesY), c.before[2], c.before[1], c.hasBias,
           static_cast<cl_int>(c.activation)}};
}

/// Whether the Conv3D layer is one the 3-D Winograd class serves.
bool winograd3dServes(const Conv3DWords& c) {
  bool fits = c.kernel[1] == 3 && c.kernel[2] == 3 && c.stride[1] == 1 && c.stride[2] == 1 &&
              c.dilation[1] == 1 && c.dilation[2] == 1 && c.kernel[0] >= 1 && c.stride[0] >= 1 &&
              c.dilation[0] >= 1 && c.group == 1 && c.activation <= kPreluActivation;
  for (int a = 0; a < 3; ++a) fits = fits && c.before[a] >= 0 && c.after[a] >= 0;
  return fits;
}

uint32_t winograd3dNames(const Env& e, std::vector<std::string>& out) {
  if (e.input() == nullptr || !winograd3dServes(conv3dWords(e)) ||
      !activationServed(e, conv3dWords(e).activation))
    return kFailedArgs;
  addPaddingName(e, conv3dBorder(conv3dWords(e)), out);
  for (int step = 1; step <= 3; ++step) out.push_back(format("winograd3d_4x4_3x3_step%d", step));
  return 0;
}

uint32_t winograd3dPrepare(const Env& e) {
  const Tensor* w = e.constant(0);
  const Tensor* o = e.output();
  const Winograd3dShape s = winograd3dShape(e);
  if (w == nullptr || o == nullptr || weightForm(w) < 0 ||
      countOf(*w) * std::max(w->d, 1u) < uint64_t{s.plane.outC} * s.plane.inC * s.kernelD * 9)
    return kFailedArgs;
  const OclData* u = makeTransformed(e, s.plane.inC * s.kernelD, s.plane.outC);
  if (u == nullptr) return kFailedData;
  storeTransformedRecord(e, u, s.plane.inC * s.kernelD, s.plane.outC);
  return transformWeights(e, "winograd3d_4x4_3x3_step0", *u,
                          winograd3dWords(conv3dWords(e), s.plane, s.kernelD, 1), s.plane.inC * s.kernelD,
                          s.plane.outC);
}

uint32_t winograd3dLaunches(const Env& e, std::vector<Launch>& out) {
  const Conv3DWords c = ownPads(e, conv3dWords(e));
  const Winograd3dShape s = winograd3dShape(e);
  WinogradOperands w;
  if (!winogradOperands(e, c.hasBias, c.activation, s.plane.inC * s.kernelD, s.plane.outC, w))
    return kFailedArgs;
  const Tensor *o = w.o, *b = w.b, *slopes = w.slopes;
  const OclData* u = w.u;
  // Every output slice's window must lie inside the padded depth.
  const int64_t span = int64_t{s.outD - 1} * c.stride[0] + int64_t{c.kernel[0] - 1} * c.dilation[0] + 1;
  if (span > int64_t{s.inD} + c.before[0] + c.after[0]) return kFailedArgs;
  const OclData* t1 = scratchFloats(e, s.inputTiles(), 0);
  const OclData* t2 = scratchFloats(e, s.products(), 1);
  if (t1 == nullptr || t2 == nullptr) return kFailedArgs;
  Tensor source;
  if (const uint32_t r = paddingStage(e, conv3dBorder(conv3dWords(e)), &source, out, {}, true); r != 0)
    return r;
  const cl_int8 planes = winograd3dWords(c, s.plane, s.inD, s.outD);
  const cl_int8 channels = winograd3dWords(c, s.plane, 1, 1);
  const cl_int8 depth = {{static_cast<cl_int>(s.inD), static_cast<cl_int>(s.outD),
                          static_cast<cl_int>(s.kernelD), c.stride[0], c.dilation[0], c.before[0]}};
  const cl_uint productsAt = 0;
  const WinogradShape& p = s.plane;
  out.push_back(
      {{Arg::of(memOf(&source)), Arg::of(t1->memory()), Arg::of(geometry(&source)), Arg::of(planes)},
       {o->w, o->h, s.inD, p.inC, p.items}});
  out.push_back(
      {{Arg::of(t1->memory()), Arg::of(t2->memory()), Arg::of(u->memory()), Arg::of(channels), Arg::of(depth),
        Arg::of(transformedGeometry(*u, p.inC * s.kernelD, p.outC)), Arg::of(transformedHalves(*u))},
       {p.tiles(), (p.outC + 3) / 4 * s.outD, 1, kTilePositions, p.items}});
  out.push_back(
      {{Arg::of(t2->memory()), Arg::of(productsAt), Arg::of(memOf(o)), Arg::of(b ? memOf(b) : t2->memory()),
        Arg::of(slopes ? memOf(slopes) : t2->memory()), Arg::of(geometry(o)), Arg::of(planes),
        Arg::of(static_cast<cl_int>(s.outD)), Arg::of(cl_int{weightForms({b, slopes})})},
       {o->w, o->h, s.outD, o->c, o->n}});
  return 0;
}

constexpr ClassSpec kWinograd3dSpec{
    winograd3dNames, winograd3dLaunches, winograd3dPrepare, releaseTransformed, nullptr, winogradRecords};

// ---- Direct 3-D convolution (class 448): any window, stride, dilation and grouping ----

uint32_t conv3dNames(const Env& e, std::vector<std::string>& out) {
  const Conv3DWords c = conv3dWords(e);
  if (e.input() == nullptr || c.group == 0 || !activationServed(e, c.activation)) return kFailedArgs;
  for (int a = 0; a < 3; ++a)
    if (c.kernel[a] < 1 || c.stride[a] < 1 || c.dilation[a] < 1) return kFailedArgs;
  addPaddingName(e, conv3dBorder(c), out);
  out.push_back(format("conv3d_k%dx%dx%d_s%dx%dx%d_d%dx%dx%d", c.kernel[0], c.kernel[1], c.kernel[2],
                       c.stride[0], c.stride[1], c.stride[2], c.dilation[0], c.dilation[1], c.dilation[2]));
  return 0;
}

uint32_t conv3dLaunches(const Env& e, std::vector<Launch>& out) {
  const Conv3DWords words = conv3dWords(e);
  const Conv3DWords c = ownPads(e, words);
  const Tensor* in = e.input();
  const Tensor* o = e.output();
  const Tensor* w = e.constant(0);
  const Tensor* b = c.hasBias ? e.constant(1) : nullptr;
  if (in == nullptr || o == nullptr || w == nullptr || (c.hasBias && b == nullptr) || in->n != o->n ||
      c.group == 0 || in->c % c.group || o->c % c.group || weightForms({w, b}) < 0 ||
      (b != nullptr && countOf(*b) < o->c) ||
      countOf(*w) * std::max(w->d, 1u) <
          uint64_t{o->c} * (in->c / c.group) * c.kernel[0] * c.kernel[1] * c.kernel[2])
    return kFailedArgs;
  bool slopesFit = false;
  const Tensor* slopes = preluSlopes(e, c.activation, o->c, &slopesFit);
  if (!slopesFit) return kFailedArgs;
  Tensor source;
  if (const uint32_t r = paddingStage(e, conv3dBorder(words), &source, out); r != 0) return r;
  const cl_int8 p = {{static_cast<cl_int>(in->c), static_cast<cl_int>(o->c), static_cast<cl_int>(c.group),
                      c.hasBias, static_cast<cl_int>(c.activation),
                      static_cast<cl_int>(std::max(source.d, 1u)), static_cast<cl_int>(std::max(o->d, 1u)),
                      weightForms({w, b, slopes})}};
  const cl_int16 q = {{c.kernel[2], c.kernel[1], c.kernel[0], c.stride[2], c.stride[1], c.stride[0],
                       c.dilation[2], c.dilation[1], c.dilation[0], c.before[2], c.before[1], c.before[0]}};
  out.push_back(launchOver(o, {Arg::of(memOf(&source)), Arg::of(memOf(o)), Arg::of(memOf(w)),
                               Arg::of(b ? memOf(b) : memOf(w)), Arg::of(slopes ? memOf(slopes) : memOf(w)),
                               Arg::of(geometry(&source)), Arg::of(geometry(o)), Arg::of(p), Arg::of(q)}));
  return 0;
}

constexpr ClassSpec kConv3dSpec{conv3dNames, conv3dLaunches, nullptr,
                                nullptr,     nullptr,        kernelThenPaddingRecords};

// ---- Deconvolution (class 276) ----
//
// The kernel computes each element it writes from the transposed-convolution formula: element (y, x)
// of its destination is the full result's element (y + top, x + left) for the origin (top, left) it is
// given, positions that no input reaches holding the bias (and the activation of it). Without the
// border stage it writes the output from the layer's pads, as the CPU operator cuts its full result.
// With it, it writes Q, and the border kernel moves Q into the output by the offsets
// (|pad left - enlargement at the left|, |pad top - enlargement at the top|):
//   "padding_remove" (a margin of 1 or more: Q holds the output and more) crops, output (y, x) =
//     Q (y + offset top, x + offset left); the output must lie inside Q, else reshape fails with 2;
//   "padding_constant" (every margin below 1: Q is no larger than the output) pads, output (y, x) =
//     Q (y - offset top, x - offset left) inside Q and the layer's pad value elsewhere.
// Q's origin is chosen so that the elements the output takes from Q are those of the output without
// the stage: the layer's pads less the offsets for the crop, plus them for the padding.

// The border of a deconvolution's input copy: the pads of its object words in the constant mode, with
// the layer's pad value (word 10); none without the padding flag.
constexpr PaddingWords kDeconvPadding{kDeconvPaddingFlagWord, kDeconvPaddedSlotWord, kDeconvPaddedRecordWord};
static_assert(layoutOf(kOclDeconvClass).size == kDeconvEnvSize &&
              layoutOf(kOclDeconvClass).paddingFlag == kDeconvPaddingFlagWord &&
              layoutOf(kOclDeconvClass).paddedSlot == kDeconvPaddedSlotWord &&
              layoutOf(kOclDeconvClass).paddedRecord == kDeconvPaddedRecordWord);

Border deconvInputBorder(const Env& e) {
  if (!paddingFlag(e, kDeconvPadding)) return {{0, 0, 0}, {0, 0, 0}, 0, 0.0f, false};
  const auto* pads = reinterpret_cast<const int32_t*>(e.words() + kDeconvInputPadsWord);
  return {{pads[1], pads[0], 0},
          {pads[3], pads[2], 0},
          0,
          std::bit_cast<float>(e.params<DeConvLayer>().padValue),
          false};
}

bool borderFlag(const Env& e) { return e.words()[kDeconvBorderFlagWord] != 0; }
// Q's margins around the output: top, left, bottom, right.
const int32_t* margins(const Env& e) {
  return reinterpret_cast<const int32_t*>(e.words() + kDeconvMarginsWord);
}
// Whether the border stage crops Q ("padding_remove") rather than pads it ("padding_constant").
bool bordersCrop(const Env& e) {
  const int32_t* m = margins(e);
  return m[0] >= 1 || m[1] >= 1 || m[2] >= 1 || m[3] >= 1;
}

uint32_t deconvNames(const Env& e, std::vector<std::string>& out) {
  const auto& L = e.params<DeConvLayer>();
  const uint32_t activation = deconvActivation(&L);
  if (e.input() == nullptr || L.group == 0 || !activationServed(e, activation) || L.strideH == 0 ||
      L.strideW == 0)
    return kFailedArgs;
  if (paddingFlag(e, kDeconvPadding)) out.push_back("padding_constant");
  const int g[6] = {static_cast<int>(L.kernelH),   static_cast<int>(L.kernelW),
                    static_cast<int>(L.strideH),   static_cast<int>(L.strideW),
                    static_cast<int>(L.dilationH), static_cast<int>(L.dilationW)};
  const auto shapeIs = [&](int k) {
    return g[0] == k && g[1] == k && g[2] == 2 && g[3] == 2 && g[4] == 1 && g[5] == 1;
  };
  const int32_t* m = margins(e);
  // The common 2x upsampling shapes have kernels that crop one-pixel margins themselves.
  if (L.group >= 2)
    out.push_back(format("group_deconv_k%dx%d_s%dx%d_d%dx%d", g[0], g[1], g[2], g[3], g[4], g[5]));
  else if (!borderFlag(e) && shapeIs(4) && m[0] == 1 && m[1] == 1 && m[2] == 1 && m[3] == 1)
    out.push_back(format("deconv_k%dx%d_s%dx%d_d%dx%d_p1x1x1x1", 4, 4, 2, 2, 1, 1));
  else if (!borderFlag(e) && shapeIs(3) && m[0] == 1 && m[1] == 1)
    out.push_back(format("deconv_k%dx%d_s%dx%d_d%dx%d_p1x1", 3, 3, 2, 2, 1, 1));
  else
    out.push_back(format("deconv_k%dx%d_s%dx%d_d%dx%d", g[0], g[1], g[2], g[3], g[4], g[5]));
  if (borderFlag(e)) out.push_back(bordersCrop(e) ? "padding_remove" : "padding_constant");
  return 0;
}

uint32_t deconvLaunches(const Env& e, std::vector<Launch>& out) {
  const auto& L = e.params<DeConvLayer>();
  const Tensor* o = e.output();
  if (o == nullptr) return kFailedArgs;
  Tensor source;
  if (const uint32_t r = paddingStage(e, deconvInputBorder(e), &source, out, kDeconvPadding); r != 0)
    return r;
  const Tensor* w = e.constant(0);
  const Tensor* b = L.hasBias ? e.constant(1) : nullptr;
  if (!borderFlag(e))
    return slidingLaunch(e, &source, o, w, b, L, L.padLeft, L.padTop, deconvActivation(&L), out);
  // Q: the output with its margins, in the block of word 117. Its record keeps the builder's type,
  // items, channels and depth; reshape writes its extents, pitches and block.
  const int32_t* m = margins(e);
  const int64_t qw = int64_t{m[1]} + o->w + m[3], qh = int64_t{m[0]} + o->h + m[2];
  if (qw < 1 || qh < 1 || qw > UINT32_MAX - 3 || qh > UINT32_MAX - 3) return kFailedArgs;
  Tensor q = load<Tensor>(e.words(), 4 * kDeconvIntermediateWord);
  q.w = static_cast<uint32_t>(qw), q.h = static_cast<uint32_t>(qh);
  q.extents[0] = (q.w + 3) & ~3u, q.extents[1] = (q.h + 3) & ~3u;
  q = inBlock(e, q, kDeconvBorderSlotWord);
  store<Tensor>(e.words(), 4 * kDeconvIntermediateWord, q);
  if (q.data == 0) return kFailedArgs;
  const auto* grow = reinterpret_cast<const uint8_t*>(&L) + kDeConvGrowAt;
  const int32_t offLeft = std::abs(L.padLeft - grow[1]), offTop = std::abs(L.padTop - grow[0]);
  const bool crop = bordersCrop(e);
  if (crop && (offLeft + int64_t{o->w} > qw || offTop + int64_t{o->h} > qh)) return kFailedArgs;
  const int32_t sign = crop ? -1 : 1;
  if (const uint32_t r = slidingLaunch(e, &source, &q, w, b, L, L.padLeft + sign * offLeft,
                                       L.padTop + sign * offTop, deconvActivation(&L), out);
      r != 0)
    return r;
  const cl_int8 p = {{0, sign * offLeft, sign * offTop, 0, 1, 1}};
  out.push_back(padLaunch(&q, o, std::bit_cast<float>(L.padValue), p));
  return 0;
}

// The deconvolution keeps slot 0, the input padding stage slot 1 and the border stage its record at
// word 71; they run in the order padding, deconvolution, border.
void deconvRecords(const Env& e, Records& out) {
  paddedRecords(e, slotRecord(1), {slotRecord(0)}, out, kDeconvPadding);
  if (borderFlag(e)) out.add(kDeconvBorderRecordWord);
}

// Q's block is borrowed from the memory plan: destroy clears its address.
void deconvRelease(const Env& e) { store<uint64_t>(e.words(), 4 * kDeconvIntermediateWord + 80, 0); }

constexpr ClassSpec kDeconvSpec{deconvNames, deconvLaunches, nullptr, deconvRelease, nullptr, deconvRecords};

}  // namespace

bool paddedInputNeed(Net* net, uint32_t env, uint32_t layer, PaddedInput* out) {
  const Env e{net, env, layer};
  Border b{};
  switch (classIdOfWord(e.words()[0])) {
    case kOclConvClass:
    case kOclRuntimeWeightConvClass:
    case kOclWinogradClass: b = convBorder(e.params<ConvLayer>()); break;
    case kOclWinograd3dClass:
    case kOclConv3dClass: b = conv3dBorder(conv3dWords(e)); break;
    default: return false;
  }
  const Tensor* in = e.input();
  if (in == nullptr || !b.needsStage()) return false;
  for (int a = 0; a < 3; ++a)
    if (b.before[a] < 0 || b.after[a] < 0) return false;
  Tensor p = paddedExtents(*in, b);
  const uint32_t id = classIdOfWord(e.words()[0]);
  if ((id == kOclWinogradClass || id == kOclWinograd3dClass) && e.output() != nullptr)
    coverOutputTiles(*e.output(), p);
  *out = {in->dataType, p.w, p.h, planesOf(p)};
  return true;
}

// Without enlargements the margins are the layer's pads, which the kernel crops itself. A layer that
// enlarges its output takes the border stage: Q reaches from the output's offsets (the margins at
// the top and left) to the end of the full result or of the output, whichever is further, and is cropped.
bool deconvBorderNeed(Net* net, uint32_t env, uint32_t layer, PaddedInput* q) {
  const Env e{net, env, layer};
  const auto& L = e.params<DeConvLayer>();
  const Tensor* o = e.output();
  auto* m = reinterpret_cast<int32_t*>(e.words() + kDeconvMarginsWord);
  const auto* grow = reinterpret_cast<const uint8_t*>(&L) + kDeConvGrowAt;
  if (o == nullptr || (grow[0] | grow[1] | grow[2] | grow[3]) == 0) {
    m[0] = L.padTop, m[1] = L.padLeft, m[2] = L.padBottom, m[3] = L.padRight;
    return false;
  }
  m[0] = std::abs(L.padTop - grow[0]);
  m[1] = std::abs(L.padLeft - grow[1]);
  m[2] = std::max(L.padBottom - int32_t{grow[0]} - grow[2], 0);
  m[3] = std::max(L.padRight - int32_t{grow[1]} - grow[3], 0);
  e.words()[kDeconvBorderFlagWord] = 1;
  Tensor record{};
  record.dataType = o->dataType, record.layout = o->layout;
  record.n = o->n, record.c = o->c, record.d = o->d;
  store<Tensor>(e.words(), 4 * kDeconvIntermediateWord, record);
  *q = {o->dataType, m[1] + o->w + m[3], m[0] + o->h + m[2], planesOf(*o)};
  return true;
}

// Built nets keep the kernels of their depthwise layers: the windowed depthwise kernel, or for a
// window over the whole padded input (class 123) its own.
void storeDepthwiseFlag(Net* net, uint32_t env, uint32_t layer) {
  const Env e{net, env, layer};
  const Tensor* in = e.input();
  const Tensor* o = e.output();
  const auto& L = e.params<ConvLayer>();
  const bool fullWindow =
      classIdOfWord(e.words()[0]) == kOclConvClass && in != nullptr && windowCoversInput(*in, L);
  e.words()[e.layout().depthwiseFlag] =
      in != nullptr && o != nullptr && L.group >= 2 && depthwiseLayer(*in, *o, L) && !fullWindow ? 1 : 0;
}

void storePaddedRecord(Net* net, uint32_t env, const Tensor& in, uint32_t d) {
  const uint32_t word = layoutOf(classIdOfWord(*at<uint32_t>(net, env))).paddedRecord;
  if (word == 0) return;
  Tensor record{};
  record.dataType = in.dataType, record.layout = in.layout;
  record.n = in.n, record.c = in.c, record.d = d;
  store<Tensor>(at<uint32_t>(net, env), 4 * word, record);
}

void storeWeightBufferRecord(Net* net, uint32_t env, uint32_t layer) {
  const Env e{net, env, layer};
  const Tensor* w = e.input(1);
  const uint32_t word = e.layout().ownedRecord;
  if (word == 0 || w == nullptr) return;
  Tensor record{};
  record.dataType = kFloat;
  record.c = w->n * w->c * std::max(w->d, 1u), record.h = w->h, record.w = w->w;
  store<Tensor>(e.words(), 4 * word, record);
}

uint64_t winogradScratchFloats(const Env& e, bool products) {
  const WinogradShape s = winogradShape(e);
  return products ? s.products() : s.inputTiles();
}
uint64_t winograd3dScratchFloats(const Env& e, bool products) {
  const Winograd3dShape s = winograd3dShape(e);
  return products ? s.products() : s.inputTiles();
}

const OpEnvDef kOclConvDef = specDef<kOclConvClass, kConvSpec>();
const OpEnvDef kOclWinogradDef = specDef<kOclWinogradClass, kWinogradSpec>();
const OpEnvDef kOclDeconvDef = specDef<kOclDeconvClass, kDeconvSpec>();
const OpEnvDef kOclWinograd3dDef = specDef<kOclWinograd3dClass, kWinograd3dSpec>();
const OpEnvDef kOclConv3dDef = specDef<kOclConv3dClass, kConv3dSpec>();
const OpEnvDef kOclRuntimeWeightConvDef = specDef<kOclRuntimeWeightConvClass, kRuntimeWeightConvSpec>();

}  // namespace vorta::ovra::ocl
