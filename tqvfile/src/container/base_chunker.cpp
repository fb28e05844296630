#include "tqvfile/base_chunker.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "internal/byte_reader.h"
#include "tqvfile/attributes.h"
#include "tqvfile/binary_layers.h"
#include "tqvfile/experiment/experiment_level.h"
#include "tqvfile/log.h"
#include "tqvfile/metadata/picture_metadata.h"
#include "tqvfile/textinfo.h"

namespace tqv {

BaseChunker::BaseChunker(const ChunkerOptions& options) : maxFrameBytes_(options.maxFrameBytes) {
  if (options.with_image_attributes) _image_attributes.set(*options.with_image_attributes);
  if (options.with_experiment) _experiment.set(*options.with_experiment);
  if (options.with_picture_metadata) _picture_metadata.set(*options.with_picture_metadata);
  if (options.with_image_text_info) _image_text_info.set(*options.with_image_text_info);
  if (options.with_binary_rle_metadata) _binary_rle_metadata.set(*options.with_binary_rle_metadata);
  if (options.with_binary_raster_metadata) _binary_tiled_raster_metadata.set(*options.with_binary_raster_metadata);
}

// ---- records ----------------------------------------------------------------------------------

const ImageAttributes& BaseChunker::imageAttributes() const {
  return *_image_attributes.get([this] {
    if (auto lv = chunk(TQV_CHUNK_NAME_ImageAttributesLV)) return ImageAttributes::from_lv(*lv);
    if (auto var = chunk(TQV_CHUNK_NAME_ImageAttributes)) return ImageAttributes::from_var(*var);
    throw RuntimeError("Missing ImageAttributes");
  });
}

void BaseChunker::setImageAttributes(const ImageAttributes& attributes) {
  if (is_readonly()) throw PermissionError("Cannot set ImageAttributes to readonly chunker");
  setChunk(TQV_CHUNK_NAME_ImageAttributesLV, attributes.to_lv());
  _image_attributes.set(attributes);
  _frame_geometry.reset();
}

void BaseChunker::_set_metadata(std::string_view name, std::string_view data) {
  if (name == TQV_CHUNK_NAME_ImageAttributesLV) {
    _image_attributes.set(ImageAttributes::from_lv(data));
    _frame_geometry.reset();
  }
  _set_binary_metadata(name, data);
}

uint64_t BaseChunker::attributesPosition() const {
  if (auto p = chunkPosition(TQV_CHUNK_NAME_ImageAttributesLV)) return *p;
  if (auto p = chunkPosition(TQV_CHUNK_NAME_ImageAttributes)) return *p;
  return 0;
}

const FrameGeometry& BaseChunker::frameGeometry() const {
  return *_frame_geometry.get([this] {
    const ImageAttributes& a = imageAttributes();
    const uint64_t at = attributesPosition();
    FrameGeometry g = a.frameGeometry(maxFrameBytes(), at);
    (void)checkedFrameCount();  // callers size per-frame state from the count
    if (is_readonly()) {
      // A stored frame is its bytes or a zlib stream of them; a file of this size holds no
      // larger frame, and reading one that is missing must not cost more than a real one.
      const uint64_t size = filesize();
      const uint64_t capacity = size > std::numeric_limits<uint64_t>::max() / kMaxInflateRatio
                                    ? std::numeric_limits<uint64_t>::max()
                                    : size * kMaxInflateRatio;
      if (g.imageBytes > capacity)
        throw CorruptFileError(at, "frame of " + std::to_string(g.imageBytes) + " bytes is more than a file of " +
                                       std::to_string(size) + " bytes can hold");
    }
    return g;
  });
}

FrameGeometry BaseChunker::levelGeometry(uint64_t downsize) const {
  (void)frameGeometry();  // a level is checked only after the frame it is made from
  return imageAttributes().makeDownsampled(downsize).frameGeometry(maxFrameBytes(), attributesPosition());
}

uint64_t BaseChunker::checkedFrameCount() const {
  const uint64_t count = imageAttributes().uiSequenceCount;
  if (is_readonly() && count > filesize())
    throw CorruptFileError(attributesPosition(), "frame count " + std::to_string(count) + " is more than a file of " +
                                                     std::to_string(filesize()) + " bytes can hold");
  return count;
}

// ---- cache arrays -----------------------------------------------------------------------------

template <class T>
std::shared_ptr<const std::vector<T>> BaseChunker::readCacheArray(std::string_view name) const {
  auto payload = chunk(name);
  if (!payload) return nullptr;
  const uint64_t count = checkedFrameCount();
  detail::ByteReader r(detail::asBytes(*payload));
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
      for (size_t i = 1; i < t->size() && increasing; ++i) increasing = (*t)[i] > (*t)[i - 1];
      if (increasing) return *t;
    }
    const uint64_t count = checkedFrameCount();
    // The count is a claim of the file with no bytes behind it here: bound what it allocates.
    if (count > maxFrameBytes() / sizeof(double))
      throw RuntimeError("acquisition times of " + std::to_string(count) + " frames exceed the array limit");
    std::vector<double> v(count);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<double>(i) * 10.0;
    return v;
  });
}

