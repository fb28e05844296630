/*
 * Measures the labelled objects of one frame and hands the result out in several forms.
 * objectTable checks the request against the file and supplies label strips and samples to
 * measureObjects, which picks the sample type and runs measure. That makes one pass over the rows,
 * gathering shapes and channel statistics under a slot number that Slots gives each id at first
 * sight; slots are put in id order at the end, and finishChannel closes the statistics. The
 * remaining functions read a finished table: columns by key, JSON, CSV and per-frame summaries.
 */
#include "analysis/object_table.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <future>
#include <limits>
#include <numeric>
#include <ostream>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <unordered_map>

#include "tqvfile/attributes.h"
#include "tqvfile/file_chunker.h"
#include "tqvfile/metadata/picture_metadata.h"
#include "tqvfile/reader.h"

namespace tqvanalysis {

namespace {

using i128 = __int128;
using u128 = unsigned __int128;

// The geometry of one object: pixel count, coordinate moments (integer pixel indexes, exact),
// bounding box, edge count and whether it reaches the image's edge.
struct Shape {
  // The perimeter counts pixel edges, so a lone pixel has 4 and a block of 2 x 3 pixels has 10.
  uint64_t n = 0, perimeter = 0;
  // Sums over pixel indexes, not pixel centres; measure adds the half pixel once, when it forms
  // the centroid.
  i128 sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
  // Starts as an empty box, so the first run sets all four values. x1 and y1 are exclusive, which
  // makes the width x1 - x0.
  int64_t x0 = std::numeric_limits<int64_t>::max(), y0 = std::numeric_limits<int64_t>::max(), x1 = -1, y1 = -1;
  bool border = false;
};

// Σ k for k in [0, m), Σ k² likewise.
inline i128 sumTo(int64_t m) { return static_cast<i128>(m) * (m - 1) / 2; }
inline i128 sumSqTo(int64_t m) { return static_cast<i128>(m) * (m - 1) * (2 * static_cast<i128>(m) - 1) / 6; }

// One and two byte integers, signed or not, all fit the int32_t that addRun works in.
template <class T>
constexpr bool kSmall = std::is_integral_v<T> && sizeof(T) <= 2;
// Every type that is not integral takes the floating path, so tqv::loadSample must be able to read
// it.
template <class T>
constexpr bool kFloat = !std::is_integral_v<T>;

// Per-object, per-channel running statistics by sample kind. Samples of at most 16 bits sum and
// square exactly in 64 and 128 bits; wider integers sum exactly and square shifted by the first
// sample (the variance then does not cancel); floats in binary64, shifted likewise.
struct SmallAcc {
  // No count is kept: integer samples are never skipped, so finishChannel divides by the Shape's
  // pixel count.
  int64_t sum = 0;
  u128 sq = 0;
  int32_t mn = std::numeric_limits<int32_t>::max(), mx = std::numeric_limits<int32_t>::min();
};
// ksum and ksq sum x - shift and its square. Samples 4000000000 and 4000000002 add 0 and 2 to
// ksum, where their plain squares would be near 1.6e19 and the variance a tiny difference between
// huge numbers.
struct WideAcc {
  i128 sum = 0, ksum = 0;
  u128 ksq = 0;
  int64_t shift = 0;
  bool have = false;
  int64_t mn = std::numeric_limits<int64_t>::max(), mx = std::numeric_limits<int64_t>::min();
};
// sum is the plain total that is reported, while dsum and dsq hold deviations from shift and give
// mean and deviation. n leaves out NaN samples, so it can be smaller than the object's pixel
// count.
struct FloatAcc {
  double sum = 0, shift = 0, dsum = 0, dsq = 0;
  double mn = INFINITY, mx = -INFINITY;
  uint64_t n = 0, nan = 0;
  bool have = false;
};
// addRun and finishChannel branch on the same two traits; a new sample kind has to be added in all
// three places.
template <class T>
using AccOf = std::conditional_t<kSmall<T>, SmallAcc, std::conditional_t<kFloat<T>, FloatAcc, WideAcc>>;

// Adds the samples of `count` pixels from p (pixel stride ps) of one channel.
template <class T>
inline void addRun(AccOf<T>& a, const uint8_t* p, int64_t count, int64_t ps) {
  // ps counts bytes, since p is a byte pointer. The accumulator carries over from run to run, so
  // an object may be fed in any number of pieces.
  if constexpr (kSmall<T>) {
    // At most 65536 samples at a time: their squares' sum fits 64 bits.
    for (int64_t s = 0; s < count; s += 65536) {
      // The block totals stay in 64 bits, and the 128-bit sum is touched once per block. The
      // largest block, 65536 samples of 65535, squares to less than 2^48.
      const int64_t m = std::min<int64_t>(65536, count - s);
      int64_t sum = 0;
      uint64_t sq = 0;
      int32_t mn = a.mn, mx = a.mx;
      const uint8_t* q = p + s * ps;
      for (int64_t k = 0; k < m; ++k) {
        T v;
        // Copied as bytes because a sample need not be aligned for T.
        std::memcpy(&v, q + k * ps, sizeof v);
        const int32_t x = v;
        sum += x;
        sq += static_cast<uint64_t>(static_cast<int64_t>(x) * x);
        mn = std::min(mn, x);
        mx = std::max(mx, x);
      }
      a.sum += sum;
      a.sq += sq;
      a.mn = mn;
      a.mx = mx;
    }
  } else if constexpr (kFloat<T>) {
    for (int64_t k = 0; k < count; ++k) {
      const double v = tqv::loadSample<T>(p + k * ps);
      if (std::isnan(v)) {
        // A NaN would spread into every sum, so it is counted apart and left out of n, minimum and
        // maximum.
        ++a.nan;
        continue;
      }
      // The object's first usable sample becomes the shift. have keeps it for later runs, whose
      // deviations must be taken from the same origin to be added up.
      if (!a.have) a.shift = v, a.have = true;
      const double d = v - a.shift;
      a.sum += v;
      a.dsum += d;
      a.dsq += d * d;
      a.mn = std::min(a.mn, v);
      a.mx = std::max(a.mx, v);
      ++a.n;
    }
  } else {
    for (int64_t k = 0; k < count; ++k) {
      T v;
      std::memcpy(&v, p + k * ps, sizeof v);
      const auto x = static_cast<int64_t>(v);
      if (!a.have) a.shift = x, a.have = true;
      // Widened before the subtraction, as two samples far apart with opposite signs can differ by
      // more than 64 bits hold.
      const i128 d = static_cast<i128>(x) - a.shift;
      a.sum += x;
      a.ksum += d;
      a.ksq += static_cast<u128>(d * d);
      a.mn = std::min(a.mn, x);
      a.mx = std::max(a.mx, x);
    }
  }
}

// Finds an object's slot by id: the last id looked up is kept, as runs of one object follow
// each other along a row and from row to row.
class Slots {
 public:
  // The slot of id, made when new; kNone once the table is full (the id is still counted).
  static constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
  // Slots are dense and follow first sight: ids 7, 3, 7 give slots 0, 1, 0. An id met when the
  // table is full stays in the map with kNone, so it is counted once and later lookups give the
  // same answer.
  uint32_t of(uint32_t id) {
    if (id == lastId_) return lastSlot_;
    auto [it, fresh] = map_.try_emplace(id, kNone);
    if (fresh) {
      if (ids_.size() < kMaxObjects) {
        it->second = static_cast<uint32_t>(ids_.size());
        ids_.push_back(id);
      }
    }
    lastId_ = id;
    lastSlot_ = it->second;
    return lastSlot_;
  }
  // Includes the ids that got no slot, which is how measure notices after the pass that the limit
  // was exceeded.
  size_t distinct() const { return map_.size(); }
  const std::vector<uint32_t>& ids() const { return ids_; }

