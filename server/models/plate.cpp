/*
 * Draws small pictures of frames, alone or arranged as a sheet of a well plate. Both paths
 * validate their arguments, settle the display windows once through pictureRendering, and then
 * have renderFitted pick a pyramid level, average it down and render it. The rendered view lasts
 * only until the next rendering on the thread, so a thumbnail is copied and a sheet copies each
 * picture into place before drawing another. Plate layouts are built on first use and shared by
 * later requests for the same provider.
 */
#include "server/models/plate.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <tuple>

#include "server/models/frame_items.h"
#include "server/models/render.h"
#include "server/models/tile.h"
#include "server/utils/timer.h"
#include "tqvfile/attributes.h"
#include "tqvfile/experiment/experiment_level.h"
#include "tqvfile/experiment/loop_parameters.h"
#include "tqvfile/file_chunker.h"
#include "tqvfile/metadata.h"
#include "tqvfile/reader.h"
#include "tqvfile/wellplate.h"

namespace tqvserver {

namespace {

constexpr int64_t kMinCell = 16, kMaxCell = 256;
constexpr int64_t kMinThumbnail = 16, kMaxThumbnail = 512;
// A sheet beyond this many pixels is refused rather than allocated (a 1536-well plate at
// 256-pixel cells is about 100 million).
constexpr uint64_t kMaxSheetPixels = uint64_t{1} << 27;

}  // namespace

std::shared_ptr<const PlateLayout> plateLayoutOf(const std::shared_ptr<WebTqvProvider>& provider) {
  // A few providers at most are alive at once (the current one, and one being replaced).
  static std::mutex mutex;
  // The weak pointer lets a replaced provider be freed while its layout is still listed.
  static std::vector<std::pair<std::weak_ptr<WebTqvProvider>, std::shared_ptr<const PlateLayout>>> kept;
  const auto same = [&](const std::weak_ptr<WebTqvProvider>& w) {
    // Compares ownership, not addresses. The weak pointer keeps the control block alive, so a new
    // provider is not mistaken for an expired one even if it reuses the same address.
    return !w.owner_before(provider) && !provider.owner_before(w);
  };
  {
    std::lock_guard lock(mutex);
    std::erase_if(kept, [](const auto& e) { return e.first.expired(); });
    for (const auto& e : kept)
      if (same(e.first)) return e.second;
  }
  // Built outside the lock: two first requests may both build it, and keep the first.
  std::shared_ptr<const PlateLayout> layout;
  {
    ScopedTimer timer("buildPlateLayout");
    layout = std::make_shared<const PlateLayout>(buildPlateLayout(provider->reader()));
  }
  std::lock_guard lock(mutex);
  // Another thread may have stored a layout during the build; returning that one gives all callers
  // the same object.
  for (const auto& e : kept)
    if (same(e.first)) return e.second;
  kept.emplace_back(provider, layout);
  return layout;
}

// ---- pictures --------------------------------------------------------------------------------

PictureLevel choosePictureLevel(const tqv::TqvReader& r, uint64_t seqindex, uint64_t size) {
  const tqv::ImageAttributes& ia = r.imageAttributes();
  const uint64_t W = ia.uiWidth, H = ia.uiHeight, P = ia.powSize();
  // Levels named by a downsize of 2 or less do not exist; from the coarsest up.
  for (uint64_t d = 4; d < P; d *= 2) {
    // A level's size is the full size times d / P. With P = 2048, a 2048 × 1024 image and size
    // 256, the levels below d = 256 are too small; d = 256 gives 256 × 128 and is taken if stored,
    // else 512 is tried.
    const uint64_t lw = W * d / P, lh = H * d / P;
    if (std::max(lw, lh) < size) continue;
    const std::string name =
        "CustomDataSeq|DownsampledColorData_" + std::to_string(d) + "|" + std::to_string(seqindex) + "!";
    if (r.chunker().hasChunk(name)) return {false, d, lw, lh};
  }
  // Also reached when the image itself is smaller than `size`; resampling then enlarges it.
  return {true, 0, W, H};
}

std::pair<uint64_t, uint64_t> fittedSize(uint64_t width, uint64_t height, uint64_t size) {
  // The longer side becomes `size` and the other keeps the proportion: 2048 × 1024 at 256 gives
  // 256 × 128. Neither side falls below 1, so a very thin image still has pixels, and the inner
  // maximum avoids dividing by zero.
  const uint64_t big = std::max<uint64_t>(std::max(width, height), 1);
  const auto side = [&](uint64_t v) {
    return std::max<uint64_t>(1, static_cast<uint64_t>(std::llround(static_cast<double>(v) * size / big)));
  };
  return {side(width), side(height)};
}

namespace {

// Each output pixel is the mean of a box of source pixels, per component. Out must agree with the
// type resampleBox allocates, where half floats become 32-bit floats.
template <class T>
void resampleTyped(const tqv::FrameView& src, tqv::FrameView& dst) {
  using Out = std::conditional_t<std::is_same_v<T, tqv::float16>, float, T>;
  // Sums of integer samples of up to 32 bits are exact in 64-bit integers (and add faster).
  using Acc = std::conditional_t<std::is_integral_v<T> && sizeof(T) <= 4, int64_t, double>;
  const uint64_t sh = src.height(), sw = src.width(), C = src.components();
  const uint64_t rows = dst.height(), cols = dst.width();
  const int64_t ps = src.pixelStride(), cs = src.compStride();
  std::vector<uint64_t> x0(cols), x1(cols);
  for (uint64_t x = 0; x < cols; ++x) {
    x0[x] = x * sw / cols;
    // Column x averages [x0, x1): 10 columns into 4 give 0–2, 2–5, 5–7 and 7–10, with no gap or
    // overlap. When enlarging, the maximum keeps a box at least one pixel wide: 2 into 4 reads
    // columns 0, 0, 1, 1.
    x1[x] = std::max((x + 1) * sw / cols, x0[x] + 1);
  }
  // Sums for one output row only, so source rows are read in order and the scratch memory does not
  // grow with the height.
  std::vector<Acc> acc(cols * C);
  const auto load = [](const uint8_t* p) -> Acc {
    T v;
    // Copying the bytes avoids requiring the source to be aligned for T.
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::is_same_v<T, tqv::float16>)
      return tqv::halfToFloat(v.bits);
    else
      return static_cast<Acc>(v);
  };
  for (uint64_t y = 0; y < rows; ++y) {
    const uint64_t y0 = y * sh / rows, y1 = std::max((y + 1) * sh / rows, y0 + 1);
    std::fill(acc.begin(), acc.end(), Acc{0});
    for (uint64_t sy = y0; sy < y1; ++sy) {
      const uint8_t* row = src.ptr(sy, 0, 0);
      for (uint64_t x = 0; x < cols; ++x) {
        Acc* a = &acc[x * C];
        const uint8_t* px = row + static_cast<int64_t>(x0[x]) * ps;
        for (uint64_t sx = x0[x]; sx < x1[x]; ++sx, px += ps)
          for (uint64_t c = 0; c < C; ++c) a[c] += load(px + static_cast<int64_t>(c) * cs);
      }
    }
    auto* out = dst.mutablePtr(y, 0, 0);  // packed: a fresh array of its own
    for (uint64_t x = 0; x < cols; ++x) {
      // Box sizes vary by a pixel, so the divisor is worked out for each box.
      const double n = static_cast<double>((y1 - y0) * (x1[x] - x0[x]));
      for (uint64_t c = 0; c < C; ++c) {
        const double mean = static_cast<double>(acc[x * C + c]) / n;
        Out v;
        if constexpr (std::is_floating_point_v<Out>)
          v = static_cast<Out>(mean);
        else
          v = static_cast<Out>(std::llround(mean));
        std::memcpy(out + (x * C + c) * sizeof(Out), &v, sizeof v);
      }
    }
  }
}

}  // namespace

