/*
 * Measures samples and binary-layer labels along a line or inside a rectangle, ellipse or polygon,
 * and returns them as JSON. RegionRows turns a shape into half-open column spans per row, a pixel
 * belonging when its centre does. RegionSpans keeps those spans or works them out again, and
 * regionStats walks them in each frame, first for the samples and then for each layer's labels.
 * Samples are read by element type into one ChannelAcc per component, which channelJson turns into
 * figures. Both entry points check the frame indexes before reading and fetch labels in strips,
 * not as one large rectangle.
 */
#include "server/models/measure.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "server/models/frame_items.h"
#include "tqvfile/attributes.h"
#include "tqvfile/binary_layers.h"
#include "tqvfile/frame_view.h"
#include "tqvfile/metadata/picture_metadata.h"
#include "tqvfile/reader.h"

namespace tqvserver {

using json = nlohmann::ordered_json;

namespace {

// Upper limits on one request: points of a line, vertices of a polygon, frames of a region. A
// request beyond one of them is refused, not cut short.
constexpr size_t kMaxLinePoints = 65536;
constexpr size_t kMaxPolygonVertices = 1024;
constexpr size_t kMaxFrames = 4096;
// Label strips are read about this many labels at a time.
constexpr int64_t kStripLabels = int64_t{1} << 20;

// Formats a coordinate or length for an error message. %g keeps six significant digits, so 1234567
// reads 1.23457e+06.
std::string number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

// The smallest column i in [0, limit] whose centre i + 0.5 is not below a (limit when none is).
int64_t firstCentreNotBelow(double a, int64_t limit) {
  // Negated so that NaN also returns here. Together with the test against limit + 0.5 it keeps
  // values out of the cast below that an int64_t cannot hold, for which the cast is undefined.
  if (!(a > 0.5)) return 0;
  if (a > static_cast<double>(limit) + 0.5) return limit;
  // For a = 2.5 this gives 2, whose centre is exactly 2.5; for a = 2.6 it gives 3. The two loops
  // then correct any rounding by comparing the centres themselves. Callers use the result both as
  // a begin and as an exclusive end, so a centre on the lower edge belongs and one on the upper
  // edge does not.
  auto i = static_cast<int64_t>(std::ceil(a - 0.5));
  i = std::clamp<int64_t>(i, 0, limit);
  while (i > 0 && static_cast<double>(i - 1) + 0.5 >= a) --i;
  while (i < limit && static_cast<double>(i) + 0.5 < a) ++i;
  return i;
}

// The µm per pixel of a calibrated image, else nothing.
std::optional<double> calibrationOf(const tqv::TqvReader& r) {
  // A zero, negative or non-finite calibration counts as none, so lengths in µm and areas come out
  // as null instead of a meaningless number.
  const auto& pm = r.pictureMetadata();
  if (pm.bCalibrated && std::isfinite(pm.dCalibration) && pm.dCalibration > 0) return pm.dCalibration;
  return std::nullopt;
}

// One sample as JSON: integers as integers, floats as numbers, non-finite floats as null.
template <class T>
json sampleAt(const uint8_t* p) {
  // Half floats are read as their 16 bits and widened by halfToFloat. Both branches use memcpy
  // because the pointer into the frame need not be aligned for the type.
  if constexpr (std::is_same_v<T, tqv::float16>) {
    uint16_t bits;
    std::memcpy(&bits, p, sizeof bits);
    const double v = tqv::halfToFloat(bits);
    return std::isfinite(v) ? json(v) : json(nullptr);
  } else {
    T v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::is_floating_point_v<T>)
      return std::isfinite(v) ? json(static_cast<double>(v)) : json(nullptr);
    else
      return json(v);
  }
}

}  // namespace

ShapeKind parseShapeKind(std::string_view text) {
  if (text == "rect") return ShapeKind::rect;
  if (text == "ellipse") return ShapeKind::ellipse;
  if (text == "polygon") return ShapeKind::polygon;
  // Only the first 40 characters are quoted, so a long request value cannot swell the message.
  throw std::runtime_error("shape must be rect, ellipse or polygon: " + std::string(text.substr(0, 40)));
}

// ---- region geometry -------------------------------------------------------------------------