 private:
  std::unordered_map<uint32_t, uint32_t> map_;
  // Indexed by slot, the reverse of map_; it stops growing at kMaxObjects entries.
  std::vector<uint32_t> ids_;
  // The cache starts as id 0 without a slot. This fits, as 0 is background and measure asks for no
  // slot for it.
  uint32_t lastId_ = 0, lastSlot_ = kNone;
};

// Fills one channel's columns in output order. The accumulators of a slot lie side by side, one
// per component: with 2 components, slot 3 has channel 1 at index 3 * 2 + 1 = 7.
template <class T>
void finishChannel(const std::vector<AccOf<T>>& accs, size_t comps, size_t c, const std::vector<Shape>& shapes,
                   const std::vector<uint32_t>& order, ChannelColumns& out) {
  const size_t n = order.size();
  out.mean.resize(n);
  out.std.resize(n);
  out.min.resize(n);
  out.max.resize(n);
  // Only the vectors of the sample kind are sized: fsum and nan for floats, isum for integers.
  // Readers must look at integerSamples before indexing any of them.
  if constexpr (kFloat<T>) {
    out.fsum.resize(n);
    out.nan.resize(n);
  } else {
    out.isum.resize(n);
  }
  for (size_t row = 0; row < n; ++row) {
    const uint32_t slot = order[row];
    const AccOf<T>& a = accs[static_cast<size_t>(slot) * comps + c];
    if constexpr (kFloat<T>) {
      out.fsum[row] = a.sum;
      out.nan[row] = a.nan;
      // An object whose samples are all NaN has no statistics. Its four values become NaN, while
      // the sum stays 0 and the nan column holds the number of samples.
      if (a.n == 0) {
        out.mean[row] = out.std[row] = out.min[row] = out.max[row] = NAN;
        continue;
      }
      const double cnt = static_cast<double>(a.n);
      // Samples 10, 12, 14 have shift 10, dsum 6 and dsq 20, so d is 2, the mean 12 and the
      // variance 20 / 3 - 4 = 2.67.
      const double d = a.dsum / cnt;
      out.mean[row] = a.shift + d;
      // The variance divides by the count, not by the count less one. Rounding can take it
      // slightly below zero, where the root would give NaN, hence the clamp.
      out.std[row] = std::sqrt(std::max(0.0, a.dsq / cnt - d * d));
      out.min[row] = a.mn;
      out.max[row] = a.mx;
    } else {
      const uint64_t cnt = shapes[slot].n;
      const auto ncnt = static_cast<long double>(cnt);
      long double var;
      if constexpr (kSmall<T>) {
        // Exact: n · Σx² − (Σx)² stays within 128 bits for up to 2^32 samples of 16 bits.
        const i128 num = static_cast<i128>(cnt) * static_cast<i128>(a.sq) - static_cast<i128>(a.sum) * a.sum;
        // Samples 1, 2, 3 give 3 * 14 - 6 * 6 = 6, and 6 / 3 / 3 = 0.67. Rounding enters only with
        // the conversion to long double.
        var = static_cast<long double>(num) / ncnt / ncnt;
        out.isum[row] = a.sum;
      } else {
        // The shift cancels out of the variance, so it is not added back; the mean is taken from
        // the unshifted sum below.
        const long double d = static_cast<long double>(a.ksum) / ncnt;
        var = static_cast<long double>(a.ksq) / ncnt - d * d;
        out.isum[row] = a.sum;
      }
      out.mean[row] = static_cast<double>(static_cast<long double>(out.isum[row]) / ncnt);
      out.std[row] = static_cast<double>(std::sqrt(std::max<long double>(0, var)));
      // Integers beyond 2^53 can lose their last digits as double; isum keeps the exact total.
      out.min[row] = static_cast<double>(a.mn);
      out.max[row] = static_cast<double>(a.mx);
    }
  }
}

// Relies on measureObjects having checked that stripRows is at least 1 and that the samples, if
// there are any components, have the size of the labels. Edges between rows come from comparing
// two kept rows, everything else from the runs within a row, so an object may cross strips freely.
template <class T>
ObjectTable measure(uint64_t width, uint64_t height, int64_t stripRows, const LabelStrips& labels,
                    const tqv::FrameView& samples) {
  const size_t comps = samples.components();
  const auto W = static_cast<int64_t>(width), H = static_cast<int64_t>(height);
  const int64_t ps = samples.pixelStride();
  Slots slots;
  std::vector<Shape> shapes;
  std::vector<AccOf<T>> accs;
  // Two rows are enough to find the edges between rows, also where a strip ends: previous lives
  // outside the strip loop.
  std::vector<uint32_t> previous(static_cast<size_t>(W), 0), current(static_cast<size_t>(W), 0);

  // Slots grow by one at a time, so shapes and accs stay in step with them. The resize can move
  // both vectors, so references and pointers into them must be taken after this call.
  auto slotOf = [&](uint32_t id) -> uint32_t {
    const uint32_t s = slots.of(id);
    if (s != Slots::kNone && s >= shapes.size()) {
      shapes.resize(static_cast<size_t>(s) + 1);
      accs.resize(shapes.size() * comps);
    }
    return s;
  };

  for (int64_t s0 = 0; s0 < H; s0 += stripRows) {
    // The last strip may be shorter: 10 rows in strips of 4 are read as 4, 4 and 2.
    const int64_t rows = std::min(stripRows, H - s0);
    const tqv::LabelArray strip = labels(s0, rows);
    // The row copies below rely on width and height describing the data that is really there.
    if (strip.data.size() != strip.height * strip.width) throw std::runtime_error("a label strip of the wrong size");
    for (int64_t ly = 0; ly < rows; ++ly) {
      const int64_t y = s0 + ly;
      // The row, W labels wide: columns or rows the layer lacks are background.
      if (static_cast<uint64_t>(ly) < strip.height) {
        const auto cw = std::min<uint64_t>(strip.width, width);
        std::copy_n(strip.row(static_cast<uint64_t>(ly)), cw, current.begin());
        std::fill(current.begin() + static_cast<int64_t>(cw), current.end(), 0u);
      } else {
        std::fill(current.begin(), current.end(), 0u);
      }
      const uint32_t* cur = current.data();
      // Edges with the row above (or the image's top edge).
      if (y == 0) {
        for (int64_t x = 0; x < W; ++x)
          if (cur[x] != 0)
            if (const uint32_t s = slotOf(cur[x]); s != Slots::kNone) ++shapes[s].perimeter;
      } else {
        const uint32_t* prev = previous.data();
        for (int64_t x = 0; x < W; ++x) {
          // A change of id between two rows is one edge for each object involved: 5 above 9 adds
          // one to both, 5 above background adds one to 5 alone.
          if (prev[x] == cur[x]) continue;
          if (prev[x] != 0)
            if (const uint32_t s = slotOf(prev[x]); s != Slots::kNone) ++shapes[s].perimeter;
          if (cur[x] != 0)
            if (const uint32_t s = slotOf(cur[x]); s != Slots::kNone) ++shapes[s].perimeter;
        }
      }
      // The row's runs of one id.
      for (int64_t x = 0; x < W;) {
        const uint32_t id = cur[x];
        int64_t e = x + 1;
        while (e < W && cur[e] == id) ++e;
        if (id != 0) {
          const uint32_t s = slotOf(id);
          // An id past the limit has no slot and is not measured, but the scan goes on so that the
          // error can name the full number of objects.
          if (s != Slots::kNone) {
            Shape& sh = shapes[s];
            const int64_t m = e - x;
            sh.n += static_cast<uint64_t>(m);
            // The run covers x to e - 1, so a difference of prefix sums replaces a loop over its
            // pixels. For x = 2 and e = 5, sumTo gives 10 - 1 = 9 = 2 + 3 + 4, and sumSqTo gives
            // 30 - 1 = 29 = 4 + 9 + 16.
            const i128 rowSx = sumTo(e) - sumTo(x);
            sh.sx += rowSx;
            sh.sxx += sumSqTo(e) - sumSqTo(x);
            sh.sy += static_cast<i128>(y) * m;
            sh.syy += static_cast<i128>(y) * y * m;
            sh.sxy += static_cast<i128>(y) * rowSx;
            sh.x0 = std::min(sh.x0, x);
            sh.x1 = std::max(sh.x1, e);
            sh.y0 = std::min(sh.y0, y);
            sh.y1 = std::max(sh.y1, y + 1);
            // The run is maximal: its left and right neighbours are something else.
            sh.perimeter += 2;
            // The bottom row has no next row to be compared with, so the lower edges of the run's
            // m pixels are added here.
            if (y == H - 1) sh.perimeter += static_cast<uint64_t>(m);
            if (x == 0 || e == W || y == 0 || y == H - 1) sh.border = true;
            // The slot's accumulators, one per component; with no components the loop below does
            // nothing and just the shape is measured.
            AccOf<T>* a = accs.data() + static_cast<size_t>(s) * comps;
            for (size_t c = 0; c < comps; ++c)
              addRun<T>(a[c], samples.ptr(static_cast<uint64_t>(y), static_cast<uint64_t>(x), c), m, ps);
          }
        }
        x = e;
      }
      // Swapping saves a copy. current then holds old labels, but the next row overwrites its full
      // width before reading it.
      std::swap(previous, current);
    }
  }
  if (slots.distinct() > kMaxObjects)
    throw std::runtime_error("the layer holds " + std::to_string(slots.distinct()) +
                             " objects in this frame, more than " + std::to_string(kMaxObjects) +
                             " that one table holds");

  // Rows in increasing id order.
  const std::vector<uint32_t>& ids = slots.ids();
  // order[row] is the slot shown in that row: slots holding ids 7, 3, 9 give the order 1, 0, 2.
  // ObjectTable::rowOf searches by halving and depends on this sorting.
  std::vector<uint32_t> order(ids.size());
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return ids[a] < ids[b]; });