PictureRendering pictureRendering(WebTqvProvider& provider, int64_t seqindex, const PictureDisplay& display) {
  const tqv::TqvReader& r = provider.reader();
  const auto dataRange = r.imageDataRange();
  PictureRendering pr;
  // The automatic range is passed as a function and refers to frame seqindex, so every picture
  // drawn with this result has the same windows and brightness stays comparable across a sheet.
  pr.windows = resolveChannelWindows(display.luts, r.imageAttributes().componentCount(), dataRange,
                                     [&] { return provider._get_minmax_val(seqindex, std::nullopt, std::nullopt); });
  pr.look = TileLook{r.pictureMetadata().componentColors(), r.isRgb(), r.is8bitRgb(), display.selchannels,
                     display.channelInMono};
  return pr;
}

/// Frame seqindex fitted into size × size, rendered (8-bit RGB, a view valid until the next
/// rendering on this thread).
tqv::FrameView renderFitted(const tqv::TqvReader& r, uint64_t seqindex, uint64_t size, const PictureRendering& pr) {
  const tqv::ImageAttributes& ia = r.imageAttributes();
  const PictureLevel level = choosePictureLevel(r, seqindex, size);
  // A stored level is read as a view of the file; only the full frame is read when no stored
  // level is large enough.
  const tqv::FrameView src =
      level.full ? r.image(seqindex) : r.chunker().readDownsampledImage(seqindex, level.downsize);
  // The proportions come from the full image, not the chosen level, whose sides were rounded down.
  const auto [tw, th] = fittedSize(ia.uiWidth, ia.uiHeight, size);
  TileItems items;
  // fittedSize answers width first, while resampleBox takes rows first, hence the swapped order.
  items.channels = resampleBox(src, th, tw);
  return renderTile(items, pr.windows, pr.look);
}