RegionRows::RegionRows(const Shape& shape, uint64_t width, uint64_t height)
    : shape_(shape), width_(static_cast<int64_t>(width)), height_(static_cast<int64_t>(height)) {
  // The number of points is settled here because the code below and rowSpans take points 0 and 1,
  // or walk the vertices, without checking again.
  const size_t n = shape_.points.size();
  if (shape_.kind == ShapeKind::polygon) {
    if (n < 3 || n > kMaxPolygonVertices)
      throw std::runtime_error("a polygon needs 3 to " + std::to_string(kMaxPolygonVertices) + " vertices, not " +
                               std::to_string(n));
  } else if (n != 2) {
    throw std::runtime_error("a rectangle or an ellipse needs two corners, not " + std::to_string(n) + " points");
  }
  // Beyond 2^50 pixels the edge arithmetic could overflow into infinities (and NaN crossings);
  // no image comes near.
  constexpr double kFar = 1125899906842624.0;
  for (const PointXY& p : shape_.points) {
    // Has to come before the distance test, which NaN would pass, since any comparison with it is
    // false.
    if (!std::isfinite(p.x) || !std::isfinite(p.y))
      throw std::runtime_error("a point of the shape is not a finite number: " + number(p.x) + ", " + number(p.y));
    if (std::fabs(p.x) > kFar || std::fabs(p.y) > kFar)
      throw std::runtime_error("a point of the shape is too far outside the image: " + number(p.x) + ", " +
                               number(p.y));
  }

  double ymin = INFINITY, ymax = -INFINITY;
  for (const PointXY& p : shape_.points) ymin = std::min(ymin, p.y), ymax = std::max(ymax, p.y);
  if (shape_.kind == ShapeKind::rect) {
    // The corners may come in any order. With x from 1.5 to 4.5 the columns are 1 to 3: centre 1.5
    // lies on the lower edge and counts, centre 4.5 lies on the upper edge and does not. Equal x
    // values give an empty column range.
    const double xmin = std::min(shape_.points[0].x, shape_.points[1].x);
    const double xmax = std::max(shape_.points[0].x, shape_.points[1].x);
    colBegin_ = firstCentreNotBelow(xmin, width_);
    colEnd_ = firstCentreNotBelow(xmax, width_);
    firstRow_ = firstCentreNotBelow(ymin, height_);
    endRow_ = firstCentreNotBelow(ymax, height_);
  } else {
    // Every row whose centre may lie inside, and one more on each side: the rows answer exactly.
    firstRow_ = std::max<int64_t>(0, firstCentreNotBelow(ymin, height_) - 1);
    endRow_ = std::min<int64_t>(height_, firstCentreNotBelow(ymax, height_) + 1);
  }
  // Keeps endRow_ - firstRow_ from going negative; RegionSpans reserves memory by that difference.
  if (endRow_ < firstRow_) endRow_ = firstRow_;
}