  ObjectTable t;
  t.width = width;
  t.height = height;
  t.integerSamples = !kFloat<T>;
  const size_t n = order.size();
  t.id.resize(n);
  t.pixels.resize(n);
  t.perimeter_px.resize(n);
  t.centroid_x.resize(n);
  t.centroid_y.resize(n);
  t.bbox_x.resize(n);
  t.bbox_y.resize(n);
  t.bbox_w.resize(n);
  t.bbox_h.resize(n);
  t.circularity.resize(n);
  t.major_axis_px.resize(n);
  t.minor_axis_px.resize(n);
  t.eccentricity.resize(n);
  t.orientation_deg.resize(n);
  t.touches_border.resize(n);
  for (size_t row = 0; row < n; ++row) {
    const Shape& sh = shapes[order[row]];
    t.id[row] = ids[order[row]];
    t.pixels[row] = sh.n;
    t.perimeter_px[row] = sh.perimeter;
    // At least 1: a slot is made only for an id found in a row, and that row's runs are counted as
    // well. The divisions below need this.
    const auto cnt = static_cast<long double>(sh.n);
    // Pixel k covers k to k + 1, so a run at x = 2, 3, 4 has its centroid at 9 / 3 + 0.5 = 3.5.
    t.centroid_x[row] = static_cast<double>(static_cast<long double>(sh.sx) / cnt + 0.5L);
    t.centroid_y[row] = static_cast<double>(static_cast<long double>(sh.sy) / cnt + 0.5L);
    t.bbox_x[row] = sh.x0;
    t.bbox_y[row] = sh.y0;
    t.bbox_w[row] = sh.x1 - sh.x0;
    t.bbox_h[row] = sh.y1 - sh.y0;
    const double perim = static_cast<double>(sh.perimeter);
    // Counted in pixel edges, a square is the roundest shape: 10 x 10 pixels have perimeter 40 and
    // give 4 * pi * 100 / 1600 = 0.785. A disc comes out lower than that, not at 1.
    t.circularity[row] = 4.0 * M_PI * static_cast<double>(sh.n) / (perim * perim);
    // Central second moments from exact integer numerators: n·Σxx − (Σx)² and so on.
    const i128 nn = static_cast<i128>(sh.n);
    const auto n2 = cnt * cnt;
    // Three pixels in a row at x = 0, 1, 2 have n = 3, sx = 3 and sxx = 5, so mxx is (15 - 9) / 9
    // = 0.67 and myy is 0.
    const long double mxx = static_cast<long double>(nn * sh.sxx - sh.sx * sh.sx) / n2;
    const long double myy = static_cast<long double>(nn * sh.syy - sh.sy * sh.sy) / n2;
    const long double mxy = static_cast<long double>(nn * sh.sxy - sh.sx * sh.sy) / n2;
    // l1 and l2 are the eigenvalues of the 2 x 2 covariance matrix, the variances along the
    // object's long and short axis. Rounding can take the smaller one below zero, so it is
    // clamped.
    const long double half = (mxx + myy) / 2, diff = (mxx - myy) / 2;
    const long double root = std::sqrt(diff * diff + mxy * mxy);
    const long double l1 = half + root, l2 = std::max<long double>(0, half - root);
    // The full axes of the ellipse with the same second moments, which are four standard
    // deviations long. Pixels count as points: three in a row give 3.27 and 0, a single pixel 0
    // and 0.
    t.major_axis_px[row] = static_cast<double>(4 * std::sqrt(std::max<long double>(0, l1)));
    t.minor_axis_px[row] = static_cast<double>(4 * std::sqrt(l2));
    // A single pixel has no spread, and 0 / 0 must not be formed; its eccentricity is set to 0. A
    // straight line one pixel wide along a row or column gives 1.
    t.eccentricity[row] = l1 > 0 ? static_cast<double>(std::sqrt(std::max<long double>(0, 1 - l2 / l1))) : 0.0;
    double angle = 0.0;
    // With root 0 the spread is the same in every direction, as for a square or a single pixel,
    // and the angle stays 0.
    if (root > 0) {
      // Half of atan2's range, with -90 folded onto 90, so the result lies above -90 and up to 90.
      // Rows count downwards, so a positive angle turns from the x axis towards higher rows. A
      // vertical line gives atan2(0, negative) = pi, hence 90.
      angle = static_cast<double>(0.5L * std::atan2(2 * mxy, mxx - myy)) * 180.0 / M_PI;
      if (angle <= -90.0) angle += 180.0;
    }
    t.orientation_deg[row] = angle;
    t.touches_border[row] = sh.border ? 1 : 0;
  }
  t.perChannel.resize(comps);
  for (size_t c = 0; c < comps; ++c) finishChannel<T>(accs, comps, c, shapes, order, t.perChannel[c]);
  return t;
}