namespace {

void checkRange(const char* what, int64_t v, int64_t lo, int64_t hi) {
  // Both limits are allowed: size 512 passes, 513 is refused.
  if (v < lo || v > hi)
    throw std::runtime_error(std::string(what) + " " + std::to_string(v) + " is outside " + std::to_string(lo) + " … " +
                             std::to_string(hi));
}

}  // namespace

tqv::FrameView resampleBox(const tqv::FrameView& src, uint64_t rows, uint64_t columns) {
  const tqv::DType out = src.dtype() == tqv::DType::f16 ? tqv::DType::f32 : src.dtype();
  tqv::FrameView dst = tqv::FrameView::zeros(out, rows, columns, src.components());
  // The boxes are at least one pixel wide, so an empty source would be read past its end; it gives
  // zeros instead.
  if (src.height() == 0 || src.width() == 0) return dst;
  tqv::visitDType(src.dtype(), [&](auto t) { resampleTyped<decltype(t)>(src, dst); });
  return dst;
}

tqv::FrameView renderThumbnail(WebTqvProvider& provider, int64_t seqindex, int64_t size,
                               const PictureDisplay& display) {
  ScopedTimer timer("renderThumbnail");
  // Size and index are checked while still signed, before the casts below could turn a negative
  // into a huge number.
  checkRange("size", size, kMinThumbnail, kMaxThumbnail);
  const tqv::TqvReader& r = provider.reader();
  checkSequenceIndex(r.imageAttributes(), seqindex);
  const PictureRendering pr = pictureRendering(provider, seqindex, display);
  // The copy lets the result outlive the next rendering on this thread.
  return renderFitted(r, static_cast<uint64_t>(seqindex), static_cast<uint64_t>(size), pr).copy();
}