// Appends the spans of row y to out, in rising column order and without overlap, and does not
// clear out first: RegionSpans gathers all rows in one vector this way. A row outside the range
// adds nothing. Polygon rows use the crossings_ buffer of the object even though the method is
// const, so calls on one object must not run at the same time.
void RegionRows::rowSpans(int64_t y, std::vector<Span>& out) const {
  if (y < firstRow_ || y >= endRow_) return;
  const double cy = static_cast<double>(y) + 0.5;
  switch (shape_.kind) {
    case ShapeKind::rect:
      if (colBegin_ < colEnd_) out.push_back({colBegin_, colEnd_});
      return;
    case ShapeKind::ellipse: {
      const PointXY a = shape_.points[0], b = shape_.points[1];
      const double xc = (a.x + b.x) / 2, yc = (a.y + b.y) / 2;
      const double rx = std::fabs(b.x - a.x) / 2, ry = std::fabs(b.y - a.y) / 2;
      const double ty = (cy - yc) / ry;
      const double ty2 = ty * ty;
      // Negated so that NaN leaves as well: a flat ellipse has ry = 0, which makes ty infinite, or
      // NaN for a centre exactly on it. A zero rx needs no test of its own, since inside() then
      // fails for every column.
      if (!(ty2 <= 1.0)) return;
      auto inside = [&](int64_t i) {
        const double tx = (static_cast<double>(i) + 0.5 - xc) / rx;
        return tx * tx + ty2 <= 1.0;
      };
      // The half-width from the square root, then settled by the exact test at both ends.
      const double hw = rx * std::sqrt(std::max(0.0, 1.0 - ty2));
      // Here last is inclusive. For corners (0, 0) and (4, 4), row 0 has ty2 = 0.5625 and hw of
      // about 1.32, so the edges 0.68 and 3.32 give first = 1 and last = 2, stored as {1, 3}.
      // Unlike a rectangle's edges, the outline is closed on both sides: a centre exactly on it
      // passes inside().
      int64_t first = firstCentreNotBelow(xc - hw, width_);
      int64_t last = firstCentreNotBelow(xc + hw, width_) - 1;
      while (first > 0 && inside(first - 1)) --first;
      while (first <= last && !inside(first)) ++first;
      while (last + 1 < width_ && inside(last + 1)) ++last;
      while (last >= first && !inside(last)) --last;
      if (first <= last) out.push_back({first, last + 1});
      return;
    }
    case ShapeKind::polygon: {
      // Even-odd with a ray to +x: a centre is inside when an odd number of edges cross the ray
      // strictly to its right. An edge crosses the row when its ends lie on different sides of
      // it, a vertex on the row counting as below (the half-open rule).
      crossings_.clear();
      const auto& p = shape_.points;
      // j trails i by one and starts at the last vertex, which closes the outline without
      // repeating a point.
      for (size_t i = 0, j = p.size() - 1; i < p.size(); j = i++) {
        // A horizontal edge never passes this test, so the division below has a non-zero divisor.
        // A closed outline changes sides an even number of times, so the crossings always pair up.
        if ((p[i].y > cy) != (p[j].y > cy))
          crossings_.push_back((p[j].x - p[i].x) * (cy - p[i].y) / (p[j].y - p[i].y) + p[i].x);
      }
      std::sort(crossings_.begin(), crossings_.end());
      // Centres c with crossings[2k] <= c < crossings[2k + 1] have an odd count to their right.
      const size_t first = out.size();
      // Crossings at 1.0 and 4.0 give b = 1 and e = 4, the columns 1 to 3.
      for (size_t k = 0; k + 1 < crossings_.size(); k += 2) {
        const int64_t b = firstCentreNotBelow(crossings_[k], width_);
        const int64_t e = firstCentreNotBelow(crossings_[k + 1], width_);
        // Two crossings between neighbouring centres enclose no pixel.
        if (b >= e) continue;
        // Joins touching spans of this row. The comparison with first keeps the row from being
        // joined to the spans of earlier rows that out may already hold.
        if (out.size() > first && out.back().end >= b)
          out.back().end = std::max(out.back().end, e);
        else
          out.push_back({b, e});
      }
      return;
    }
  }
}

// ---- line profile -------------------------------------------------------------------------