// The per-channel column names, in table order.
constexpr const char* kChannelColumns[] = {"mean", "std", "min", "max", "sum", "nan"};

// Keeps CSV column names apart: a channel without a name, or with the name of an earlier channel,
// gets its number. Names "A", "A", "" become A, 1, 2.
std::string channelLabel(const std::vector<std::string>& names, size_t c) {
  // The conditional yields a temporary string in both cases, and binding it to the reference keeps
  // it alive to the end of the function.
  const std::string& name = c < names.size() ? names[c] : std::string();
  bool repeated = false;
  for (size_t k = 0; k < c && k < names.size(); ++k) repeated = repeated || names[k] == name;
  if (name.empty() || repeated) return std::to_string(c);
  return name;
}

// JSON has no NaN or infinity. Statistics of an object without usable samples, and sizes in
// micrometres without a calibration, end up as null here.
nlohmann::ordered_json numberJson(double v) {
  return std::isfinite(v) ? nlohmann::ordered_json(v) : nlohmann::ordered_json(nullptr);
}

// Tries signed, then unsigned 64 bits, so that a sum stays exact as long as possible: 2^63 is
// still written as an integer, while 2^64 or anything below -2^63 becomes a rounded double.
nlohmann::ordered_json integerJson(i128 v) {
  if (v >= std::numeric_limits<int64_t>::min() && v <= std::numeric_limits<int64_t>::max())
    return static_cast<int64_t>(v);
  if (v > 0 && v <= static_cast<i128>(std::numeric_limits<uint64_t>::max())) return static_cast<uint64_t>(v);
  return static_cast<double>(v);
}