tqv::FrameView renderPlateSheet(WebTqvProvider& provider, const PlateLayout& layout, int64_t seqindex, int64_t cell,
                                const PictureDisplay& display, bool allFields) {
  ScopedTimer timer("renderPlateSheet");
  checkRange("cell", cell, kMinCell, kMaxCell);
  const tqv::TqvReader& r = provider.reader();
  checkSequenceIndex(r.imageAttributes(), seqindex);
  if (layout.plates.empty()) throw std::runtime_error("The document has no well plate");
  const auto seq = static_cast<uint64_t>(seqindex);
  const PlateLayout::FramePlace& here = layout.frames.at(seq);
  if (here.plate < 0) throw std::runtime_error("Frame " + std::to_string(seq) + " lies on no plate");
  const Plate& plate = layout.plates[here.plate];
  // Kept to pick the matching field in the other wells when each well shows a single field.
  const std::optional<uint32_t> m = plate.wells[here.well].fields[here.field].m;

  const auto C = static_cast<uint64_t>(cell);
  const uint64_t sheetH = static_cast<uint64_t>(plate.rows) * C, sheetW = static_cast<uint64_t>(plate.columns) * C;
  if (sheetH * sheetW > kMaxSheetPixels)
    throw std::runtime_error("A plate sheet of " + std::to_string(sheetW) + " x " + std::to_string(sheetH) +
                             " pixels is too large");
  // Starts black, so wells, fields and margins that receive no picture stay black.
  tqv::FrameView sheet = tqv::FrameView::zeros(tqv::DType::u8, sheetH, sheetW, 3);
  const PictureRendering pr = pictureRendering(provider, seqindex, display);
  // The frame of a field at seqindex's other loop coordinates, or none.
  auto frameOf = [&](const PlateField& f) -> std::optional<uint64_t> {
    const auto it = std::lower_bound(f.byOther.begin(), f.byOther.end(), here.other,
                                     [](const auto& e, uint64_t v) { return e.first < v; });
    // lower_bound, which needs byOther sorted by its first member, gives the first entry not below
    // the value: among 0 and 2, a search for 1 lands on 2, which must not pass as a match.
    if (it == f.byOther.end() || it->first != here.other) return std::nullopt;
    return it->second;
  };
  // One picture fitted and centred into the square of `size` at (top, left) of the sheet.
  auto place = [&](uint64_t frame, uint64_t top0, uint64_t left0, uint64_t size) {
    const tqv::FrameView rgb = renderFitted(r, frame, size, pr);
    // No side of the picture exceeds `size`, so the unsigned differences cannot wrap. A 256 × 128
    // picture in a 256 square starts 64 rows down.
    const uint64_t top = top0 + (size - rgb.height()) / 2, left = left0 + (size - rgb.width()) / 2;
    // The rendering is packed rows of R, G, B.
    for (uint64_t y = 0; y < rgb.height(); ++y)
      std::memcpy(sheet.mutablePtr(top + y, left, 0), rgb.ptr(y, 0, 0), rgb.width() * 3);
  };
  for (const PlateWell& well : plate.wells) {
    const uint64_t top = static_cast<uint64_t>(well.row) * C, left = static_cast<uint64_t>(well.column) * C;
    if (allFields && well.fields.size() > 1) {
      // The smallest square grid that holds the fields: 5 fields give g = 3, and a cell of 64
      // gives squares of 21. Field 4 then starts at (21, 21) within the cell, and the pixel left
      // over at the right and bottom stays black.
      auto g = static_cast<uint64_t>(std::ceil(std::sqrt(static_cast<double>(well.fields.size()))));
      const uint64_t sub = C / g;
      // More fields per side than pixels, such as 257 fields (g = 17) in a cell of 16, leave the
      // well black.
      if (sub < 1) continue;
      // A field without a frame leaves its own square empty; the others do not move up.
      for (size_t k = 0; k < well.fields.size(); ++k)
        if (const auto f = frameOf(well.fields[k])) place(*f, top + (k / g) * sub, left + (k % g) * sub, sub);
      continue;
    }
    // Falls back to the well's first field when none matches, which requires every well to have at
    // least one field.
    const PlateField* field = &well.fields.front();
    for (const PlateField& f : well.fields)
      if (f.m == m) field = &f;
    if (const auto f = frameOf(*field)) place(*f, top, left, C);  // no such frame: black
  }
  return sheet;
}

}  // namespace tqvserver