json lineProfile(const tqv::TqvReader& r, int64_t index, PointXY a, PointXY b) {
  const auto& ia = r.imageAttributes();
  checkSequenceIndex(ia, index);
  const double W = static_cast<double>(ia.uiWidth), H = static_cast<double>(ia.uiHeight);
  auto checkEnd = [&](const PointXY& p, const char* which) {
    // Negated so that NaN coordinates fail too. The far edges W and H are allowed, and the clamp
    // further down puts them in the last pixel.
    if (!(p.x >= 0 && p.x <= W && p.y >= 0 && p.y <= H))
      throw std::runtime_error(std::string("the ") + which + " end (" + number(p.x) + ", " + number(p.y) +
                               ") is outside the image of " + std::to_string(ia.uiWidth) + " x " +
                               std::to_string(ia.uiHeight));
  };
  checkEnd(a, "first");
  checkEnd(b, "second");
  const double length = std::hypot(b.x - a.x, b.y - a.y);
  if (!(length < static_cast<double>(kMaxLinePoints)))
    throw std::runtime_error("a line of " + number(length) + " pixels has more than " + std::to_string(kMaxLinePoints) +
                             " points");
  // The points divide the line evenly: a length of 10.7 gives 11 points, 1.07 pixels apart. A line
  // shorter than one pixel gets a single point.
  const size_t n = static_cast<size_t>(std::floor(length)) + 1;

  // The pixel of each point: floor of x and y, a point on the far edge in the last pixel.
  std::vector<int64_t> xs(n), ys(n);
  const auto maxX = static_cast<int64_t>(ia.uiWidth) - 1, maxY = static_cast<int64_t>(ia.uiHeight) - 1;
  for (size_t k = 0; k < n; ++k) {
    // The last point is b itself, so rounding cannot shift it off the end. This also covers n = 1,
    // where k / (n - 1) would divide zero by zero.
    double x = b.x, y = b.y;
    if (k + 1 < n) {
      const double t = static_cast<double>(k) / static_cast<double>(n - 1);
      x = a.x + (b.x - a.x) * t;
      y = a.y + (b.y - a.y) * t;
    }
    // For an empty image maxX is -1, and std::clamp needs its bounds in order, hence the inner max
    // with 0. Such an image is refused a few lines down, before a pixel is read.
    xs[k] = std::clamp<int64_t>(static_cast<int64_t>(std::floor(x)), 0, std::max<int64_t>(maxX, 0));
    ys[k] = std::clamp<int64_t>(static_cast<int64_t>(std::floor(y)), 0, std::max<int64_t>(maxY, 0));
  }

  // The frame is a view of the file (an uncompressed frame) or inflated once.
  const tqv::FrameView frame = r.image(static_cast<uint64_t>(index));
  // The pixel indexes were worked out from the attributes, so a frame of another size must not be
  // read with them.
  if (ia.uiWidth == 0 || ia.uiHeight == 0 || frame.width() != ia.uiWidth || frame.height() != ia.uiHeight)
    throw std::runtime_error("the frame could not be read");
  json values = json::array();
  tqv::visitDType(frame.dtype(), [&](auto t) {
    using T = decltype(t);
    // One array per component, each with n samples in line order. The lambda's argument serves
    // only to name the element type.
    for (uint64_t c = 0; c < frame.components(); ++c) {
      json channel = json::array();
      for (size_t k = 0; k < n; ++k)
        channel.push_back(sampleAt<T>(frame.ptr(static_cast<uint64_t>(ys[k]), static_cast<uint64_t>(xs[k]), c)));
      values.push_back(std::move(channel));
    }
  });

  // Labels in strips of rows: the points ordered by row, each strip reading the columns its
  // points span.
  json binaries = json::array();
  const tqv::BinaryRasterMetadata meta = r.binaryRasterMetadata();
  if (!meta.empty()) {
    // Sorting an index list instead of the points leaves xs and ys in line order, so each label
    // can be written back to its own point.
    std::vector<size_t> order(n);
    for (size_t k = 0; k < n; ++k) order[k] = k;
    std::stable_sort(order.begin(), order.end(), [&](size_t i, size_t j) { return ys[i] < ys[j]; });
    for (const auto& layer : meta) {
      std::vector<uint32_t> ids(n, 0);
      size_t s = 0;
      while (s < n) {
        const int64_t y0 = ys[order[s]];
        int64_t x0 = xs[order[s]], x1 = x0;
        size_t e = s;
        // Rows are added while the strip stays within its budget of labels.
        while (e < n) {
          const int64_t nx0 = std::min(x0, xs[order[e]]), nx1 = std::max(x1, xs[order[e]]);
          // The rows are sorted, so the current point is always the lowest of the strip. A
          // horizontal line fits in one strip, while a long 45° line is cut about every 1024 rows,
          // as 1024 x 1024 is the budget of 2^20. The test e > s guarantees that each strip takes
          // at least one point and the outer loop moves on.
          if (e > s && (ys[order[e]] - y0 + 1) * (nx1 - nx0 + 1) > kStripLabels) break;
          x0 = nx0, x1 = nx1;
          ++e;
        }
        const int64_t y1 = ys[order[e - 1]];
        const tqv::LabelArray labels =
            r.binaryRasterData(layer.id(), static_cast<uint64_t>(index), tqv::Rect{x0, y0, x1 - x0 + 1, y1 - y0 + 1});
        for (size_t k = s; k < e; ++k) {
          const size_t i = order[k];
          const auto ly = static_cast<uint64_t>(ys[i] - y0), lx = static_cast<uint64_t>(xs[i] - x0);
          // A point beyond what the reader returned gets 0, the value for no object, instead of an
          // access out of bounds.
          ids[i] = ly < labels.height && lx < labels.width ? labels.at(ly, lx) : 0u;
        }
        s = e;
      }
      binaries.push_back(std::move(ids));
    }
  }

  const std::optional<double> cal = calibrationOf(r);
  json out;
  out["points"] = n;
  out["length_px"] = length;
  out["length_um"] = cal ? json(length * *cal) : json(nullptr);
  out["x"] = std::move(xs);
  out["y"] = std::move(ys);
  out["values"] = std::move(values);
  out["binaries"] = std::move(binaries);
  return out;
}

// ---- region statistics ----------------------------------------------------------------------

namespace {

// The running statistics of one channel. Integer samples sum exactly (128 bits), and so do the
// squares of samples of at most 16 bits. Wider integers and floats sum their squares shifted by
// the first sample, which keeps the variance from cancelling: exactly for 32-bit integers, in
// binary64 for floats.
struct ChannelAcc {
  // Which fields are filled depends on the element type. addSmall fills isum, the integer extremes
  // and isq with plain squares; addAny on wider integers adds ksum, and its isq holds shifted
  // squares; on floats it fills the double fields. channelJson has to pick by the same rule. n
  // leaves out NaN samples, which nan counts.
  uint64_t n = 0, nan = 0;
  __int128 isum = 0;
  unsigned __int128 isq = 0;
  int64_t imin = std::numeric_limits<int64_t>::max(), imax = std::numeric_limits<int64_t>::min();
  bool haveShift = false;
  int64_t ishift = 0;
  __int128 ksum = 0;  // Σ(x − ishift)
  double shift = 0, dsum = 0, dsq = 0, fsum = 0;
  double fmin = INFINITY, fmax = -INFINITY;

