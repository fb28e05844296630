/*
 * Implements the shared half of a chunk container: it decodes per-image records from named chunks,
 * builds and reads an image pyramid, and parses chunk names back into numbers. Derived data is
 * computed inside loader lambdas handed to holder members, so frame count, component count and
 * element type come from imageAttributes(), which the other readers call first. Pyramid reads look
 * for a stored level and fall back to larger ones, then to the full image, and halve the result
 * down to the requested size. Pyramid writes run the same 2 x 2 kernel, each level made from the
 * one before it.
 */
#include "tqvfile/base.h"

#include <cmath>
#include <type_traits>

#include "internal/byte_reader.h"
#include "tqvfile/log.h"

namespace tqv {

// Attributes given in the options are put in the holder up front, so imageAttributes() can answer
// before such a chunk exists.
BaseChunker::BaseChunker(const ChunkerOptions& options) : maxFrameBytes_(options.maxFrameBytes) {
  if (options.with_image_attributes) _image_attributes.set(*options.with_image_attributes);
}

// ---- records ----------------------------------------------------------------------------------

const ImageAttributes& BaseChunker::imageAttributes() const {
  // The LV record wins when both forms are present. setImageAttributes() writes only that form, so
  // its value takes precedence over a var chunk left in place.
  return *_image_attributes.get([this] {
    if (auto lv = chunk(TQV_CHUNK_NAME_ImageAttributesLV)) return ImageAttributes::from_lv(*lv);
    if (auto var = chunk(TQV_CHUNK_NAME_ImageAttributes)) return ImageAttributes::from_var(*var);
    throw RuntimeError("Missing ImageAttributes");
  });
}

void BaseChunker::setImageAttributes(const ImageAttributes& attributes) {
  if (is_readonly()) throw PermissionError("Cannot set ImageAttributes to readonly chunker");
  // The chunk is written before the held record is replaced; if setChunk throws, the set below is
  // not reached.
  setChunk(TQV_CHUNK_NAME_ImageAttributesLV, attributes.to_lv());
  _image_attributes.set(attributes);
}

// Brings the held attributes in line with raw chunk bytes without writing a chunk. Other names are
// ignored.
void BaseChunker::_set_metadata(std::string_view name, std::string_view data) {
  if (name == TQV_CHUNK_NAME_ImageAttributesLV) _image_attributes.set(ImageAttributes::from_lv(data));
}

// ---- cache arrays -----------------------------------------------------------------------------

template <class T>
std::shared_ptr<const std::vector<T>> BaseChunker::readCacheArray(std::string_view name) const {
  // A missing chunk yields nullptr and leaves the fallback to the caller, whereas a chunk that is
  // too short throws. Values beyond the frame count are ignored.
  auto payload = chunk(name);
  if (!payload) return nullptr;
  const uint64_t count = imageAttributes().uiSequenceCount;
  detail::ByteReader r(detail::asBytes(*payload));
  // Dividing the payload size avoids the overflow that count * sizeof(T) could have, and checking
  // first keeps the reserve below within what the payload really holds.
  if (r.remaining() / sizeof(T) < count)
    throw RuntimeError(std::string(name) + " holds " + std::to_string(r.remaining() / sizeof(T)) +
                       " values, expected " + std::to_string(count));
  auto out = std::make_shared<std::vector<T>>();
  out->reserve(count);
  for (uint64_t i = 0; i < count; ++i) out->push_back(r.le<T>());
  return out;
}

std::shared_ptr<const std::vector<double>> BaseChunker::acqTimes() const {
  return _acq_times.get([this] {
    if (auto t = readCacheArray<double>(TQV_CHUNK_NAME_AcqTimesCache)) {
      bool increasing = true;
      // Times must rise strictly: one repeated or smaller value, or a NaN next to another value,
      // discards the whole array in favour of the synthetic times below. Arrays of zero or one
      // value pass.
      for (size_t i = 1; i < t->size() && increasing; ++i) increasing = (*t)[i] > (*t)[i - 1];
      if (increasing) return *t;
    }
    std::vector<double> v(imageAttributes().uiSequenceCount);
    // Evenly spaced substitute times: 0, 10, 20 and so on, one per frame.
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<double>(i) * 10.0;
    return v;
  });
}

std::shared_ptr<const std::vector<double>> BaseChunker::acqTimes2() const {
  // The optional lets "chunk absent" be held as a result too, distinct from an empty array.
  auto v = _acq_times2.get([this]() -> std::optional<std::vector<double>> {
    if (auto t = readCacheArray<double>(TQV_CHUNK_NAME_AcqTimes2Cache)) return *t;
    return std::nullopt;
  });
  // Tests the optional inside the holder's result, not the shared pointer.
  if (!*v) return nullptr;
  // Aliasing constructor: the returned pointer addresses the vector inside the optional but shares
  // ownership of the optional itself, so no copy is made and the vector lives as long as the
  // caller needs it.
  return std::shared_ptr<const std::vector<double>>(v, &**v);
}

std::shared_ptr<const std::vector<uint32_t>> BaseChunker::acqFrames() const {
  auto v = _acq_frames.get([this]() -> std::optional<std::vector<uint32_t>> {
    if (auto t = readCacheArray<uint32_t>(TQV_CHUNK_NAME_AcqFramesCache)) return *t;
    return std::nullopt;
  });
  if (!*v) return nullptr;
  return std::shared_ptr<const std::vector<uint32_t>>(v, &**v);
}

std::shared_ptr<const CompFrameRange> BaseChunker::compFrameRange() const {
  return _comp_range.get([this] {
    const auto& a = imageAttributes();
    const uint64_t frames = a.uiSequenceCount;
    CompFrameRange out(a.uiComp);
    for (uint32_t c = 0; c < a.uiComp; ++c) {
      auto& [mins, maxs] = out[c];
      auto payload = chunk(formatChunkName(TQV_CHUNK_FORMAT_FloatCompRangeCache_1p, {c}));
      if (payload) {
        detail::ByteReader r(detail::asBytes(*payload));
        // Each frame takes 8 bytes, a 32-bit float minimum followed by its maximum.
        if (r.remaining() / 8 < frames)
          throw RuntimeError("component range " + std::to_string(c) + " holds fewer than " + std::to_string(frames) +
                             " frames");
        for (uint64_t f = 0; f < frames; ++f) {
          mins.push_back(r.le<float>());
          maxs.push_back(r.le<float>());
        }
      } else {
        mins.assign(frames, 0.0);
        // Without a chunk the range is everything the bit depth can express: 12 bits give 0 to
        // 4095 for each frame.
        maxs.assign(frames, std::ldexp(1.0, a.uiBpcInMemory) - 1.0);
      }
    }
    return out;
  });
}

CompRange BaseChunker::compRange() const {
  auto fr = compFrameRange();
  CompRange out;
  for (const auto& [mins, maxs] : *fr) {
    // Seeding from the first frame avoids an artificial starting bound; with no frames both ends
    // stay NaN.
    double lo = mins.empty() ? NAN : mins[0], hi = maxs.empty() ? NAN : maxs[0];
    for (double v : mins) lo = std::min(lo, v);
    for (double v : maxs) hi = std::max(hi, v);
    out.push_back({lo, hi});
  }
  return out;
}

// ---- pyramid ----------------------------------------------------------------------------------

DType BaseChunker::accumulatorType(const ImageAttributes& a) {
  DType acc = a.safe_dtype();
  // Four 32-bit samples can overflow a 32-bit sum: widen for those element types.
  if (acc == DType::i32 && a.componentBytes() >= 4) return DType::i64;
  return acc;
}

namespace {

template <class A>
void halveTyped(FrameView& dst, const FrameView& src) {
  const uint64_t rows = dst.height(), cols = dst.width(), comps = dst.components();
  for (uint64_t r = 0; r < rows; ++r) {
    for (uint64_t c = 0; c < cols; ++c) {
      for (uint64_t k = 0; k < comps; ++k) {
        A s = A{0};
        // Both kernels add the four samples in this same order, so floating-point rounding agrees
        // whichever one runs.
        s += src.at<A>(2 * r, 2 * c, k);
        s += src.at<A>(2 * r + 1, 2 * c, k);
        s += src.at<A>(2 * r, 2 * c + 1, k);
        s += src.at<A>(2 * r + 1, 2 * c + 1, k);
        A q;
        if constexpr (std::is_floating_point_v<A>) {
          q = std::floor(s / A{4});
        } else {
          // Integer division truncates towards zero, so negative sums are adjusted to round down
          // like floor: -5 gives -((5 + 3) / 4) = -2, and -4 gives -(7 / 4) = -1.
          q = s >= 0 ? s / 4 : -((-s + 3) / 4);
        }
        // Copying bytes puts no alignment demand on the destination.
        std::memcpy(dst.mutablePtr(r, c, k), &q, sizeof q);
      }
    }
  }
}

// Contiguous fast path: whole rows, no per-element stride arithmetic.
template <class A>
void halveContiguous(FrameView& dst, const FrameView& src) {
  const uint64_t rows = dst.height(), cols = dst.width(), comps = dst.components();
  const uint64_t srcRow = src.width() * comps;
  for (uint64_t r = 0; r < rows; ++r) {
    const A* s0 = reinterpret_cast<const A*>(src.ptr(2 * r, 0, 0));
    // The next row is found by element count alone, which holds only when rows have no padding
    // between them.
    const A* s1 = s0 + srcRow;
    A* d = reinterpret_cast<A*>(dst.mutablePtr(r, 0, 0));
    for (uint64_t c = 0; c < cols; ++c) {
      for (uint64_t k = 0; k < comps; ++k) {
        A s = A{0};
        // Components are interleaved, so horizontal neighbours lie comps elements apart. With
        // comps = 3, c = 1 and k = 2, the samples are at 8 and 11 in each row and the result goes
        // to 5.
        s += s0[2 * c * comps + k];
        s += s1[2 * c * comps + k];
        s += s0[(2 * c + 1) * comps + k];
        s += s1[(2 * c + 1) * comps + k];
        if constexpr (std::is_floating_point_v<A>) {
          d[c * comps + k] = std::floor(s / A{4});
        } else {
          d[c * comps + k] = s >= 0 ? s / 4 : -((-s + 3) / 4);
        }
      }
    }
  }
}

}  // namespace

void BaseChunker::_downsample_2x_linear(FrameView& dst, const FrameView& src) {
  if (dst.dtype() != src.dtype()) throw ValueError("kernel arrays differ in element type");
  // The halves are floored, so a source 5 rows high allows at most 2 destination rows.
  if (dst.height() > src.height() / 2 || dst.width() > src.width() / 2 || dst.components() != src.components())
    throw ValueError("destination larger than half the source");
  auto run = [&](auto tag) {
    using A = decltype(tag);
    // visitDType instantiates this lambda for its element types, so the choice is made at compile
    // time and kernels exist only for the four accumulator types; others throw at run time.
    if constexpr (std::is_same_v<A, int32_t> || std::is_same_v<A, int64_t> || std::is_same_v<A, float> ||
                  std::is_same_v<A, double>) {
      if (dst.contiguous() && src.contiguous() && reinterpret_cast<uintptr_t>(src.data()) % alignof(A) == 0)
        halveContiguous<A>(dst, src);
      else
        halveTyped<A>(dst, src);
    } else {
      throw ValueError(std::string("no pyramid kernel for ") + dtypeName(dst.dtype()));
    }
  };
  visitDType(dst.dtype(), run);
}

FrameView BaseChunker::scale_2xN_down_linear(const FrameView& image, int n) const {
  const auto& a = imageAttributes();
  const DType out = a.dtype();
  if (n <= 0) return image.cast(out);
  // Intermediate levels stay in the accumulator type, and the conversion to the stored type
  // happens once, after the last halving.
  FrameView cur = image.cast(accumulatorType(a));
  for (int i = 0; i < n; ++i) {
    FrameView next = FrameView::zeros(cur.dtype(), cur.height() / 2, cur.width() / 2, cur.components());
    _downsample_2x_linear(next, cur);
    cur = std::move(next);
  }
  return cur.cast(out);
}

FrameView BaseChunker::downsampledImage(uint64_t seqindex, uint64_t downsize, std::optional<Rect> rect) const {
  const auto& a = imageAttributes();
  (void)a.makeDownsampled(downsize);  // refuses a downsize of 2 or less before any lookup
  const uint64_t full = a.powSize();
  int k = 0;
  std::optional<FrameView> got;
  // Searches upwards for the nearest stored level. With a full size of 1024 and a request for 128,
  // if 128 and 256 are missing but 512 exists, k ends at 2 and the 512 level is halved twice. A
  // request at or above the full size skips the loop and returns the image unscaled.
  while (downsize < full) {
    try {
      got = readDownsampledImage(seqindex, downsize, rect);
      break;
    } catch (const NameNotInChunkmapError&) {
      logDebug("Downsampled (downsize=" + std::to_string(downsize) + ") image (index=" + std::to_string(seqindex) +
               ") not found!");
      // The rect is in the coordinates of the level being tried, so it doubles with the level to
      // cover the same area. It was passed by value, so the caller's copy is unchanged.
      if (rect) *rect = Rect{rect->x * 2, rect->y * 2, rect->w * 2, rect->h * 2};
      ++k;
      downsize *= 2;
    }
  }
  if (!got) got = image(seqindex, rect);
  return scale_2xN_down_linear(*got, k);
}

void BaseChunker::generateAndSetDownsampledImages(uint64_t seqindex, const FrameView& image) {
  const auto& a = imageAttributes();
  const DType acc = accumulatorType(a);
  const DType out = a.dtype();
  FrameView cur = image.cast(acc);
  // Each level's geometry comes from the full-resolution attributes and its own downsize, so the
  // level is stored under the name readers look for even when an odd size rounds a level's own
  // power size down.
  for (uint64_t ds : a.lowerPowSizeList()) {
    ImageAttributes level = a.makeDownsampled(ds);
    FrameView next = FrameView::zeros(acc, level.uiHeight, level.uiWidth, level.uiComp);
    // Works only if the sizes run from large to small, since each level is made from cur; the
    // kernel throws if a level exceeds half of its predecessor.
    _downsample_2x_linear(next, cur);
    // Only the stored copy is converted; next stays in the accumulator type to feed the following
    // level.
    setDownsampledImage(seqindex, ds, next.cast(out));
    cur = std::move(next);
  }
}

bool BaseChunker::hasDownsampledImages() const {
  const auto& a = imageAttributes();
  auto sizes = a.lowerPowSizeList();
  // An image with no lower levels reports false. Otherwise one missing level of one frame is
  // enough for false.
  if (sizes.empty()) return false;
  for (uint64_t f = 0; f < a.frameCount(); ++f)
    for (uint64_t ds : sizes)
      if (!hasChunk(formatChunkName(TQV_CHUNK_FORMAT_DownsampledColorData_2p, {ds, f}))) return false;
  return true;
}

// ---- names ------------------------------------------------------------------------------------

bool BaseChunker::isSkipChunk(std::string_view name) {
  return name == TQV_FILE_SIGNATURE || name == TQV_CHUNKMAP_SIGNATURE || name == TQV_FILEMAP_SIGNATURE;
}

std::optional<uint64_t> BaseChunker::isImageChunk(std::string_view name) {
  auto m = matchChunkNumbers(TQV_CHUNK_FORMAT_ImageDataSeq_1p, name);
  if (!m) return std::nullopt;
  return (*m)[0];
}

std::optional<std::pair<uint64_t, uint64_t>> BaseChunker::isDownsampledImageChunk(std::string_view name) {
  auto m = matchChunkNumbers(TQV_CHUNK_FORMAT_DownsampledColorData_2p, name);
  if (!m) return std::nullopt;
  // The name carries the downsize first and the frame second; the pair is returned the other way
  // round, so numbers (256, 7) become (7, 256).
  return std::make_pair((*m)[1], (*m)[0]);
}

std::optional<BaseChunker::RasterTileName> BaseChunker::isBinaryRasterData(std::string_view name) {
  // The name's last number moves to second place and a downsize of 1 is filled in: (5, 2, 3, 7)
  // becomes {5, 7, 1, 2, 3}. The shorter form has no tile numbers and gets 0, 0.
  if (auto m = matchChunkNumbers(TQV_CHUNK_FORMAT_TiledRasterBinaryData_4p, name))
    return RasterTileName{(*m)[0], (*m)[3], 1, (*m)[1], (*m)[2]};
  if (auto m = matchChunkNumbers(TQV_CHUNK_FORMAT_TiledRasterBinaryData_2p, name))
    return RasterTileName{(*m)[0], (*m)[1], 1, 0, 0};
  return std::nullopt;
}

std::optional<BaseChunker::RasterTileName> BaseChunker::isDownsampledBinaryRasterData(std::string_view name) {
  // Same layout as isBinaryRasterData, with the downsize taken from the name's second number: (5,
  // 256, 2, 3, 7) becomes {5, 7, 256, 2, 3}.
  if (auto m = matchChunkNumbers(TQV_CHUNK_FORMAT_DownsampledTiledRasterBinaryData_5p, name))
    return RasterTileName{(*m)[0], (*m)[4], (*m)[1], (*m)[2], (*m)[3]};
  if (auto m = matchChunkNumbers(TQV_CHUNK_FORMAT_DownsampledTiledRasterBinaryData_3p, name))
    return RasterTileName{(*m)[0], (*m)[2], (*m)[1], 0, 0};
  return std::nullopt;
}

}  // namespace tqv