// Starting from an explicit array makes an empty column [] and not null.
template <class V, class F>
nlohmann::ordered_json arrayOf(const std::vector<V>& values, F&& f) {
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const auto& v : values) a.push_back(f(v));
  return a;
}

}  // namespace

// Needs the ids in increasing order, as measure leaves them. Among 3, 7, 9 a search for 8 stops at
// 9, which differs, so there is no row.
std::optional<size_t> ObjectTable::rowOf(uint32_t objectId) const {
  const auto it = std::lower_bound(id.begin(), id.end(), objectId);
  if (it == id.end() || *it != objectId) return std::nullopt;
  return static_cast<size_t>(it - id.begin());
}

// The way into the measurement for any source of labels: the callback gets a first row and a
// number of rows. Throws before anything is read if the sizes do not fit together.
ObjectTable measureObjects(uint64_t width, uint64_t height, int64_t stripRows, const LabelStrips& labels,
                           const tqv::FrameView& samples) {
  if (stripRows < 1) throw std::invalid_argument("strips of at least one row");
  // Keeps both sides far inside int64_t, to which measure converts them.
  if (width > (uint64_t{1} << 31) || height > (uint64_t{1} << 31))
    throw std::runtime_error("a label image of " + std::to_string(width) + " x " + std::to_string(height) +
                             " pixels is too large to measure");
  // measure reads samples at label coordinates without a check of its own, so the sizes must
  // match. Without components no sample is read and the sizes do not matter.
  if (samples.components() > 0 && (samples.width() != width || samples.height() != height))
    throw std::runtime_error("the samples are " + std::to_string(samples.width()) + " x " +
                             std::to_string(samples.height()) + ", the labels " + std::to_string(width) + " x " +
                             std::to_string(height));
  // t carries only the type; its value is not used. Each sample type gets its own instance of
  // measure, so the choice is made once and not per pixel.
  return tqv::visitDType(samples.dtype(), [&](auto t) {
    using T = decltype(t);
    return measure<T>(width, height, stripRows, labels, samples);
  });
}

// Throws if the frame or the layer is out of range. After measuring, it fills in what measure
// cannot know: frame and layer indexes, layer id and name, channel names and calibration.
ObjectTable objectTable(const tqv::TqvReader& r, int64_t seqindex, int64_t binlayer) {
  const tqv::ImageAttributes& ia = r.imageAttributes();
  // The sign is tested first, as a negative index would turn into a huge one in the unsigned
  // comparison.
  if (seqindex < 0 || static_cast<uint64_t>(seqindex) >= ia.uiSequenceCount)
    throw std::runtime_error("index " + std::to_string(seqindex) + " is out of bounds for " +
                             std::to_string(ia.uiSequenceCount) + " frames");
  const tqv::BinaryRasterMetadata meta = r.binaryRasterMetadata();
  if (binlayer < 0 || static_cast<size_t>(binlayer) >= meta.size())
    throw std::runtime_error("binlayer " + std::to_string(binlayer) + " is not a layer of this file (it has " +
                             std::to_string(meta.size()) + ")");
  const tqv::BinaryRasterMetadataItem& item = meta[static_cast<size_t>(binlayer)];
  const auto index = static_cast<uint64_t>(seqindex);
  const uint64_t W = ia.uiWidth, H = ia.uiHeight;
  // A view of the file for an uncompressed frame; a compressed one is inflated once.
  const tqv::FrameView frame = r.image(index);
  if (frame.width() != W || frame.height() != H) throw std::runtime_error("the frame could not be read");

  // Strips of whole tile rows for a tiled layer (each tile inflated once); a run-length layer
  // is decoded whole per strip, so its strips are as tall as a bounded label buffer allows.
  int64_t stripRows;
  // At least 1, because the strip heights are found by dividing by it.
  const int64_t w = std::max<int64_t>(1, static_cast<int64_t>(W));
  const int64_t id = item.id();
  int64_t tileWidth = 0;
  if (const auto* tiled = r.chunker().binaryRasterMetadata().findItemById(id); tiled && tiled->binTileHeight > 0) {
    const int64_t th = tiled->binTileHeight;
    // As many tile rows as fit 2^22 labels, but at least one. With w = 2048 and th = 256 a tile
    // row holds 2^19 labels, so 8 of them make strips of 2048 rows.
    stripRows = th * std::max<int64_t>(1, (int64_t{1} << 22) / (w * th));
    tileWidth = tiled->binTileWidth;
  } else {
    // At most 2^24 labels a strip: a width of 4096 gives 4096 rows. An image wider than that limit
    // still gets one row at a time.
    stripRows = std::max<int64_t>(1, (int64_t{1} << 24) / w);
  }
  // Inflating the tiles is most of the work: the tile columns of a wide strip are read on a few
  // threads (a narrow one is not worth the threads).
  const int64_t tilesAcross = tileWidth > 0 ? (w + tileWidth - 1) / tileWidth : 1;
  // hardware_concurrency may return 0 when the number is not known; the clamp makes that one
  // worker.
  const auto workers = static_cast<int64_t>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
  const int64_t groups = std::min(workers, tilesAcross);
  auto readStrip = [&](int64_t y0, int64_t rows) {
    // Strips of several tile rows stay within 2^22 labels, so threads start only where a single
    // tile row holds 2^23 or more, such as a width of 32768 with tiles 256 high. A run-length
    // layer has one group and is read here too.
    if (groups < 2 || w * rows < (int64_t{1} << 23)) return r.binaryRasterData(id, index, tqv::Rect{0, y0, w, rows});
    // Rounded up to whole tile columns, so that no column is split between two threads. Ten tiles
    // in 4 groups give 3 columns to each part and 1 to the last.
    const int64_t perGroup = (tilesAcross + groups - 1) / groups * tileWidth;
    std::vector<std::future<tqv::LabelArray>> parts;
    for (int64_t x0 = 0; x0 < w; x0 += perGroup)
      parts.push_back(std::async(std::launch::async, [&r, id, index, x0, y0, rows, perGroup, w] {
        return r.binaryRasterData(id, index, tqv::Rect{x0, y0, std::min(perGroup, w - x0), rows});
      }));
    std::vector<tqv::LabelArray> got;
    // Collected in the order they were started, so the parts run from left to right whichever
    // thread ends first.
    for (auto& f : parts) got.push_back(f.get());
    const uint64_t h = got.front().height;
    tqv::LabelArray out(h, static_cast<uint64_t>(w));
    // The column where the next part begins; the copy is cut off at the width of the strip.
    uint64_t x = 0;
    for (const tqv::LabelArray& part : got) {
      for (uint64_t row = 0; row < h && row < part.height; ++row)
        std::copy_n(part.row(row), std::min<uint64_t>(part.width, out.width - x), out.row(row) + x);
      x += part.width;
      if (x >= out.width) break;
    }
    return out;
  };
  ObjectTable t = measureObjects(W, H, stripRows, readStrip, frame);
  t.seqindex = index;
  t.binlayer = static_cast<size_t>(binlayer);
  t.layerId = id;
  t.layer = item.name();
  const auto& pm = r.pictureMetadata();
  t.channels = pm.componentNames();
  // The metadata may name more or fewer components than the frame has. Missing names become empty,
  // and channelLabel turns those into numbers.
  t.channels.resize(frame.components());
  // Left unset unless finite and positive. The micrometre columns then turn into NaN, which is
  // null in JSON and an empty field in CSV.
  if (pm.bCalibrated && std::isfinite(pm.dCalibration) && pm.dCalibration > 0) t.calibration = pm.dCalibration;
  return t;
}