  void addShifted(double v) {
    // The first sample becomes the shift. For 1e9 and 1e9 + 1 the differences are 0 and 1, so dsum
    // = 1, dsq = 1 and the variance is 1/2 - 1/4 = 0.25; the plain squares near 1e18 are too large
    // for a double to keep that difference.
    if (!haveShift) shift = v, haveShift = true;
    const double d = v - shift;
    dsum += d;
    dsq += d * d;
  }
  void addShifted(int64_t x) {
    if (!haveShift) ishift = x, haveShift = true;
    // Widened before the subtraction, so the difference cannot overflow. For 32-bit samples its
    // square stays below 2^64.
    const __int128 d = static_cast<__int128>(x) - ishift;
    ksum += d;
    isq += static_cast<unsigned __int128>(d * d);
  }
};

template <class T>
constexpr bool kSmallInt = std::is_integral_v<T> && sizeof(T) <= 2;

// Samples of at most 16 bits, C components per contiguous pixel (C > 0) or any layout (C = 0):
// sums and squares of up to 65536 pixels fit 64 bits, then go into the 128-bit totals.
template <class T, int C>
void addSmall(const uint8_t* p, int64_t count, int64_t ps, int64_t cs, uint64_t comps, ChannelAcc* acc) {
  const uint64_t nc = C > 0 ? static_cast<uint64_t>(C) : comps;
  // Each square is below 2^32, so a block of 65536 stays below 2^48. The inner loops can therefore
  // run in 64 bits, and the 128-bit totals are touched once per block.
  for (int64_t start = 0; start < count; start += 65536) {
    const int64_t m = std::min<int64_t>(65536, count - start);
    if constexpr (C > 0) {
      int64_t sum[C] = {};
      uint64_t sq[C] = {};
      int32_t mn[C], mx[C];
      for (int c = 0; c < C; ++c)
        mn[c] = std::numeric_limits<int32_t>::max(), mx[c] = std::numeric_limits<int32_t>::min();
      const uint8_t* q = p + start * static_cast<int64_t>(C * sizeof(T));
      for (int64_t k = 0; k < m; ++k) {
        T v[C];
        // Copies a whole pixel at once, which is valid only for packed components; this branch
        // ignores ps and cs, and addSpan checks the layout before choosing it.
        std::memcpy(v, q + k * static_cast<int64_t>(C * sizeof(T)), sizeof v);
        for (int c = 0; c < C; ++c) {
          const int32_t x = v[c];
          sum[c] += x;
          // 65535 * 65535 is 4294836225, too large for int32_t, hence the product in 64 bits.
          sq[c] += static_cast<uint64_t>(static_cast<int64_t>(x) * x);
          mn[c] = std::min(mn[c], x);
          mx[c] = std::max(mx[c], x);
        }
      }
      for (int c = 0; c < C; ++c) {
        acc[c].isum += sum[c];
        acc[c].isq += sq[c];
        acc[c].imin = std::min<int64_t>(acc[c].imin, mn[c]);
        acc[c].imax = std::max<int64_t>(acc[c].imax, mx[c]);
        acc[c].n += static_cast<uint64_t>(m);
      }
    } else {
      for (uint64_t c = 0; c < nc; ++c) {
        int64_t sum = 0;
        uint64_t sq = 0;
        int32_t mn = std::numeric_limits<int32_t>::max(), mx = std::numeric_limits<int32_t>::min();
        // Strides alone locate a sample here, so padded pixels or components stored apart work
        // too, one component after another.
        const uint8_t* q = p + start * ps + static_cast<int64_t>(c) * cs;
        for (int64_t k = 0; k < m; ++k) {
          T v;
          std::memcpy(&v, q + k * ps, sizeof v);
          const int32_t x = v;
          sum += x;
          sq += static_cast<uint64_t>(static_cast<int64_t>(x) * x);
          mn = std::min(mn, x);
          mx = std::max(mx, x);
        }
        acc[c].isum += sum;
        acc[c].isq += sq;
        acc[c].imin = std::min<int64_t>(acc[c].imin, mn);
        acc[c].imax = std::max<int64_t>(acc[c].imax, mx);
        acc[c].n += static_cast<uint64_t>(m);
      }
    }
  }
}

// Any other element type, one sample at a time.
template <class T>
void addAny(const uint8_t* p, int64_t count, int64_t ps, int64_t cs, uint64_t comps, ChannelAcc* acc) {
  for (uint64_t c = 0; c < comps; ++c) {
    ChannelAcc& a = acc[c];
    const uint8_t* q = p + static_cast<int64_t>(c) * cs;
    for (int64_t k = 0; k < count; ++k) {
      if constexpr (std::is_integral_v<T>) {
        T v;
        std::memcpy(&v, q + k * ps, sizeof v);
        const auto x = static_cast<int64_t>(v);
        a.isum += x;
        // The plain sum gives the mean and the total; the shifted sums serve only the variance.
        a.addShifted(x);
        a.imin = std::min(a.imin, x);
        a.imax = std::max(a.imax, x);
        ++a.n;
      } else {
        double v;
        if constexpr (std::is_same_v<T, tqv::float16>) {
          uint16_t bits;
          std::memcpy(&bits, q + k * ps, sizeof bits);
          v = tqv::halfToFloat(bits);
        } else {
          T t;
          std::memcpy(&t, q + k * ps, sizeof t);
          v = static_cast<double>(t);
        }
        // NaN is set aside before anything is added: a single one would turn the sums into NaN,
        // and as first sample it would spoil the shift as well.
        if (std::isnan(v)) {
          ++a.nan;
          continue;
        }
        a.fsum += v;
        a.addShifted(v);
        a.fmin = std::min(a.fmin, v);
        a.fmax = std::max(a.fmax, v);
        ++a.n;
      }
    }
  }
}

template <class T>
void addSpan(const tqv::FrameView& f, uint64_t y, const Span& s, ChannelAcc* acc) {
  const uint8_t* p = f.ptr(y, static_cast<uint64_t>(s.begin), 0);
  const int64_t count = s.end - s.begin, ps = f.pixelStride(), cs = f.compStride();
  const uint64_t comps = f.components();
  if constexpr (kSmallInt<T>) {
    // Packed means that components and pixels follow each other without gaps, as the fixed-size
    // versions of addSmall assume. Any other layout, or more than four components, takes the
    // strided version.
    const bool packed = cs == static_cast<int64_t>(sizeof(T)) && ps == static_cast<int64_t>(comps * sizeof(T));
    if (packed && comps == 1) return addSmall<T, 1>(p, count, ps, cs, comps, acc);
    if (packed && comps == 2) return addSmall<T, 2>(p, count, ps, cs, comps, acc);
    if (packed && comps == 3) return addSmall<T, 3>(p, count, ps, cs, comps, acc);
    if (packed && comps == 4) return addSmall<T, 4>(p, count, ps, cs, comps, acc);
    return addSmall<T, 0>(p, count, ps, cs, comps, acc);
  } else {
    return addAny<T>(p, count, ps, cs, comps, acc);
  }
}

json integerJson(__int128 v) {
  // A total is written exactly as a signed or, above 2^63 - 1, an unsigned 64-bit integer. Outside
  // both ranges it becomes a double and loses its low digits.
  if (v >= std::numeric_limits<int64_t>::min() && v <= std::numeric_limits<int64_t>::max())
    return json(static_cast<int64_t>(v));
  if (v > 0 && v <= static_cast<__int128>(std::numeric_limits<uint64_t>::max())) return json(static_cast<uint64_t>(v));
  return json(static_cast<double>(v));
}

json channelJson(const ChannelAcc& a, tqv::DType dtype) {
  const bool integers = !tqv::dtypeIsFloat(dtype);
  json ch;
  // regionStats refuses a region without pixels, so n is 0 here when every sample was NaN.
  if (a.n == 0) {
    ch["mean"] = nullptr;
    ch["std"] = nullptr;
    ch["min"] = nullptr;
    ch["max"] = nullptr;
    ch["sum"] = integers ? json(0) : json(0.0);
  } else if (integers) {
    const auto n = static_cast<long double>(a.n);
    const long double mean = static_cast<long double>(a.isum) / n;
    long double var;
    // Must agree with kSmallInt in addSpan, because isq holds Σx² for these types and Σ(x −
    // ishift)² for wider ones. Samples 1, 2, 3 give 3 · 14 − 36 = 6 and a variance of 6 / 9 =
    // 0.667: the divisor is n, not n − 1.
    if (tqv::dtypeSize(dtype) <= 2) {
      // Exact: n ≤ 2^34 samples of at most 16 bits keep n·Σx² − (Σx)² within 128 bits.
      const __int128 num = static_cast<__int128>(a.n) * static_cast<__int128>(a.isq) - a.isum * a.isum;
      var = static_cast<long double>(num) / n / n;
    } else {
      // Samples 1000001, 1000002, 1000003 have the differences 0, 1, 2, so ksum = 3, isq = 5 and
      // the variance is 5/3 − 1 = 0.667, the same as for 1, 2, 3.
      const long double d = static_cast<long double>(a.ksum) / n;
      var = static_cast<long double>(a.isq) / n - d * d;
    }
    ch["mean"] = static_cast<double>(mean);
    ch["std"] = static_cast<double>(std::sqrt(std::max<long double>(0, var)));
    ch["min"] = a.imin;
    ch["max"] = a.imax;
    ch["sum"] = integerJson(a.isum);
  } else {
    const double n = static_cast<double>(a.n);
    const double d = a.dsum / n;
    const double var = std::max(0.0, a.dsq / n - d * d);
    // The differences were taken from the shift, so it is added back here.
    const double mean = a.shift + d;
    // Infinite samples make infinite or undefined statistics, which JSON cannot carry.
    auto finite = [](double v) { return std::isfinite(v) ? json(v) : json(nullptr); };
    ch["mean"] = finite(mean);
    ch["std"] = finite(std::sqrt(var));
    ch["min"] = finite(a.fmin);
    ch["max"] = finite(a.fmax);
    ch["sum"] = finite(a.fsum);
  }
  if (!integers) ch["nan"] = a.nan;
  return ch;
}

// The spans of every row of the region, kept once when they are few, else worked out again for
// each frame's strip.
class RegionSpans {
 public:
  explicit RegionSpans(const RegionRows& rows) : rows_(rows) {
    const int64_t n = rows.endRow() - rows.firstRow();
    // With more rows than this, offsets_ stays empty, which is how kept() tells that spans must be
    // worked out on request.
    if (n <= (int64_t{1} << 22)) {
      offsets_.reserve(static_cast<size_t>(n) + 1);
      // offsets_ has one entry more than there are rows, and row i owns the spans from offsets_[i]
      // up to offsets_[i + 1]. Rows with 1, 0 and 2 spans give 0, 1, 1, 3.
      offsets_.push_back(0);
      for (int64_t y = rows.firstRow(); y < rows.endRow(); ++y) {
        rows.rowSpans(y, spans_);
        if (spans_.size() > (size_t{1} << 20)) {
          // Too many to keep: every strip works its rows out again.
          spans_.clear();
          spans_.shrink_to_fit();
          offsets_.clear();
          offsets_.shrink_to_fit();
          break;
        }
        offsets_.push_back(spans_.size());
      }
    }
  }
  bool kept() const { return !offsets_.empty(); }
  /// The spans of row y.
  std::pair<const Span*, const Span*> row(int64_t y, std::vector<Span>& scratch) const {
    // When the spans are kept, y must lie in the rows' range, as it is not checked. Otherwise the
    // pointers returned lead into scratch and hold only until scratch is used again.
    if (kept()) {
      const auto i = static_cast<size_t>(y - rows_.firstRow());
      return {spans_.data() + offsets_[i], spans_.data() + offsets_[i + 1]};
    }
    scratch.clear();
    rows_.rowSpans(y, scratch);
    return {scratch.data(), scratch.data() + scratch.size()};
  }