std::shared_ptr<const std::vector<double>> BaseChunker::acqTimes2() const {
  auto v = _acq_times2.get([this]() -> std::optional<std::vector<double>> {
    if (auto t = readCacheArray<double>(TQV_CHUNK_NAME_AcqTimes2Cache)) return *t;
    return std::nullopt;
  });
  if (!*v) return nullptr;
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
    const uint64_t frames = checkedFrameCount();
    // Components and frames are claims of the file; missing range chunks cost memory anyway. A
    // file holds at least one byte per component of every frame.
    const uint64_t perComponent = sizeof(CompFrameRange::value_type) + frames * 2 * sizeof(double);
    const bool beyondFile = is_readonly() && frames != 0 && a.uiComp > filesize() / frames;
    if (beyondFile || frames > maxFrameBytes() || a.uiComp > maxFrameBytes() / perComponent)
      throw RuntimeError("component ranges of " + std::to_string(a.uiComp) + " components x " + std::to_string(frames) +
                         " frames exceed the array limit");
    CompFrameRange out(a.uiComp);
    for (uint32_t c = 0; c < a.uiComp; ++c) {
      auto& [mins, maxs] = out[c];
      auto payload = chunk(formatChunkName(TQV_CHUNK_FORMAT_FloatCompRangeCache_1p, {c}));
      if (payload) {
        detail::ByteReader r(detail::asBytes(*payload));
        if (r.remaining() / 8 < frames)
          throw RuntimeError("component range " + std::to_string(c) + " holds fewer than " + std::to_string(frames) +
                             " frames");
        for (uint64_t f = 0; f < frames; ++f) {
          mins.push_back(r.le<float>());
          maxs.push_back(r.le<float>());
        }
      } else {
        mins.assign(frames, 0.0);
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
constexpr bool isAccumulator =
    std::is_same_v<A, int32_t> || std::is_same_v<A, int64_t> || std::is_same_v<A, float> || std::is_same_v<A, double>;

// Whether every value of S is a value of A, so that samples can be read as they are stored.
template <class S, class A>
constexpr bool fitsExactly = std::is_same_v<S, A> ||
                             (std::is_integral_v<S> && std::is_integral_v<A> &&
                              (sizeof(S) < sizeof(A) ||
                               (sizeof(S) == sizeof(A) && std::is_signed_v<S> == std::is_signed_v<A>)));

// The type four samples are summed in: exact for any four values (8- and 16-bit samples fit a
// 32-bit sum, which keeps the loop in 32-bit lanes).
template <class A, class S>
using SumType = std::conditional_t<
    std::is_floating_point_v<A>, A,
    std::conditional_t<(sizeof(S) <= 2), int32_t, std::conditional_t<(sizeof(A) <= 4), int64_t, __int128>>>;

template <class T>
bool alignedFor(const FrameView& v) {
  return reinterpret_cast<uintptr_t>(v.data()) % alignof(T) == 0 &&
         v.rowStride() % static_cast<int64_t>(alignof(T)) == 0;
}

// One destination value from its 2 x 2 block, added in the order (2r, 2c), (2r + 1, 2c),
// (2r, 2c + 1), (2r + 1, 2c + 1) and divided by 4 rounding towards minus infinity.
template <class A, class S>
inline A average4(S a, S b, S c, S d) {
  if constexpr (std::is_floating_point_v<A>) {
    A s = A{0};
    s += static_cast<A>(a);
    s += static_cast<A>(b);
    s += static_cast<A>(c);
    s += static_cast<A>(d);
    return std::floor(s / A{4});
  } else {
    using W = SumType<A, S>;
    return static_cast<A>((static_cast<W>(a) + static_cast<W>(b) + static_cast<W>(c) + static_cast<W>(d)) >> 2);
  }
}

// Halves src (element type S) into dst (accumulator type A); S must fit A exactly.
template <class A, class S>
void halveRows(FrameView& dst, const FrameView& src) {
  const uint64_t rows = dst.height(), cols = dst.width(), comps = dst.components();
  const bool packed = src.compStride() == static_cast<int64_t>(sizeof(S)) &&
                      src.pixelStride() == static_cast<int64_t>(comps * sizeof(S)) &&
                      dst.compStride() == static_cast<int64_t>(sizeof(A)) &&
                      dst.pixelStride() == static_cast<int64_t>(comps * sizeof(A)) && alignedFor<S>(src) &&
                      alignedFor<A>(dst);
  for (uint64_t r = 0; r < rows && cols > 0; ++r) {
    if (packed) {
      // Whole rows of packed pixels: plain indexing the compiler can vectorise.
      const S* __restrict s0 = reinterpret_cast<const S*>(src.ptr(2 * r, 0, 0));
      const S* __restrict s1 = reinterpret_cast<const S*>(src.ptr(2 * r + 1, 0, 0));
      A* __restrict d = reinterpret_cast<A*>(dst.mutablePtr(r, 0, 0));
      if (comps == 1) {
        for (uint64_t c = 0; c < cols; ++c) d[c] = average4<A>(s0[2 * c], s1[2 * c], s0[2 * c + 1], s1[2 * c + 1]);
      } else {
        for (uint64_t c = 0; c < cols; ++c)
          for (uint64_t k = 0; k < comps; ++k) {
            const uint64_t j = 2 * c * comps + k;
            d[c * comps + k] = average4<A>(s0[j], s1[j], s0[j + comps], s1[j + comps]);
          }
      }
    } else {
      for (uint64_t c = 0; c < cols; ++c)
        for (uint64_t k = 0; k < comps; ++k) {
          A q = average4<A>(src.at<S>(2 * r, 2 * c, k), src.at<S>(2 * r + 1, 2 * c, k), src.at<S>(2 * r, 2 * c + 1, k),
                            src.at<S>(2 * r + 1, 2 * c + 1, k));
          std::memcpy(dst.mutablePtr(r, c, k), &q, sizeof q);
        }
    }
  }
}

// The kernel from a source of any element type: samples that fit the accumulator are read as
// stored (no converted copy of the source); others are converted first, as a cast would.
void halveInto(FrameView& dst, const FrameView& src) {
  if (dst.height() > src.height() / 2 || dst.width() > src.width() / 2 || dst.components() != src.components())
    throw ValueError("destination larger than half the source");
  visitDType(dst.dtype(), [&](auto acc) {
    using A = decltype(acc);
    if constexpr (!isAccumulator<A>) {
      throw ValueError(std::string("no pyramid kernel for ") + dtypeName(dst.dtype()));
    } else {
      visitDType(src.dtype(), [&](auto sample) {
        using S = decltype(sample);
        if constexpr (fitsExactly<S, A>) {
          halveRows<A, S>(dst, src);
        } else {
          FrameView converted = src.cast(dst.dtype());
          halveRows<A, A>(dst, converted);
        }
      });
    }
  });
}

int64_t twice(int64_t v) {
  if (v > std::numeric_limits<int64_t>::max() / 2) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min() / 2) return std::numeric_limits<int64_t>::min();
  return v * 2;
}

}  // namespace

void BaseChunker::_downsample_2x_linear(FrameView& dst, const FrameView& src) {
  if (dst.dtype() != src.dtype()) throw ValueError("kernel arrays differ in element type");
  halveInto(dst, src);
}

FrameView BaseChunker::scale_2xN_down_linear(const FrameView& image, int n) const {
  const auto& a = imageAttributes();
  const DType out = a.dtype();
  if (n <= 0) return image.cast(out);
  const DType acc = accumulatorType(a);
  const uint64_t comps = image.components();
  const auto shift = static_cast<uint64_t>(std::min(n, 63));
  const uint64_t block = uint64_t{1} << shift;
  // Halving floors the size each time: n times gives the size shifted right by n.
  const uint64_t rows = image.height() >> shift, cols = image.width() >> shift;
  FrameView result = FrameView::zeros(out, rows, cols, comps);
  if (rows == 0 || cols == 0 || comps == 0) return result;
  // The kernel works on 2 x 2 blocks, so output row r depends on source rows r * 2^n to
  // (r + 1) * 2^n - 1 only: the rows are made strip by strip, and the working arrays stay
  // within a few MiB whatever the size of the source.
  constexpr uint64_t kStripBytes = uint64_t{4} << 20;
  const unsigned __int128 bytesPerOutputRow =
      static_cast<unsigned __int128>(block / 2) * (image.width() / 2) * comps * dtypeSize(acc);
  const uint64_t perStrip =
      bytesPerOutputRow >= kStripBytes
          ? 1
          : std::min<uint64_t>(rows, kStripBytes / std::max<uint64_t>(1, static_cast<uint64_t>(bytesPerOutputRow)));
  const uint64_t outRowBytes = cols * comps * dtypeSize(out);
  for (uint64_t r0 = 0; r0 < rows; r0 += perStrip) {
    const uint64_t nr = std::min(perStrip, rows - r0);
    FrameView cur = image.crop(Rect{0, static_cast<int64_t>(r0 * block), static_cast<int64_t>(image.width()),
                                    static_cast<int64_t>(nr * block)});
    for (uint64_t i = 0; i < shift; ++i) {
      FrameView next = FrameView::zeros(acc, cur.height() / 2, cur.width() / 2, comps);
      halveInto(next, cur);
      cur = std::move(next);
    }
    const FrameView strip = cur.cast(out);  // nr x cols x comps, contiguous
    std::memcpy(result.mutablePtr(r0, 0, 0), strip.data(), nr * outRowBytes);
  }
  return result;
}

FrameView BaseChunker::downsampledImage(uint64_t seqindex, uint64_t downsize, std::optional<Rect> rect) const {
  const auto& a = imageAttributes();
  (void)levelGeometry(downsize);  // refuses a bad frame layout or downsize before any lookup
  const uint64_t full = a.powSize();
  int k = 0;
  std::optional<FrameView> got;
  while (downsize < full) {
    try {
      got = readDownsampledImage(seqindex, downsize, rect);
      break;
    } catch (const NameNotInChunkmapError&) {
      logDebug("Downsampled (downsize=" + std::to_string(downsize) + ") image (index=" + std::to_string(seqindex) +
               ") not found!");
      // Saturating: a rect too large to double is refused (or clipped) by the crop, not wrapped.
      if (rect) *rect = Rect{twice(rect->x), twice(rect->y), twice(rect->w), twice(rect->h)};
      ++k;
      downsize *= 2;
    }
  }
  if (!got) {
    // Cropped here rather than by image(): a missing frame stays a view of zeros that costs no
    // memory, whatever the size of the doubled rect.
    FrameView whole = image(seqindex);
    got = rect ? whole.crop(*rect) : whole;
  }
  return scale_2xN_down_linear(*got, k);
}

void BaseChunker::generateAndSetDownsampledImages(uint64_t seqindex, const FrameView& image) {
  const auto& a = imageAttributes();
  const DType acc = accumulatorType(a);
  const DType out = a.dtype();
  // The first level reads the frame as given; later ones continue from the accumulator arrays.
  FrameView cur = image;
  // Each level's geometry comes from the full-resolution attributes and its own downsize, so the
  // level is stored under the name readers look for even when an odd size rounds a level's own
  // power size down.
  for (uint64_t ds : a.lowerPowSizeList()) {
    ImageAttributes level = a.makeDownsampled(ds);
    FrameView next = FrameView::zeros(acc, level.uiHeight, level.uiWidth, level.uiComp);
    halveInto(next, cur);
    setDownsampledImage(seqindex, ds, next.cast(out));
    cur = std::move(next);
  }
}

bool BaseChunker::hasDownsampledImages() const {
  const auto& a = imageAttributes();
  auto sizes = a.lowerPowSizeList();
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
  return std::make_pair((*m)[1], (*m)[0]);
}

std::optional<BaseChunker::RasterTileName> BaseChunker::isBinaryRasterData(std::string_view name) {
  if (auto m = matchChunkNumbers(TQV_CHUNK_FORMAT_TiledRasterBinaryData_4p, name))
    return RasterTileName{(*m)[0], (*m)[3], 1, (*m)[1], (*m)[2]};
  if (auto m = matchChunkNumbers(TQV_CHUNK_FORMAT_TiledRasterBinaryData_2p, name))
    return RasterTileName{(*m)[0], (*m)[1], 1, 0, 0};
  return std::nullopt;
}

std::optional<BaseChunker::RasterTileName> BaseChunker::isDownsampledBinaryRasterData(std::string_view name) {
  if (auto m = matchChunkNumbers(TQV_CHUNK_FORMAT_DownsampledTiledRasterBinaryData_5p, name))
    return RasterTileName{(*m)[0], (*m)[4], (*m)[1], (*m)[2], (*m)[3]};
  if (auto m = matchChunkNumbers(TQV_CHUNK_FORMAT_DownsampledTiledRasterBinaryData_3p, name))
    return RasterTileName{(*m)[0], (*m)[2], (*m)[1], 0, 0};
  return std::nullopt;
}

}  // namespace tqv
