/*
 * Projects the frames along one loop dimension into a single picture by taking the maximum,
 * minimum or mean of each sample. framesAlong finds the frame at each position of the range, the
 * callers read the same rectangle of each one, and projectFrames folds them row by row. A position
 * without a frame keeps its empty place in the list and counts as zeros. Half floats have to be
 * widened to float32 before the fold, which both callers do. The tile and the pixel values share
 * these steps, so they follow the same rules.
 */
#include "server/models/projection.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "server/models/frame_items.h"
#include "server/utils/timer.h"
#include "tqvfile/attributes.h"
#include "tqvfile/errors.h"
#include "tqvfile/experiment/experiment_level.h"
#include "tqvfile/reader.h"

namespace tqvserver {

ProjectionMethod projectionMethodNamed(std::string_view name) {
  if (name == "max") return ProjectionMethod::Max;
  if (name == "min") return ProjectionMethod::Min;
  if (name == "mean") return ProjectionMethod::Mean;
  throw tqv::ValueError("Unknown projection method: " + std::string(name.substr(0, 40)));
}

namespace {

// Gives the position of the dimension within each frame's row of loop indexes, and fails for a
// name the document lacks.
size_t dimColumn(const tqv::LoopIndexes& named, std::string_view dim) {
  const auto& names = named.dimnames();
  for (size_t d = 0; d < names.size(); ++d)
    if (names[d] == dim) return d;
  throw tqv::ValueError("The image has no loop dimension '" + std::string(dim.substr(0, 8)) + "'");
}

}  // namespace

// The length is the largest index plus one, not the number of distinct indexes, so gaps count: 0,
// 1 and 4 give 5. Without frames it is 0.
int64_t dimensionLength(const tqv::LoopIndexes& named, std::string_view dim) {
  const size_t col = dimColumn(named, dim);
  int64_t n = 0;
  for (size_t i = 0; i < named.size(); ++i) n = std::max<int64_t>(n, int64_t{named[i][col]} + 1);
  return n;
}

std::vector<std::optional<uint64_t>> framesAlong(const tqv::LoopIndexes& named, uint64_t index, std::string_view dim,
                                                 int64_t from, int64_t to) {
  const size_t col = dimColumn(named, dim);
  // Checked before named[index] is read. It also means there is at least one frame, so with
  // indexes counted from 0 the length is at least 1 and the bounds given to clamp are in order.
  if (index >= named.size())
    throw std::runtime_error("index " + std::to_string(index) + " is out of bounds for " +
                             std::to_string(named.size()) + " frames");
  const int64_t length = dimensionLength(named, dim);
  // Either order of the ends is accepted, and positions outside the loop are pulled to its nearest
  // end. With length 5, from 7 to 2 becomes 2 to 4, and from 8 to 9 becomes position 4 alone.
  if (from > to) std::swap(from, to);
  from = std::clamp<int64_t>(from, 0, length - 1);
  to = std::clamp<int64_t>(to, 0, length - 1);
  std::vector<std::optional<uint64_t>> out(static_cast<size_t>(to - from + 1));
  const auto base = named[index];
  for (size_t s = 0; s < named.size(); ++s) {
    const auto cand = named[s];
    bool same = true;
    // A frame belongs to the line when all its coordinates except the projected one equal those of
    // the base frame.
    for (size_t d = 0; d < named.ndim() && same; ++d) same = d == col || cand[d] == base[d];
    const int64_t p = cand[col];
    // The first frame in sequence order keeps a position when several share the same coordinates.
    // Positions nobody fills stay empty.
    if (same && p >= from && p <= to && !out[static_cast<size_t>(p - from)]) out[static_cast<size_t>(p - from)] = s;
  }
  return out;
}

namespace {

// One row of a view as contiguous values of T (copied: mapped samples need not be aligned).
template <class T>
void loadRow(const tqv::FrameView& v, uint64_t y, T* dst) {
  // dst needs room for width × components samples. Gapless rows are copied in one go, others
  // sample by sample.
  const uint64_t w = v.width(), c = v.components();
  const auto es = static_cast<int64_t>(sizeof(T));
  if (v.compStride() == es && v.pixelStride() == static_cast<int64_t>(c) * es) {
    std::memcpy(dst, v.ptr(y, 0, 0), w * c * sizeof(T));
    return;
  }
  for (uint64_t x = 0; x < w; ++x)
    for (uint64_t k = 0; k < c; ++k) std::memcpy(dst + x * c + k, v.ptr(y, x, k), sizeof(T));
}

// T is the stored sample type and Acc the type of the result: T itself for max and min, double for
// the mean, so that sums of integers do not overflow the sample type.
template <class T, class Acc>
tqv::FrameView fold(std::span<const std::optional<tqv::FrameView>> frames, const tqv::FrameView& shape,
                    ProjectionMethod method) {
  const uint64_t h = shape.height(), w = shape.width(), c = shape.components(), n = w * c;
  tqv::FrameView out = tqv::FrameView::zeros(tqv::dtypeOf<Acc>(), h, w, c);
  std::vector<T> row(n);
  const bool anyMissing = std::any_of(frames.begin(), frames.end(), [](const auto& f) { return !f; });
  for (uint64_t y = 0; y < h; ++y) {
    Acc* acc = reinterpret_cast<Acc*>(out.mutablePtr(y, 0, 0));
    bool first = true;
    for (const auto& f : frames) {
      if (!f) continue;
      loadRow<T>(*f, y, row.data());
      // The first frame present replaces the zeros of the output instead of being folded with
      // them, since they would win every minimum of positive samples and every maximum of negative
      // ones.
      if (first) {
        for (uint64_t i = 0; i < n; ++i) acc[i] = static_cast<Acc>(row[i]);
        first = false;
      } else if (method == ProjectionMethod::Max) {
        for (uint64_t i = 0; i < n; ++i) acc[i] = std::max(acc[i], static_cast<Acc>(row[i]));
      } else if (method == ProjectionMethod::Min) {
        for (uint64_t i = 0; i < n; ++i) acc[i] = std::min(acc[i], static_cast<Acc>(row[i]));
      } else {
        for (uint64_t i = 0; i < n; ++i) acc[i] += static_cast<Acc>(row[i]);
      }
    }
    // Positions without a frame read as zeros.
    if (anyMissing && !first) {
      // One comparison with zero stands for all the missing positions together: the minimum of 5,
      // nothing and 7 is 0. The mean needs no step here, as adding zeros changes nothing.
      if (method == ProjectionMethod::Max)
        for (uint64_t i = 0; i < n; ++i) acc[i] = std::max(acc[i], Acc{0});
      else if (method == ProjectionMethod::Min)
        for (uint64_t i = 0; i < n; ++i) acc[i] = std::min(acc[i], Acc{0});
    }
    if (method == ProjectionMethod::Mean) {
      // Divides by the number of positions, not of frames found: 6, nothing and 3 give 9 / 3 = 3.
      const auto count = static_cast<Acc>(frames.size());
      for (uint64_t i = 0; i < n; ++i) acc[i] = acc[i] / count;
    }
  }
  return out;
}

}  // namespace

tqv::FrameView projectFrames(std::span<const std::optional<tqv::FrameView>> frames, ProjectionMethod method) {
  ScopedTimer timer("projectFrames");
  const tqv::FrameView* shape = nullptr;
  // The first frame present sets the type and size the others must match. fold depends on this,
  // because it reads every frame as the same T and with the same row length.
  for (const auto& f : frames)
    if (f) {
      if (!shape) shape = &*f;
      if (f->dtype() != shape->dtype() || f->height() != shape->height() || f->width() != shape->width() ||
          f->components() != shape->components())
        throw tqv::InvalidArgumentError("frames of different shapes cannot be projected together");
    }
  if (!shape) throw tqv::InvalidArgumentError("no frame to project");
  return tqv::visitDType(shape->dtype(), [&](auto t) -> tqv::FrameView {
    using T = decltype(t);
    if constexpr (std::is_same_v<T, tqv::float16>) {
      // Callers widen such frames with widenHalf first, so this branch marks a broken
      // precondition.
      throw tqv::NotImplementedError("half-float frames are projected through float32");
    } else if (method == ProjectionMethod::Mean) {
      return fold<T, double>(frames, *shape, method);
    } else {
      return fold<T, T>(frames, *shape, method);
    }
  });
}

namespace {

// Half floats widened to float32, exactly.
tqv::FrameView widenHalf(const tqv::FrameView& v) {
  tqv::FrameView out = tqv::FrameView::zeros(tqv::DType::f32, v.height(), v.width(), v.components());
  for (uint64_t y = 0; y < v.height(); ++y)
    for (uint64_t x = 0; x < v.width(); ++x)
      for (uint64_t k = 0; k < v.components(); ++k) {
        const float f = static_cast<float>(v.value(y, x, k));
        std::memcpy(out.mutablePtr(y, x, k), &f, sizeof f);
      }
  return out;
}

}  // namespace

tqv::FrameView projectRect(const tqv::TqvReader& r, const tqv::LoopIndexes& named, uint64_t index,
                           const PyramidLevel& level, const tqv::Rect& rect, const ProjectionAsk& ask) {
  const auto frames = framesAlong(named, index, ask.dim, ask.from, ask.to);
  std::vector<std::optional<tqv::FrameView>> planes;
  planes.reserve(frames.size());
  for (const auto& f : frames) {
    if (!f) {
      // The empty entry has to stay in the list, or the mean would be divided by too small a
      // number.
      planes.emplace_back();
      continue;
    }
    tqv::FrameView v = readColorItem(r, *f, level, rect);
    planes.emplace_back(v.dtype() == tqv::DType::f16 ? widenHalf(v) : std::move(v));
  }
  if (std::none_of(planes.begin(), planes.end(), [](const auto& p) { return p.has_value(); })) {
    // No frame at any position: zeros of the rectangle's shape.
    const tqv::FrameView own = readColorItem(r, index, level, rect);
    // projectFrames needs one frame to learn the shape from, so the asked frame is read for its
    // type and size only. Filling the first place is enough, as the remaining empty ones count as
    // zeros anyway.
    planes.front() = tqv::FrameView::zerosView(own.dtype() == tqv::DType::f16 ? tqv::DType::f32 : own.dtype(),
                                               own.height(), own.width(), own.components());
  }
  return projectFrames(planes, ask.method);
}

TileImage get_projection_tile(const WebTqvProvider& provider, int64_t index, int64_t reqpower, int64_t tilex,
                              int64_t tiley, const ProjectionAsk& ask, const TileDisplay& display) {
  ScopedTimer timer("get_projection_tile");
  const tqv::TqvReader& r = provider.reader();
  const TilePlace place = chooseLevelAndRect(r, index, reqpower, tilex, tiley, provider.tileSize());
  TileItems items;
  // Only the channels are projected. The binary layers read below are those of the asked frame
  // itself.
  items.channels = projectRect(r, r.generateLoopIndexes(true), place.index, place.level, place.rect, ask);
  const ObjectTableSource tables = [&provider](uint64_t i, size_t layer) {
    return provider.object_table(static_cast<int64_t>(i), static_cast<int64_t>(layer));
  };
  readLayers(r, place, display.selbinaries, display.binstyle, items, &tables);
  return renderDerivedTile(r, items, display, provider.defaultFormat());
}

json get_projection_values(const WebTqvProvider& provider, int64_t index, int64_t x, int64_t y,
                           const ProjectionAsk& ask) {
  const tqv::TqvReader& r = provider.reader();
  const tqv::ImageAttributes& ia = r.imageAttributes();
  checkSequenceIndex(ia, index);
  (void)r.imageDataRange();
  // The signs are tested before the casts, which would turn a negative coordinate into a huge
  // unsigned one.
  if (x < 0 || y < 0 || static_cast<uint64_t>(x) >= ia.uiWidth || static_cast<uint64_t>(y) >= ia.uiHeight)
    throw tqv::ValueError("pixel (" + std::to_string(x) + ", " + std::to_string(y) + ") is outside the image");
  const tqv::LoopIndexes named = r.generateLoopIndexes(true);
  const auto frames = framesAlong(named, static_cast<uint64_t>(index), ask.dim, ask.from, ask.to);
  // Reading a rectangle of one pixel at full resolution gives the projected samples themselves,
  // independent of the level a tile would be drawn from.
  const tqv::Rect px{x, y, 1, 1};
  std::vector<std::optional<tqv::FrameView>> planes;
  for (const auto& f : frames) {
    if (!f) {
      planes.emplace_back();
      continue;
    }
    tqv::FrameView v = r.image(*f, px);
    planes.emplace_back(v.dtype() == tqv::DType::f16 ? widenHalf(v) : std::move(v));
  }
  if (std::none_of(planes.begin(), planes.end(), [](const auto& p) { return p.has_value(); })) {
    const tqv::FrameView own = r.image(static_cast<uint64_t>(index), px);
    planes.front() = tqv::FrameView::zerosView(own.dtype() == tqv::DType::f16 ? tqv::DType::f32 : own.dtype(), 1, 1,
                                               own.components());
  }
  const tqv::FrameView p = projectFrames(planes, ask.method);
  json values = json::array();
  for (uint64_t c = 0; c < p.components(); ++c) {
    const double v = p.value(0, 0, c);
    // Non-finite samples become null because JSON cannot hold them. Max and min of integer frames
    // are written as integers, whereas a mean is a double and stays a floating-point number.
    if (!std::isfinite(v))
      values.push_back(nullptr);
    else if (!tqv::dtypeIsFloat(p.dtype()))
      values.push_back(static_cast<int64_t>(v));
    else
      values.push_back(v);
  }
  // Repeats the ordering and clamping of framesAlong, so the answer names the range really used
  // and not the one asked. The two must be changed together.
  const int64_t length = dimensionLength(named, ask.dim);
  const int64_t lo = std::clamp<int64_t>(std::min(ask.from, ask.to), 0, length - 1);
  const int64_t hi = std::clamp<int64_t>(std::max(ask.from, ask.to), 0, length - 1);
  // Indexed by the numeric value of the method, so the order has to follow that of the
  // enumeration.
  static const char* names[] = {"max", "min", "mean"};
  return json{{"x", x},         {"y", y},     {"values", values}, {"method", names[static_cast<int>(ask.method)]},
              {"dim", ask.dim}, {"from", lo}, {"to", hi}};
}

}  // namespace tqvserver