 private:
  // A reference, so the RegionRows must outlive this object.
  const RegionRows& rows_;
  std::vector<Span> spans_;
  std::vector<size_t> offsets_;
};

}  // namespace

json regionStats(const tqv::TqvReader& r, const std::vector<int64_t>& indexes, const Shape& shape) {
  if (indexes.empty() || indexes.size() > kMaxFrames)
    throw std::runtime_error("seqindexes must name 1 to " + std::to_string(kMaxFrames) + " frames, not " +
                             std::to_string(indexes.size()));
  const auto& ia = r.imageAttributes();
  // All indexes are checked before the first frame is read, so a bad one at the end fails early. A
  // repeated index is measured again and gets its own entry.
  for (int64_t index : indexes) checkSequenceIndex(ia, index);
  const RegionRows rows(shape, ia.uiWidth, ia.uiHeight);
  const RegionSpans spans(rows);

  // The region's pixel count and bounds, from its spans.
  uint64_t pixels = 0;
  int64_t bx0 = std::numeric_limits<int64_t>::max(), bx1 = -1, by0 = -1, by1 = -1;
  std::vector<Span> scratch;
  for (int64_t y = rows.firstRow(); y < rows.endRow(); ++y) {
    const auto [b, e] = spans.row(y, scratch);
    for (const Span* s = b; s != e; ++s) {
      pixels += static_cast<uint64_t>(s->end - s->begin);
      bx0 = std::min(bx0, s->begin);
      bx1 = std::max(bx1, s->end);
      // by0 stays -1 until a row with pixels is met. The resulting bounds can be tighter than
      // firstRow() and endRow(), which include spare rows for ellipses and polygons.
      if (by0 < 0) by0 = y;
      by1 = y + 1;
    }
  }
  // Past this point the bounds are valid and bw is at least 1.
  if (pixels == 0) throw std::runtime_error("the region holds no pixel");

  const tqv::BinaryRasterMetadata meta = r.binaryRasterMetadata();
  const int64_t bw = bx1 - bx0;
  // A region 1000 columns wide gets strips of 1048 rows. One wider than the budget still gets one
  // row per strip, so the loop over strips advances.
  const int64_t stripRows = std::max<int64_t>(1, kStripLabels / std::max<int64_t>(1, bw));
  json frames = json::array();
  for (int64_t index : indexes) {
    // A view of the file for an uncompressed frame; a compressed one is inflated once here
    // rather than once per strip.
    const tqv::FrameView frame = r.image(static_cast<uint64_t>(index));
    // The spans are clipped to the size in the attributes, so they fit only a frame of that size.
    if (frame.width() != ia.uiWidth || frame.height() != ia.uiHeight)
      throw std::runtime_error("the frame could not be read");
    std::vector<ChannelAcc> acc(frame.components());
    tqv::visitDType(frame.dtype(), [&](auto t) {
      using T = decltype(t);
      for (int64_t y = by0; y < by1; ++y) {
        const auto [b, e] = spans.row(y, scratch);
        for (const Span* s = b; s != e; ++s) addSpan<T>(frame, static_cast<uint64_t>(y), *s, acc.data());
      }
    });
    json channels = json::array();
    for (const ChannelAcc& a : acc) channels.push_back(channelJson(a, frame.dtype()));

    json objects = json::array();
    for (const auto& layer : meta) {
      std::vector<uint32_t> ids;
      for (int64_t s0 = by0; s0 < by1; s0 += stripRows) {
        const int64_t s1 = std::min(by1, s0 + stripRows);
        const tqv::LabelArray labels =
            r.binaryRasterData(layer.id(), static_cast<uint64_t>(index), tqv::Rect{bx0, s0, bw, s1 - s0});
        if (labels.data.empty()) continue;
        const size_t before = ids.size();
        for (int64_t y = s0; y < s1; ++y) {
          const auto ly = static_cast<uint64_t>(y - s0);
          if (ly >= labels.height) break;
          const uint32_t* row = labels.row(ly);
          const auto [b, e] = spans.row(y, scratch);
          uint32_t last = 0;
          for (const Span* s = b; s != e; ++s)
            for (int64_t x = s->begin; x < s->end; ++x) {
              const auto lx = static_cast<uint64_t>(x - bx0);
              if (lx >= labels.width) break;
              const uint32_t id = row[lx];
              // Comparing with the previous label skips runs cheaply: a row 0 7 7 0 7 3 adds 7, 7,
              // 3. The repeats that remain go in the sort below.
              if (id != 0 && id != last) ids.push_back(id);
              last = id;
            }
        }
        // Compacting after each strip that added labels keeps ids down to the distinct objects so
        // far plus one strip's additions. It also leaves the final list in ascending order.
        if (ids.size() - before > 0) {
          std::sort(ids.begin(), ids.end());
          ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        }
      }
      objects.push_back(std::move(ids));
    }
    json f;
    f["seqindex"] = index;
    f["channels"] = std::move(channels);
    f["objects"] = std::move(objects);
    frames.push_back(std::move(f));
  }

  const std::optional<double> cal = calibrationOf(r);
  json out;
  out["pixels"] = pixels;
  // 100 pixels at 0.5 µm per pixel cover 25 µm².
  out["area_um2"] = cal ? json(static_cast<double>(pixels) * *cal * *cal) : json(nullptr);
  // The order is x, y, width, height, in pixels.
  out["bounds"] = {bx0, by0, bw, by1 - by0};
  out["frames"] = std::move(frames);
  return out;
}

}  // namespace tqvserver