// The keys numericColumn accepts, in the order of the CSV columns. Channels go by number and not
// by name, as in mean_0, mean_1, std_0, so a key holds whatever the channels are called. A new
// column must also be added to numericColumn, objectTableJson, csvHeader and writeObjectCsv.
std::vector<std::string> numericColumnKeys(const ObjectTable& t) {
  std::vector<std::string> keys = {"id",
                                   "pixels",
                                   "area_um2",
                                   "centroid_x",
                                   "centroid_y",
                                   "bbox_x",
                                   "bbox_y",
                                   "bbox_w",
                                   "bbox_h",
                                   "perimeter_px",
                                   "perimeter_um",
                                   "circularity",
                                   "major_axis_px",
                                   "minor_axis_px",
                                   "eccentricity",
                                   "orientation_deg",
                                   "touches_border"};
  for (const char* col : kChannelColumns) {
    if (std::string_view(col) == "nan" && t.integerSamples) continue;
    for (size_t c = 0; c < t.perChannel.size(); ++c) keys.push_back(std::string(col) + "_" + std::to_string(c));
  }
  return keys;
}

std::vector<double> numericColumn(const ObjectTable& t, std::string_view key) {
  // Integers become double, which is exact up to 2^53.
  auto as = [](const auto& v) { return std::vector<double>(v.begin(), v.end()); };
  // NaN carries through the products, so an uncalibrated table gives columns of the right length
  // filled with NaN.
  const double cal = t.calibration.value_or(NAN);
  if (key == "id") return as(t.id);
  if (key == "pixels") return as(t.pixels);
  if (key == "area_um2") {
    std::vector<double> v = as(t.pixels);
    for (double& x : v) x *= cal * cal;
    return v;
  }
  if (key == "centroid_x") return t.centroid_x;
  if (key == "centroid_y") return t.centroid_y;
  if (key == "bbox_x") return as(t.bbox_x);
  if (key == "bbox_y") return as(t.bbox_y);
  if (key == "bbox_w") return as(t.bbox_w);
  if (key == "bbox_h") return as(t.bbox_h);
  if (key == "perimeter_px") return as(t.perimeter_px);
  if (key == "perimeter_um") {
    std::vector<double> v = as(t.perimeter_px);
    for (double& x : v) x *= cal;
    return v;
  }
  if (key == "circularity") return t.circularity;
  if (key == "major_axis_px") return t.major_axis_px;
  if (key == "minor_axis_px") return t.minor_axis_px;
  if (key == "eccentricity") return t.eccentricity;
  if (key == "orientation_deg") return t.orientation_deg;
  if (key == "touches_border") return as(t.touches_border);
  // The fixed names are dealt with above, so what is left must be a channel key. It is split at
  // the last underscore: mean_1 gives mean and 1.
  const size_t us = key.rfind('_');
  if (us != std::string_view::npos) {
    const std::string_view col = key.substr(0, us), idx = key.substr(us + 1);
    size_t c = 0;
    const auto [end, ec] = std::from_chars(idx.data(), idx.data() + idx.size(), c);
    // The whole rest must be a number, so mean_1x and mean_ are refused, as is a channel the table
    // lacks.
    if (ec == std::errc() && end == idx.data() + idx.size() && !idx.empty() && c < t.perChannel.size()) {
      const ChannelColumns& ch = t.perChannel[c];
      if (col == "mean") return ch.mean;
      if (col == "std") return ch.std;
      if (col == "min") return ch.min;
      if (col == "max") return ch.max;
      if (col == "sum") {
        if (!t.integerSamples) return ch.fsum;
        std::vector<double> v(ch.isum.size());
        for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<double>(ch.isum[i]);
        return v;
      }
      // For integer samples this falls through to the error, in line with numericColumnKeys, which
      // does not list the key.
      if (col == "nan" && !t.integerSamples) return as(ch.nan);
    }
  }
  // Cut to 40 characters so that a long key cannot swell the message.
  throw std::runtime_error("no numeric column " + std::string(key.substr(0, 40)) + " in the object table");
}

