/*
 * Checks the inputs of a rendering, turns them into a RenderPlan for the kernels to run, and
 * encodes finished images as JPEG or PNG. checkInputs must pass before planMixing, which indexes
 * colours, scales, offsets and gammas by channel without checks of its own. planMixing decides for
 * each plane which channels contribute and how; the caller then sets the sink and its output
 * pointer, and runPlan attaches the scratch memory last because its size follows from the finished
 * plan. Output buffers, gamma tables, scratch memory and the JPEG encoder belong to the thread, so
 * the code here takes no lock. Only the release of a lent buffer may come from another thread.
 */
#include "server/models/render.h"

#include <spng.h>
#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>

#include "server/models/render_kernels.h"
#include "server/utils/timer.h"
#include "tqvfile/errors.h"

namespace tqvserver {

using detail::GammaTable;
using detail::MixOp;
using detail::MixStep;
using detail::RenderPlan;
using detail::ValueSource;

namespace {

// ---- per-thread state -----------------------------------------------------------------------

// Reused output buffers. A buffer is lent out with a shared owner whose release marks it free
// again (from whichever thread drops the last copy); until then the thread lends another one.
// Reuse spares the first touch of fresh pages that a new allocation of a tile's size costs.
struct PooledBuffer {
  // Cleared with release order by whoever drops the last copy and read with acquire order by the
  // lending thread, so that the last reader is done with the bytes before they are overwritten.
  std::atomic<bool> lent{false};
  // Bytes allocated in data. It grows to the largest image the slot has served and never shrinks.
  size_t capacity = 0;
  std::unique_ptr<uint8_t[]> data;
};

// A thread keeps at most 3 × 8 MiB here; a fourth image alive at the same time gets an allocation
// of its own.
constexpr size_t kPoolSlots = 3;
constexpr size_t kPoolMaxBytes = size_t{8} << 20;  // larger images get memory of their own

// Takes the first slot that is not lent out, even if a later free one is larger. The bytes are not
// cleared, so the caller must write all of them. `out` stays valid as long as a copy of the
// returned owner exists.
std::shared_ptr<const void> lendBuffer(size_t bytes, uint8_t*& out) {
  thread_local std::array<std::shared_ptr<PooledBuffer>, kPoolSlots> pool;
  if (bytes <= kPoolMaxBytes) {
    for (auto& slot : pool) {
      if (!slot) slot = std::make_shared<PooledBuffer>();
      if (slot->lent.load(std::memory_order_acquire)) continue;
      // The slot is free here, so no view still points at the memory that reset() releases.
      if (slot->capacity < bytes) {
        slot->data.reset(new uint8_t[bytes]);
        slot->capacity = bytes;
      }
      // Relaxed order is enough: the pool is thread_local, so no other thread ever sets this flag
      // to true.
      slot->lent.store(true, std::memory_order_relaxed);
      out = slot->data.get();
      // The deleter frees no memory, it only clears the flag. Its copy of the slot pointer keeps
      // the buffer alive even when the lending thread, and its pool with it, ends before the image
      // does.
      return std::shared_ptr<const void>(
          out, [keep = slot](const void*) { keep->lent.store(false, std::memory_order_release); });
    }
  }
  // Reached for a large image or when every slot is lent out; this memory is freed with its last
  // owner and does not return to the pool.
  std::shared_ptr<uint8_t[]> own(new uint8_t[std::max<size_t>(bytes, 1)]);
  out = own.get();
  return own;
}

tqv::FrameView newRgbImage(uint64_t rows, uint64_t columns, uint8_t*& data) {
  const size_t bytes = rows * columns * 3;
  // Must come before the view is built, since it sets `data`. A 256 × 256 tile takes 196608 bytes
  // with a row stride of 768.
  auto owner = lendBuffer(bytes, data);
  return tqv::FrameView(tqv::DType::u8, rows, columns, 3, static_cast<int64_t>(columns * 3), 3, 1, data,
                        std::move(owner));
}

// Gamma tables of the display settings met lately on this thread, most recent first. The page
// asks for every tile of a view with the same settings, so tables are built once per view.
constexpr size_t kGammaTablesKept = 12;

// Searches this thread's list and moves a hit to the front. A miss creates a table whose powers
// are not computed yet; the kernels fill in the index range they meet while running. A table
// therefore changes during a render and must stay with one thread.
std::shared_ptr<GammaTable> gammaTable(tqv::DType dtype, bool hasOffset, double offset, double m, double gamma) {
  thread_local std::vector<std::shared_ptr<GammaTable>> tables;
  for (size_t i = 0; i < tables.size(); ++i) {
    if (tables[i]->matches(dtype, hasOffset, offset, m, gamma)) {
      // Moves entry i to the front and keeps the order of the rest: with A B C D and a hit at i =
      // 2 the list becomes C A B D.
      std::rotate(tables.begin(), tables.begin() + static_cast<std::ptrdiff_t>(i),
                  tables.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      return tables.front();
    }
  }
  auto t = std::make_shared<GammaTable>(dtype, hasOffset, offset, m, gamma);
  // Drops the table unused for longest. A plan that uses it still holds its own shared pointer,
  // which matters because one plan can ask for more than 12 tables (5 channels × 3 planes = 15).
  if (tables.size() == kGammaTablesKept) tables.pop_back();
  tables.insert(tables.begin(), t);
  return t;
}

// Working memory of the kernels; it only grows, and keeps whatever the previous render left in it.
struct Scratch {
  std::vector<double> values;
  std::vector<int32_t> indices;
};

// Call it once the plan is complete, as the sizes depend on it. A resize can move the arrays, so
// pointers from an earlier call must not be kept.
Scratch& threadScratch(const RenderPlan& plan) {
  thread_local Scratch s;
  if (s.values.size() < plan.scratchDoubles()) s.values.resize(plan.scratchDoubles());
  if (s.indices.size() < plan.scratchIndices()) s.indices.resize(plan.scratchIndices());
  return s;
}

// ---- planning -------------------------------------------------------------------------------

struct Inputs {
  // These spans only refer to the caller's arrays, which must outlive the render.
  std::span<const tqv::FrameView> src;
  std::span<const RgbColor> colors;
  std::span<const double> scales;
  // Absent gammas are not the same as gammas of 1.0: with gammas a negative v is clamped to 0
  // before mixing, without them it stays negative and lowers the sum of the channels.
  std::optional<std::span<const double>> offsets, gammas;
  // Whether later channels are added (true) or screen-blended (false); absent: decided from
  // the colours given.
  std::optional<bool> orthogonal;
};

void checkInputs(const Inputs& in) {
  // Tested first because the size comparison below reads src[0].
  if (in.src.empty()) throw tqv::InvalidArgumentError("no channel to render");
  const size_t n = in.src.size();
  auto sizeError = [&](const char* what, size_t got) {
    return tqv::InvalidArgumentError(std::string(what) + ": " + std::to_string(got) + " given for " +
                                     std::to_string(n) + " channels");
  };
  if (in.colors.size() != n) throw sizeError("colors", in.colors.size());
  if (in.scales.size() != n) throw sizeError("scales", in.scales.size());
  if (in.offsets && in.offsets->size() != n) throw sizeError("offsets", in.offsets->size());
  if (in.gammas && in.gammas->size() != n) throw sizeError("gammas", in.gammas->size());
  for (const auto& s : in.src) {
    if (s.components() != 1)
      throw tqv::InvalidArgumentError("a channel has " + std::to_string(s.components()) + " components, not 1");
    // The plan has a single rows × columns, taken from channel 0, and the kernels walk every
    // channel by it; a smaller channel would be read past its end.
    if (s.height() != in.src[0].height() || s.width() != in.src[0].width())
      throw tqv::InvalidArgumentError("channels of different sizes");
  }
}

// Largest |sample| of the type. For signed types that is the negative end, 128 rather than 127 for
// i8. Floating-point types give infinity, which makes screenedPlanesStayFinite answer false.
double largestMagnitude(tqv::DType t) {
  switch (t) {
    case tqv::DType::u8:
      return 255.0;
    case tqv::DType::i8:
      return 128.0;
    case tqv::DType::u16:
      return 65535.0;
    case tqv::DType::i16:
      return 32768.0;
    case tqv::DType::u32:
      return 4294967295.0;
    case tqv::DType::i32:
      return 2147483648.0;
    case tqv::DType::i64:
      return 9223372036854775808.0;
    default:
      return std::numeric_limits<double>::infinity();
  }
}

// A channel whose colour has no part in a plane contributes v = (sample + o) × ±0 there: ±0
// for integer samples and a finite shift (with a gamma: the constant pow(0, g), see below).
// For 8-bit output such a contribution may be left out when that cannot change a byte:
//  - added (orthogonal colours): plane + ±0 is the plane, and ±0 + v is v, up to the sign of
//    a zero, which no byte shows;
//  - screen-blended: plane + ±0 − plane × ±0 is the plane as long as the plane is finite, which
//    holds when every |v| is bounded and prod(1 + |v|) < e^690 over all contributions.
bool isIntegerSample(tqv::DType t) { return !tqv::dtypeIsFloat(t); }

// Since |a + v − a × v| ≤ |a| + |v| + |a| × |v|, 1 + |plane| never exceeds the product of all 1 +
// |v|. The logarithms are summed because the product itself could overflow. All three planes go
// into one sum, which is stricter than a test per plane. Two white u8 channels with scale 1/255
// and no offset give 6 × ln 2 ≈ 4.16, far below 690; the largest double is about e^709.
bool screenedPlanesStayFinite(const Inputs& in) {
  if (in.gammas) return false;
  double logBound = 0.0;
  for (size_t j = 0; j < in.src.size(); ++j) {
    const double o = in.offsets ? (*in.offsets)[j] : 0.0;
    const double x = largestMagnitude(in.src[j].dtype()) + std::fabs(o);
    if (!std::isfinite(x)) return false;
    for (int k = 0; k < 3; ++k) {
      const double m = in.colors[j][k] * in.scales[j];
      if (!std::isfinite(m)) return false;
      logBound += std::log1p(x * std::fabs(m));
    }
  }
  return logBound < 690.0;
}

struct PlannedRender {
  RenderPlan plan;
  std::vector<std::shared_ptr<GammaTable>> tables;  // kept alive for the run
};

// The first pass describes each channel's memory, the second builds the steps of each plane, and
// the last finds table lookups that planes can share. With skipZeroParts, steps that cannot change
// an output byte are left out.
void planMixing(PlannedRender& pr, const Inputs& in, bool force_orthogonal, bool skipZeroParts) {
  RenderPlan& plan = pr.plan;
  plan.rows = in.src[0].height();
  plan.columns = in.src[0].width();
  // force_orthogonal wins, then the caller's own decision; the colours are consulted only when
  // neither is given.
  const bool orthogonal = force_orthogonal || (in.orthogonal ? *in.orthogonal : is_colors_orthogonal(in.colors));
  const MixOp later = orthogonal ? MixOp::Add : MixOp::Screen;
  const bool screenSkips = skipZeroParts && !orthogonal && screenedPlanesStayFinite(in);

  plan.channels.resize(in.src.size());
  for (size_t j = 0; j < in.src.size(); ++j) {
    const tqv::FrameView& s = in.src[j];
    detail::ChannelSource& ch = plan.channels[j];
    ch.dtype = s.dtype();
    ch.data = s.data();
    ch.rowStride = s.rowStride();
    ch.pixelStride = s.pixelStride();
    ch.hasOffset = in.offsets.has_value();
    ch.offset = in.offsets ? (*in.offsets)[j] : 0.0;
  }
  for (int k = 0; k < 3; ++k) {
    auto& steps = plan.steps[k];
    steps.clear();
    for (size_t j = 0; j < in.src.size(); ++j) {
      detail::ChannelSource& ch = plan.channels[j];
      MixStep st;
      st.channel = static_cast<uint32_t>(j);
      // Example: a window from 100 to 300 has offset −100 and scale 0.005; with a colour part of
      // 0.5, m is 0.0025. Sample 200 gives (200 − 100) × 0.0025 = 0.25, which becomes byte 63
      // (63.75 truncated).
      st.m = in.colors[j][k] * in.scales[j];
      if (in.gammas) {
        st.gamma = (*in.gammas)[j];
        if (st.m == 0.0) {
          // (sample + o) × ±0 is ±0 or NaN, both 0 once clamped: the same power everywhere.
          st.source = ValueSource::Constant;
          // Not always 0: a gamma of 0 gives 1 and a negative gamma gives infinity, so the value
          // is tested before the step is left out.
          st.constant = std::pow(0.0, st.gamma);
          // Only when adding. Under screening a plane may have become infinite, and infinity × 0
          // is NaN, which turns the byte from 255 into 0; the step has to stay.
          if (skipZeroParts && orthogonal && st.constant == 0.0) continue;
        } else if (GammaTable::supports(ch.dtype)) {
          // Samples of these types have at most 65536 different values, so each power is computed
          // once per table instead of once per pixel.
          st.source = ValueSource::Table;
          pr.tables.push_back(gammaTable(ch.dtype, ch.hasOffset, ch.offset, st.m, st.gamma));
          // The step holds a raw pointer; pr.tables owns the table. Growth of that vector moves
          // the shared pointers, not the tables, so earlier steps stay valid.
          st.table = pr.tables.back().get();
          ch.needIndices = true;
        } else {
          // 32- and 64-bit samples have too many values for a table; the kernel calls pow for each
          // pixel.
          st.source = ValueSource::Power;
          ch.needValues = true;
        }
      } else {
        // Float samples are excluded because NaN or infinity times 0 is NaN, which does show in
        // the output; a non-finite offset has the same effect.
        const bool zero = st.m == 0.0 && isIntegerSample(ch.dtype) && std::isfinite(ch.offset);
        if (zero && skipZeroParts && (orthogonal || screenSkips)) continue;
        st.source = ValueSource::Linear;
        ch.needValues = true;
      }
      // Decided after the skips, so the first step kept overwrites what the previous block left in
      // the plane. With a red and a green channel, added, the green plane has one step, channel 1
      // with Set. A plane left without steps is zeroed by the kernel.
      st.op = steps.empty() ? MixOp::Set : later;
      steps.push_back(st);
    }
  }
  // Table lookups shared by several steps: the first step (in the order the planes are mixed)
  // fills a slot, the others read it.
  for (int k = 0; k < 3; ++k)
    for (MixStep& st : plan.steps[k]) {
      // A slot of 0 or more means that an earlier plane's step already made this one a reader.
      if (st.source != ValueSource::Table || st.slot >= 0) continue;
      bool shared = false;
      // Only later planes are searched: the kernel mixes R, then G, then B, so a slot is filled
      // before it is read. For a white channel m is the same in all planes; its R step fills the
      // slot, and G and B read it. Equal settings that ended up in two separate tables are just
      // not shared.
      for (int k2 = k + 1; k2 < 3; ++k2)
        for (MixStep& other : plan.steps[k2])
          if (other.source == ValueSource::Table && other.channel == st.channel && other.table == st.table) {
            // Readers get the current value of plan.slots; the filling step takes the same number
            // below, and only then is the count raised.
            other.slot = static_cast<int32_t>(plan.slots);
            shared = true;
          }
      if (shared) {
        st.slot = static_cast<int32_t>(plan.slots++);
        st.fillsSlot = true;
      }
    }
}

// The scratch pointers are valid for this run only; the next render on the thread may move the
// memory.
void runPlan(RenderPlan& plan) {
  Scratch& s = threadScratch(plan);
  plan.scratch = s.values.data();
  plan.indexScratch = s.indices.data();
  detail::runRenderPlan(plan);
}

tqv::FrameView renderRgb8(const Inputs& in, std::span<const tqv::LabelArray>* binsrc,
                          std::span<const RgbColor> bincolors, std::span<const double> binscales) {
  // Everything is checked before an output buffer is borrowed; a null binsrc means that there is
  // no overlay.
  checkInputs(in);
  PlannedRender pr;
  planMixing(pr, in, false, true);
  RenderPlan& plan = pr.plan;
  if (binsrc) {
    const size_t nb = binsrc->size();
    if (bincolors.size() != nb || binscales.size() != nb)
      throw tqv::InvalidArgumentError("bincolors and binscales must have one entry per layer");
    // Also set for an empty list of layers. The blend then has mask 0 everywhere, pixel × 1 + 0 ×
    // 0, and the bytes equal the plain rendering.
    plan.overlay = true;
    for (size_t b = 0; b < nb; ++b) {
      const tqv::LabelArray& lab = (*binsrc)[b];
      // The kernel reads labels at y × columns + x, with no stride of their own, so a layer must
      // be packed and exactly as large as the tile.
      if (lab.height != plan.rows || lab.width != plan.columns || lab.data.size() != lab.height * lab.width)
        throw tqv::InvalidArgumentError("a binary layer of " + std::to_string(lab.height) + " x " +
                                        std::to_string(lab.width) + " for a tile of " + std::to_string(plan.rows) +
                                        " x " + std::to_string(plan.columns));
      detail::LayerSource ls;
      ls.data = lab.data.data();
      // A label counts as 1.0 when present, so m is the layer's whole contribution. Colour (1, 0,
      // 0) with scale 0.5 turns a pixel's red value P into P × 0.5 + 0.25.
      for (int k = 0; k < 3; ++k) ls.m[k] = bincolors[b][k] * binscales[b];
      plan.layers.push_back(ls);
    }
  }
  uint8_t* data = nullptr;
  tqv::FrameView out = newRgbImage(plan.rows, plan.columns, data);
  plan.sink = detail::Sink::Rgb8;
  plan.rgb = data;
  plan.rgbRowStride = static_cast<int64_t>(plan.columns * 3);
  runPlan(plan);
  return out;
}

// ---- encoders -------------------------------------------------------------------------------

// A packed copy when the rows are not laid out as the encoders read them.
const uint8_t* packedRgb(const tqv::FrameView& rgb, int64_t& pitch, std::vector<uint8_t>& copy) {
  if (rgb.dtype() != tqv::DType::u8 || rgb.components() != 3)
    throw tqv::InvalidArgumentError("an RGB image is rows x columns x 3 uint8");
  const uint64_t w = rgb.width(), h = rgb.height();
  // Gaps between rows are accepted and reported through `pitch`; a view with rows stored bottom up
  // (negative stride) or overlapping is copied. At width 100 a stride of 304 passes and −300 does
  // not.
  if (rgb.compStride() == 1 && rgb.pixelStride() == 3 && rgb.rowStride() >= static_cast<int64_t>(3 * w)) {
    pitch = rgb.rowStride();
    return rgb.data();
  }
  // The caller owns `copy` because the returned pointer leads into it; otherwise the pointer leads
  // into the image itself.
  copy.resize(h * w * 3);
  for (uint64_t y = 0; y < h; ++y)
    for (uint64_t x = 0; x < w; ++x)
      for (uint64_t c = 0; c < 3; ++c) copy[(y * w + x) * 3 + c] = *rgb.ptr(y, x, c);
  pitch = static_cast<int64_t>(3 * w);
  return copy.data();
}

void checkEncodable(const tqv::FrameView& rgb) {
  constexpr uint64_t kMax = 65500;  // the largest side either codec takes
  // This limit also keeps the encoders' casts of width and height to int and uint32_t in range, so
  // it must run before them.
  if (rgb.height() == 0 || rgb.width() == 0 || rgb.height() > kMax || rgb.width() > kMax)
    throw tqv::ValueError("cannot encode an image of " + std::to_string(rgb.height()) + " x " +
                          std::to_string(rgb.width()) + " pixels");
}

// One per thread, kept between images so that tiles need neither a new handle nor a new buffer.
// capacity is 0 whenever buffer is null.
struct JpegEncoder {
  tjhandle handle = nullptr;
  unsigned char* buffer = nullptr;
  unsigned long capacity = 0;
  ~JpegEncoder() {
    if (buffer) tjFree(buffer);
    if (handle) tjDestroy(handle);
  }
};

std::string encodeJpeg(const tqv::FrameView& rgb) {
  thread_local JpegEncoder enc;
  if (!enc.handle) {
    enc.handle = tjInitCompress();
    // There is no handle to ask yet, so the library's general error text is used.
    if (!enc.handle) throw tqv::RuntimeError(std::string("JPEG encoder: ") + tjGetErrorStr2(nullptr));
  }
  std::vector<uint8_t> copy;
  int64_t pitch = 0;
  const uint8_t* data = packedRgb(rgb, pitch, copy);
  const int w = static_cast<int>(rgb.width()), h = static_cast<int>(rgb.height());
  const unsigned long worst = tjBufSize(w, h, TJSAMP_420);
  // The thread does not hold on to a buffer this large; the library allocates one starting from a
  // null pointer.
  if (worst > kPoolMaxBytes) {  // a large image: memory of its own, grown by the encoder
    unsigned char* out = nullptr;
    unsigned long size = 0;
    const int rc =
        tjCompress2(enc.handle, data, w, static_cast<int>(pitch), h, TJPF_RGB, &out, &size, TJSAMP_420, 75, 0);
    // Takes ownership before rc is tested, so that the memory is also freed when the compression
    // failed.
    std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(out, tjFree);
    if (rc != 0) throw tqv::RuntimeError(std::string("JPEG encoder: ") + tjGetErrorStr2(enc.handle));
    return std::string(reinterpret_cast<const char*>(out), size);
  }
  // Tiles: a buffer of the worst-case size kept for the thread, so the encoder never grows it.
  if (enc.capacity < worst) {
    if (enc.buffer) tjFree(enc.buffer);
    enc.buffer = tjAlloc(static_cast<int>(worst));
    // After a failed allocation the capacity is 0, so the next call allocates again instead of
    // using a null buffer.
    enc.capacity = enc.buffer ? worst : 0;
    if (!enc.buffer) throw tqv::RuntimeError("JPEG encoder: out of memory");
  }
  unsigned char* out = enc.buffer;
  // On entry the room in the buffer, on return the length of the JPEG.
  unsigned long size = enc.capacity;
  const int rc = tjCompress2(enc.handle, data, w, static_cast<int>(pitch), h, TJPF_RGB, &out, &size, TJSAMP_420, 75, 0);
  // The library has then released the old buffer; keeping that pointer would free it twice. This
  // comes before the test of rc, so that the pointer is right after a failure too.
  if (out != enc.buffer) {  // grown by the encoder after all: keep the new buffer
    enc.buffer = out;
    enc.capacity = size;
  }
  if (rc != 0) throw tqv::RuntimeError(std::string("JPEG encoder: ") + tjGetErrorStr2(enc.handle));
  return std::string(reinterpret_cast<const char*>(out), size);
}

std::string encodePng(const tqv::FrameView& rgb) {
  std::vector<uint8_t> copy;
  int64_t pitch = 0;
  const uint8_t* data = packedRgb(rgb, pitch, copy);
  const uint64_t w = rgb.width(), h = rgb.height();
  // `copy` is unused at this point, because packedRgb fills it only with pitch 3 × w, so resizing
  // it cannot invalidate `data`.
  if (pitch != static_cast<int64_t>(3 * w)) {  // rows with gaps: the encoder takes packed rows
    copy.resize(h * w * 3);
    for (uint64_t y = 0; y < h; ++y)
      std::memcpy(copy.data() + y * w * 3, data + static_cast<int64_t>(y) * pitch, w * 3);
    data = copy.data();
  }
  std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> ctx(spng_ctx_new(SPNG_CTX_ENCODER), spng_ctx_free);
  if (!ctx) throw tqv::RuntimeError("PNG encoder: out of memory");
  auto check = [](int rc) {
    if (rc != 0) throw tqv::RuntimeError(std::string("PNG encoder: ") + spng_strerror(rc));
  };
  // Makes the encoder collect the PNG in memory, where spng_get_png_buffer picks it up; it has to
  // be set before encoding starts.
  check(spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1));
  spng_ihdr ihdr{};
  ihdr.width = static_cast<uint32_t>(w);
  ihdr.height = static_cast<uint32_t>(h);
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
  check(spng_set_ihdr(ctx.get(), &ihdr));
  check(spng_encode_image(ctx.get(), data, h * w * 3, SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE));
  size_t len = 0;
  int err = 0;
  // The buffer now belongs to this function and is released with std::free, separately from the
  // context.
  std::unique_ptr<void, void (*)(void*)> png(spng_get_png_buffer(ctx.get(), &len, &err), std::free);
  // A null buffer with err still 0 is reported as an internal error, so that check always throws
  // and no null pointer reaches the string.
  if (!png) check(err ? err : SPNG_EINTERNAL);
  return std::string(static_cast<const char*>(png.get()), len);
}

}  // namespace

// ---- public operations ----------------------------------------------------------------------

bool is_colors_orthogonal(std::span<const RgbColor> colors) {
  // Red (1, 0, 0) and green (0, 1, 0) sum to (1, 1, 0) and are added; a further yellow (1, 1, 0)
  // brings red to 2, so the channels are screened. No colours at all give true. Scales play no
  // part.
  double r = 0.0, g = 0.0, b = 0.0;
  for (const RgbColor& c : colors) {
    r = r + c[0];
    g = g + c[1];
    b = b + c[2];
  }
  return r <= 1.0 && g <= 1.0 && b <= 1.0;
}

WorkingImage _render_nparray_into_rgb(std::span<const tqv::FrameView> src, std::span<const RgbColor> colors,
                                      std::span<const double> scales, std::optional<std::span<const double>> offsets,
                                      std::optional<std::span<const double>> gammas, bool force_orthogonal) {
  ScopedTimer timer("_render_nparray_into_rgb");
  const Inputs in{src, colors, scales, offsets, gammas, std::nullopt};
  checkInputs(in);
  PlannedRender pr;
  planMixing(pr, in, force_orthogonal, false);  // keep the exact signs of zero in the planes
  RenderPlan& plan = pr.plan;
  WorkingImage img;
  img.rows = plan.rows;
  img.columns = plan.columns;
  for (int k = 0; k < 3; ++k) {
    // Each plane gets its full size before its address goes into the plan, and must not be resized
    // until runPlan returns.
    img.planes[k].resize(plan.rows * plan.columns);
    plan.planes[k] = img.planes[k].data();
  }
  plan.sink = detail::Sink::Planes;
  runPlan(plan);
  return img;
}

tqv::FrameView render_nparray_into_rgb(std::span<const tqv::FrameView> src, std::span<const RgbColor> colors,
                                       std::span<const double> scales, std::optional<std::span<const double>> offsets,
                                       std::optional<std::span<const double>> gammas, std::optional<bool> orthogonal) {
  ScopedTimer timer("render_nparray_into_rgb");
  return renderRgb8(Inputs{src, colors, scales, offsets, gammas, orthogonal}, nullptr, {}, {});
}

tqv::FrameView render_nparray_into_overlay_rgb(std::span<const tqv::FrameView> src, std::span<const RgbColor> colors,
                                               std::span<const double> scales,
                                               std::optional<std::span<const double>> offsets,
                                               std::optional<std::span<const double>> gammas,
                                               std::span<const tqv::LabelArray> binsrc,
                                               std::span<const RgbColor> bincolors, std::span<const double> binscales,
                                               std::optional<bool> orthogonal) {
  ScopedTimer timer("render_nparray_into_overlay_rgb");
  return renderRgb8(Inputs{src, colors, scales, offsets, gammas, orthogonal}, &binsrc, bincolors, binscales);
}

tqv::FrameView _passthrough_8bit_rgb(const tqv::FrameView& raw) {
  // The kernel reads three components of one byte each without looking at the type, so the layout
  // is checked here.
  if (raw.dtype() != tqv::DType::u8 || raw.components() != 3)
    throw tqv::InvalidArgumentError("the pass-through takes rows x columns x 3 uint8");
  uint8_t* data = nullptr;
  // The result has memory of its own, so the stored tile stays unchanged and need not outlive it.
  tqv::FrameView out = newRgbImage(raw.height(), raw.width(), data);
  detail::swapFirstAndThird(raw, data);
  return out;
}

std::pair<std::string, std::string> _rgb_to_jpeg_bytes(const tqv::FrameView& rgb, std::string_view format) {
  ScopedTimer timer("_rgb_to_jpeg_bytes");
  std::string fmt(format);
  // The cast to unsigned char is needed because tolower is undefined for negative char values.
  for (char& c : fmt) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (fmt == "jpeg") {
    // Checked only once the format is known, so an unknown format is reported as such even for an
    // empty image.
    checkEncodable(rgb);
    return {"image/jpeg", encodeJpeg(rgb)};
  }
  if (fmt == "png") {
    checkEncodable(rgb);
    return {"image/png", encodePng(rgb)};
  }
  throw tqv::ValueError("Unknown format: " + fmt);
}

}  // namespace tqvserver