// Column by column rather than row by row: entry i of each shape column belongs to the same
// object. The channel columns have one more level, so mean[1][i] is channel 1 of object i.
nlohmann::ordered_json objectTableJson(const ObjectTable& t) {
  using oj = nlohmann::ordered_json;
  auto num = [](double v) { return numberJson(v); };
  auto same = [](auto v) { return oj(v); };
  const double cal = t.calibration.value_or(NAN);
  oj cols;
  cols["id"] = arrayOf(t.id, same);
  cols["pixels"] = arrayOf(t.pixels, same);
  cols["area_um2"] = arrayOf(t.pixels, [&](uint64_t p) { return numberJson(static_cast<double>(p) * cal * cal); });
  cols["centroid_x"] = arrayOf(t.centroid_x, num);
  cols["centroid_y"] = arrayOf(t.centroid_y, num);
  cols["bbox_x"] = arrayOf(t.bbox_x, same);
  cols["bbox_y"] = arrayOf(t.bbox_y, same);
  cols["bbox_w"] = arrayOf(t.bbox_w, same);
  cols["bbox_h"] = arrayOf(t.bbox_h, same);
  cols["perimeter_px"] = arrayOf(t.perimeter_px, same);
  cols["perimeter_um"] = arrayOf(t.perimeter_px, [&](uint64_t p) { return numberJson(static_cast<double>(p) * cal); });
  cols["circularity"] = arrayOf(t.circularity, num);
  cols["major_axis_px"] = arrayOf(t.major_axis_px, num);
  cols["minor_axis_px"] = arrayOf(t.minor_axis_px, num);
  cols["eccentricity"] = arrayOf(t.eccentricity, num);
  cols["orientation_deg"] = arrayOf(t.orientation_deg, num);
  // True or false here and in the CSV, but 1 or 0 in numericColumn.
  cols["touches_border"] = arrayOf(t.touches_border, [](uint8_t b) { return oj(b != 0); });
  for (const char* col : kChannelColumns) {
    const std::string_view name = col;
    if (name == "nan" && t.integerSamples) continue;
    oj per = oj::array();
    for (const ChannelColumns& ch : t.perChannel) {
      if (name == "mean") per.push_back(arrayOf(ch.mean, num));
      if (name == "std") per.push_back(arrayOf(ch.std, num));
      if (name == "min") per.push_back(arrayOf(ch.min, num));
      if (name == "max") per.push_back(arrayOf(ch.max, num));
      // isum and fsum are not both filled, so the sample kind decides which one is read. Integer
      // sums go through integerJson to stay exact.
      if (name == "sum")
        per.push_back(t.integerSamples ? arrayOf(ch.isum, [](i128 v) { return integerJson(v); })
                                       : arrayOf(ch.fsum, num));
      if (name == "nan") per.push_back(arrayOf(ch.nan, same));
    }
    cols[col] = std::move(per);
  }
  oj out;
  out["seqindex"] = t.seqindex;
  out["binlayer"] = t.binlayer;
  out["layer"] = t.layer;
  out["count"] = t.count();
  out["channels"] = t.channels;
  out["calibration"] = t.calibration ? oj(*t.calibration) : oj(nullptr);
  out["columns"] = std::move(cols);
  return out;
}

// Must name the fields in the same order in which writeObjectCsv puts them, as nothing ties the
// two lists together. Channel columns carry labels here, not numbers: channels A and B give
// mean_A, mean_B.
std::vector<std::string> csvHeader(const ObjectTable& t, const std::vector<std::string>& leading) {
  std::vector<std::string> h = leading;
  for (const char* k : {"id", "pixels", "area_um2", "centroid_x", "centroid_y", "bbox_x", "bbox_y", "bbox_w", "bbox_h",
                        "perimeter_px", "perimeter_um", "circularity", "major_axis_px", "minor_axis_px", "eccentricity",
                        "orientation_deg", "touches_border"})
    h.emplace_back(k);
  for (const char* col : kChannelColumns) {
    if (std::string_view(col) == "nan" && t.integerSamples) continue;
    for (size_t c = 0; c < t.perChannel.size(); ++c) h.push_back(std::string(col) + "_" + channelLabel(t.channels, c));
  }
  return h;
}

// Quotes a field only if a reader could otherwise split or trim it: commas, quotes, line breaks,
// or a space at either end. Quotes inside are doubled, so 5" lens becomes "5"" lens".
std::string csvField(std::string_view text) {
  const bool quote = text.find_first_of(",\"\r\n") != std::string_view::npos ||
                     (!text.empty() && (text.front() == ' ' || text.back() == ' '));
  if (!quote) return std::string(text);
  std::string out = "\"";
  for (char ch : text) {
    if (ch == '"') out += '"';
    out += ch;
  }
  out += '"';
  return out;
}

// to_chars without a precision writes the shortest text that reads back as the same double,
// whatever the locale. That takes at most 24 characters, so the buffer is large enough. NaN
// becomes an empty field.
std::string shortestNumber(double v) {
  if (std::isnan(v)) return "";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[32];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (ec != std::errc()) throw std::runtime_error("a number could not be written");
  return std::string(buf, end);
}

// std::to_string does not take 128-bit integers, so the digits are written from the end of the
// buffer backwards. 39 digits and a sign fit in 48 characters.
std::string integerText(i128 v) {
  if (v == 0) return "0";
  const bool neg = v < 0;
  // Negating the lowest value would overflow, so the last step is made unsigned: -5 goes through
  // -(-4) = 4 to 5.
  u128 u = neg ? static_cast<u128>(-(v + 1)) + 1 : static_cast<u128>(v);
  char buf[48];
  char* p = buf + sizeof buf;
  while (u) {
    *--p = static_cast<char>('0' + static_cast<int>(u % 10));
    u /= 10;
  }
  if (neg) *--p = '-';
  return std::string(p, buf + sizeof buf);
}

// To put several frames into one stream, ask for the header on the first call and tell the frames
// apart by the leading values. leadingNames and leadingValues must be equally long, or the columns
// will not line up with their names.
void writeObjectCsv(std::ostream& out, const ObjectTable& t, bool header, const std::vector<std::string>& leadingNames,
                    const std::vector<std::string>& leadingValues) {
  if (header) {
    const std::vector<std::string> h = csvHeader(t, leadingNames);
    for (size_t i = 0; i < h.size(); ++i) out << (i ? "," : "") << csvField(h[i]);
    out << "\r\n";
  }
  const double cal = t.calibration.value_or(NAN);
  // Reused for every row to keep its memory; each row goes to the stream in one piece.
  std::string line;
  for (size_t row = 0; row < t.count(); ++row) {
    line.clear();
    bool first = true;
    auto put = [&](const std::string& field) {
      if (!first) line += ',';
      first = false;
      line += field;
    };
    for (const std::string& v : leadingValues) put(csvField(v));
    put(std::to_string(t.id[row]));
    put(std::to_string(t.pixels[row]));
    put(shortestNumber(static_cast<double>(t.pixels[row]) * cal * cal));
    put(shortestNumber(t.centroid_x[row]));
    put(shortestNumber(t.centroid_y[row]));
    put(std::to_string(t.bbox_x[row]));
    put(std::to_string(t.bbox_y[row]));
    put(std::to_string(t.bbox_w[row]));
    put(std::to_string(t.bbox_h[row]));
    put(std::to_string(t.perimeter_px[row]));
    put(shortestNumber(static_cast<double>(t.perimeter_px[row]) * cal));
    put(shortestNumber(t.circularity[row]));
    put(shortestNumber(t.major_axis_px[row]));
    put(shortestNumber(t.minor_axis_px[row]));
    put(shortestNumber(t.eccentricity[row]));
    put(shortestNumber(t.orientation_deg[row]));
    put(t.touches_border[row] ? "true" : "false");
    for (const char* col : kChannelColumns) {
      const std::string_view name = col;
      if (name == "nan" && t.integerSamples) continue;
      for (const ChannelColumns& ch : t.perChannel) {
        if (name == "mean") put(shortestNumber(ch.mean[row]));
        if (name == "std") put(shortestNumber(ch.std[row]));
        if (name == "min") put(shortestNumber(ch.min[row]));
        if (name == "max") put(shortestNumber(ch.max[row]));
        // integerText writes an integer sum in full, also where the JSON form has to fall back to
        // a double.
        if (name == "sum") put(t.integerSamples ? integerText(ch.isum[row]) : shortestNumber(ch.fsum[row]));
        if (name == "nan") put(std::to_string(ch.nan[row]));
      }
    }
    line += "\r\n";
    out << line;
  }
}

// Reduces a table to one line per frame. A frame without objects is still valid: its count is 0
// and its means and median are NaN.
FrameSummary summarize(const ObjectTable& t) {
  FrameSummary s;
  s.seqindex = t.seqindex;
  s.count = t.count();
  s.meanOfMeans.assign(t.perChannel.size(), NAN);
  if (s.count == 0) {
    s.meanPixels = s.medianPixels = NAN;
    return s;
  }
  long double total = 0;
  for (uint64_t p : t.pixels) total += static_cast<long double>(p);
  s.meanPixels = static_cast<double>(total / static_cast<long double>(s.count));
  // A copy, because the table's own column must stay in step with its ids.
  std::vector<uint64_t> sorted = t.pixels;
  std::sort(sorted.begin(), sorted.end());
  const size_t mid = s.count / 2;
  // An even count averages the two middle values: sizes 4, 10, 6, 8 sort to 4, 6, 8, 10 and give
  // 7.
  s.medianPixels = s.count % 2 ? static_cast<double>(sorted[mid])
                               : (static_cast<double>(sorted[mid - 1]) + static_cast<double>(sorted[mid])) / 2.0;
  for (size_t c = 0; c < t.perChannel.size(); ++c) {
    long double sum = 0;
    size_t n = 0;
    // Each object weighs the same whatever its size, so means 10 and 20 give 15 even if one object
    // is far larger. Objects without a usable sample are left out, and with none left the value
    // stays NaN.
    for (double m : t.perChannel[c].mean)
      if (!std::isnan(m)) sum += m, ++n;
    if (n) s.meanOfMeans[c] = static_cast<double>(sum / static_cast<long double>(n));
  }
  return s;
}

// Keeps the frames in the order given. layer and channels are stated once for all of them, so the
// summaries should come from the same layer of one file.
nlohmann::ordered_json objectSummaryJson(const std::vector<FrameSummary>& frames, size_t binlayer,
                                         const std::string& layer, const std::vector<std::string>& channels) {
  using oj = nlohmann::ordered_json;
  oj out;
  out["binlayer"] = binlayer;
  out["layer"] = layer;
  out["channels"] = channels;
  oj list = oj::array();
  for (const FrameSummary& s : frames) {
    oj f;
    f["seqindex"] = s.seqindex;
    f["count"] = s.count;
    f["mean_pixels"] = numberJson(s.meanPixels);
    f["median_pixels"] = numberJson(s.medianPixels);
    f["mean"] = arrayOf(s.meanOfMeans, [](double v) { return numberJson(v); });
    list.push_back(std::move(f));
  }
  out["frames"] = std::move(list);
  return out;
}

}  // namespace tqvanalysis
