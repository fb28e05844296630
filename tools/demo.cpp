// Synthetic cells for the demo file. Everything is drawn in one pass over each shape's bounding
// box (soft-edged ellipses, Gaussian spots), so a frame costs O(pixels); a seeded generator makes
// the file the same on every run.
#include "demo.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tqvfile/tqv.h"
#include "variant_xml.h"

namespace tqvtool {
namespace {

using tqv::LVNode;
using tqv::LVType;
using tqv::LVValue;

// Two writers share one rendering chain: writeAll makes a time and Z series of a single field,
// writePlate a multi-well screen. makeCells fixes each cell's geometry and motion up front,
// renderFrame draws the cells for one time and plane into float planes and a label image, and
// exposeFrame turns the planes into noisy 16-bit samples. Generators are passed by reference, so
// adding, removing or reordering a draw changes what follows it. The frame order, the experiment
// loops and the per-frame tables must agree on the sequence index. writeDemo picks the writer,
// then finalizes the file or rolls it back.
constexpr double kCalibration = 0.1625;    // µm per pixel (40x objective, 6.5 µm camera pixels)
constexpr double kZStep = 0.5;             // µm between planes
constexpr double kZHome = 1520.0;          // stage Z (µm) of the home plane (the middle, or lower middle, one)
constexpr double kPeriodMs = 120000.0;     // between time points
constexpr double kPlaneMs = 180.0;         // between the planes of one stack
// Julian days turn over at noon, so a fraction of .5 is midnight and the further .375 is nine
// hours. textInfo states the same moment as text.
constexpr double kJdnStart = 2460311.875;  // 2024-01-02 09:00 UTC, the first frame
constexpr int kSignificantBits = 12;
// Largest value that fits kSignificantBits: 2^12 - 1. Change the two together.
constexpr float kMaxValue = 4095.0f;
constexpr float kCameraOffset = 100.0f;
constexpr int kTexBits = 9;  // texture tile of 512 x 512, wrapped
constexpr uint32_t kTexSize = 1u << kTexBits;
// Masking equals a modulo only because the tile size is a power of two: 515 & 511 = 3.
constexpr uint32_t kTexMask = kTexSize - 1;
constexpr int64_t kNucleiLayerId = 1;

// ---- random numbers ------------------------------------------------------------------------------

class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed) {}
  // Each call advances the state by a fixed odd step and scrambles a copy, so the results depend
  // on nothing but the seed and the number of calls so far.
  uint64_t next() {  // splitmix64
    uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Keeps the top 53 bits, as many as a double's mantissa holds, so the result lies in [0, 1) and
  // never reaches 1.
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  double range(double a, double b) { return a + (b - a) * uniform(); }
  /// About standard normal: four 16-bit uniforms summed (cheap enough for every pixel).
  float normal() {
    // One draw is cut into four 16-bit parts, so a call costs a single step of the generator.
    const uint64_t r = next();
    const double sum = static_cast<double>((r & 0xFFFF) + ((r >> 16) & 0xFFFF) + ((r >> 32) & 0xFFFF) + (r >> 48));
    // The sum's mean is 4 * 32767.5 = 131070 and its standard deviation is about 65536 / sqrt(3) =
    // 37837.23. The tails are bounded: no result goes beyond about ±3.46.
    return static_cast<float>((sum - 131070.0) / 37837.23);
  }

 private:
  uint64_t s_;
};

// ---- the sample ------------------------------------------------------------------------------------

struct Ellipse {
  double dx = 0, dy = 0;  // centre relative to the cell
  double a = 1, b = 1;    // half axes, px
  // Radians from the x axis to half axis a. It describes time 0; renderFrame adds the cell's spin
  // when drawing.
  double angle = 0;
};

// Position and velocity are in the cell's own unrotated frame; renderFrame applies the drift first
// and then turns the result with the cell.
struct Spot {
  double dx, dy;  // relative to the cell
  double vx, vy;  // px per time point
  double z;       // µm relative to the cell's focus
  double amp;
};

struct Cell {
  // Also the value written into the label image. Numbering starts at 1 because 0 is the cleared
  // background there.
  uint32_t id;
  // Position at time 0. Later positions are computed as x + vx * t and never stored back, so a
  // cell can be rendered for any time in any order.
  double x, y, vx, vy;  // px, px per time point
  double z;             // µm from the middle plane
  double spin;          // radians per time point
  Ellipse nucleus;
  std::vector<Ellipse> cytoplasm;
  double nucleusAmp, cytoplasmAmp;
  // Shift into the shared texture tile, so that cells using the same tile show different parts of
  // it.
  uint32_t texX, texY;
  std::vector<Spot> spots;
};

// The pitch is the grid spacing in pixels and must be positive; writePlate widens it to thin out
// the cells. The result can be empty if each grid position happens to fall in a gap.
std::vector<Cell> makeCells(const tqvtool::DemoOptions& o, Rng& rng, double pitch = 150.0) {
  // A jittered grid keeps cells apart like a sub-confluent culture (about 24 µm apart).
  std::vector<Cell> cells;
  // Rounding up covers the right and bottom borders: a width of 512 at pitch 150 gives 4 columns,
  // the last centred near x = 525, so its cells are often cut by the border.
  const int cols = std::max(1, static_cast<int>(std::ceil(o.width / pitch)));
  const int rows = std::max(1, static_cast<int>(std::ceil(o.height / pitch)));
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      // A gap uses one draw and no id, so the ids stay consecutive from 1.
      if (rng.uniform() < 0.15) continue;  // gaps
      Cell cell;
      cell.id = static_cast<uint32_t>(cells.size() + 1);
      // The jitter is at most 0.3 of the pitch each way, so neighbours in a row keep at least 0.4
      // of it between their centres along x, 60 px at the default. Large cells may still overlap.
      cell.x = (c + 0.5) * pitch + rng.range(-0.3, 0.3) * pitch;
      cell.y = (r + 0.5) * pitch + rng.range(-0.3, 0.3) * pitch;
      cell.vx = rng.range(-6, 6);
      cell.vy = rng.range(-6, 6);
      cell.z = rng.range(-0.6, 0.6);
      cell.spin = rng.range(-0.05, 0.05);
      const double nr = rng.range(26, 38);  // nucleus radius, px (4-6 µm)
      // A braced list is evaluated from left to right, which fixes the order of the draws.
      // Ordinary function arguments would leave that order to the compiler.
      cell.nucleus = {0, 0, nr * rng.range(1.0, 1.3), nr * rng.range(0.75, 1.0), rng.range(0, std::numbers::pi)};
      // Two or three lobes. At least one is required, since the spots below are placed in
      // cytoplasm[0].
      const int lobes = 2 + static_cast<int>(rng.next() % 2);
      for (int l = 0; l < lobes; ++l) {
        const double ang = rng.range(0, 2 * std::numbers::pi);
        const double off = rng.range(0.2, 0.7) * nr;
        cell.cytoplasm.push_back({off * std::cos(ang), off * std::sin(ang), rng.range(1.7, 2.6) * nr,
                                  rng.range(1.2, 1.8) * nr, rng.range(0, std::numbers::pi)});
      }
      cell.nucleusAmp = rng.range(1700, 2600);
      cell.cytoplasmAmp = rng.range(500, 1100);
      cell.texX = static_cast<uint32_t>(rng.next() & kTexMask);
      cell.texY = static_cast<uint32_t>(rng.next() & kTexMask);
      const int spots = 8 + static_cast<int>(rng.next() % 25);
      for (int s = 0; s < spots; ++s) {
        // Somewhere in the main lobe of the cytoplasm.
        const Ellipse& e = cell.cytoplasm[0];
        // The square root spreads the spots evenly over the area; a plain uniform radius would
        // crowd them at the centre. The factor 0.9 keeps them inside the lobe's outline at time 0.
        const double t = rng.range(0, 2 * std::numbers::pi), rr = std::sqrt(rng.uniform()) * 0.9;
        const double ux = rr * e.a * std::cos(t), uy = rr * e.b * std::sin(t);
        Spot sp;
        // Turns the point from the lobe's own axes into the cell's frame and adds the lobe's
        // offset.
        sp.dx = e.dx + ux * std::cos(e.angle) - uy * std::sin(e.angle);
        sp.dy = e.dy + ux * std::sin(e.angle) + uy * std::cos(e.angle);
        sp.vx = rng.range(-3, 3);
        sp.vy = rng.range(-3, 3);
        sp.z = rng.range(-1.5, 1.5);
        sp.amp = rng.range(900, 2600);
        cell.spots.push_back(sp);
      }
      cells.push_back(std::move(cell));
    }
  }
  return cells;
}

/// Texture in [0, 1]: two octaves of smoothly interpolated lattice noise (chromatin, granules).
std::vector<float> makeTexture(Rng& rng) {
  std::vector<float> tex(size_t{kTexSize} * kTexSize, 0.0f);
  // Lattice spacings in pixels, one per octave: the fine grain first, then the coarse one.
  for (uint32_t cell : {7u, 23u}) {
    // Interpolation reads node gx + 1, hence the extra nodes. For spacing 7, n = 73 + 2 = 75,
    // while the last pixel, 511, has gx = 73 and reads node 74.
    const uint32_t n = kTexSize / cell + 2;
    std::vector<float> lattice(size_t{n} * n);
    for (auto& v : lattice) v = static_cast<float>(rng.uniform());
    for (uint32_t y = 0; y < kTexSize; ++y) {
      const uint32_t gy = y / cell;
      float fy = static_cast<float>(y % cell) / static_cast<float>(cell);
      // Smoothstep weight: its slope is zero at both ends, so no creases show along the lattice
      // lines.
      fy = fy * fy * (3 - 2 * fy);
      for (uint32_t x = 0; x < kTexSize; ++x) {
        const uint32_t gx = x / cell;
        float fx = static_cast<float>(x % cell) / static_cast<float>(cell);
        fx = fx * fx * (3 - 2 * fx);
        const float* l0 = &lattice[size_t{gy} * n + gx];
        const float* l1 = l0 + n;
        const float v = (l0[0] * (1 - fx) + l0[1] * fx) * (1 - fy) + (l1[0] * (1 - fx) + l1[1] * fx) * fy;
        // Each of the two octaves contributes at most one half, which keeps the sum within [0, 1].
        // A third octave would need smaller weights.
        tex[size_t{y} * kTexSize + x] += 0.5f * v;
      }
    }
  }
  return tex;
}

// ---- drawing ---------------------------------------------------------------------------------------

struct Plane {
  uint32_t w, h;
  // Row-major, w * h values: noise-free signal in counts, before background, illumination and
  // camera offset are applied.
  std::vector<float> v;
  float& at(uint32_t x, uint32_t y) { return v[size_t{y} * w + x]; }
};

// Max keeps overlapping lobes from adding up to a bright seam. With Dim, the amplitude is a
// fraction to remove and not a count.
enum class Blend { Add, Max, Dim };

struct Box {
  uint32_t x0, y0, x1, y1;  // half-open
  bool empty() const { return x0 >= x1 || y0 >= y1; }
};

// Used for the round spots; drawEllipse works out a tighter box of its own. lo is not limited to
// the image size, so a circle beyond the right border gives x0 > x1, which counts as empty and
// makes the loops run zero times.
Box boxAround(double cx, double cy, double r, uint32_t w, uint32_t h) {
  auto lo = [](double v) { return static_cast<uint32_t>(std::max(0.0, std::floor(v))); };
  // The extra 1 makes the end exclusive: a centre of 10 with radius 3.9 gives 6 to 15, so pixels 6
  // to 14 are visited.
  auto hi = [](double v, uint32_t n) { return static_cast<uint32_t>(std::clamp(std::ceil(v) + 1, 0.0, double(n))); };
  return {lo(cx - r), lo(cy - r), hi(cx + r, w), hi(cy + r, h)};
}

/// A soft-edged ellipse (edge width sigma px) with texture: added, max-blended, or (Dim) used to
/// darken the plane where it lies. Pixels inside the sharp outline get the label when given.
void drawEllipse(Plane& p, double cx, double cy, const Ellipse& e, double angle, double sigma, double amp,
                 const std::vector<float>& tex, uint32_t tx, uint32_t ty, double texStrength, Blend blend,
                 tqv::LabelArray* labels = nullptr, uint32_t label = 0) {
  const double cs = std::cos(angle), sn = std::sin(angle);
  const double reff = 0.5 * (e.a + e.b);
  // edge is the mean radius measured in blur widths. A radius of 30 with sigma 1.5 gives edge 20,
  // so the fade ends at outer = 1.1 times the outline.
  const double inva = 1.0 / e.a, invb = 1.0 / e.b, edge = reff / sigma;
  // Beyond rho = outer the blurred edge has faded out; the box is the rotated ellipse's extent.
  const double outer = 1.0 + 2.0 / edge, outer2 = outer * outer;
  // Half extents of the rotated ellipse along x and y, scaled to the end of the fade, with a pixel
  // of margin.
  const double hx = outer * std::hypot(e.a * cs, e.b * sn) + 1, hy = outer * std::hypot(e.a * sn, e.b * cs) + 1;
  Box b;
  // Clamping while still in floating point keeps negative values out of the unsigned cast and
  // makes an ellipse wholly outside the plane give an empty box.
  b.x0 = static_cast<uint32_t>(std::clamp(std::floor(cx - hx), 0.0, double(p.w)));
  b.x1 = static_cast<uint32_t>(std::clamp(std::ceil(cx + hx) + 1, 0.0, double(p.w)));
  b.y0 = static_cast<uint32_t>(std::clamp(std::floor(cy - hy), 0.0, double(p.h)));
  b.y1 = static_cast<uint32_t>(std::clamp(std::ceil(cy + hy) + 1, 0.0, double(p.h)));
  if (b.empty()) return;
  for (uint32_t y = b.y0; y < b.y1; ++y) {
    const double dy = y - cy;
    float* row = &p.v[size_t{y} * p.w];
    // The row index wraps through the mask, so the image may be larger than the texture tile.
    const float* trow = &tex[size_t{(y + ty) & kTexMask} * kTexSize];
    for (uint32_t x = b.x0; x < b.x1; ++x) {
      const double dx = x - cx;
      // Turns the pixel's offset back into the ellipse's axes and divides by the half axes, so the
      // sharp outline is the circle u * u + v * v = 1.
      const double u = (dx * cs + dy * sn) * inva, v = (-dx * sn + dy * cs) * invb;
      const double rho2 = u * u + v * v;
      // Comparing squares spares the square root for the box's corners.
      if (rho2 >= outer2) continue;
      const double rho = std::sqrt(rho2);
      // The label depends on the sharp outline alone, not on blur or amplitude. Where nuclei
      // overlap, the one drawn last keeps the pixel. The label image must be as large as the
      // plane.
      if (labels && rho < 1.0) labels->row(y)[x] = label;
      // Smooth step from outside (e1 = -1) to inside (e1 = 1) of the blurred outline.
      const double e1 = std::clamp((1.0 - rho) * edge * 0.5, -1.0, 1.0);
      // Gives 0 at e1 = -1, 0.5 on the outline and 1 at e1 = 1, with zero slope at both ends. At
      // rho = outer, e1 is exactly -1, so skipping the pixels beyond leaves no visible step.
      const double s = 0.5 + e1 * (0.75 - 0.25 * e1 * e1);
      // Maps the texture from [0, 1] to a factor of 1 ± texStrength; 0.45 gives 0.55 to 1.45.
      const double t = 1.0 + texStrength * (2.0 * trow[(x + tx) & kTexMask] - 1.0);
      const float val = static_cast<float>(amp * s * t);
      switch (blend) {
        case Blend::Add:
          row[x] += val;
          break;
        case Blend::Max:
          row[x] = std::max(row[x], val);
          break;
        case Blend::Dim:
          // The texture is not applied here. With amp = 0.6 a pixel well inside keeps 40% of its
          // value and one on the outline keeps 70%. An amp above 1 would turn values negative.
          row[x] *= static_cast<float>(1.0 - amp * s);
          break;
      }
    }
  }
}

// Adds a Gaussian with peak amp. The box ends about three sigma out, where the value along an axis
// is down to about 1% of the peak.
void drawSpot(Plane& p, double cx, double cy, double sigma, double amp) {
  const Box b = boxAround(cx, cy, 3 * sigma, p.w, p.h);
  const double k = -0.5 / (sigma * sigma);
  for (uint32_t y = b.y0; y < b.y1; ++y) {
    const double dy2 = (y - cy) * (y - cy);
    for (uint32_t x = b.x0; x < b.x1; ++x) {
      const double dx = x - cx;
      p.at(x, y) += static_cast<float>(amp * std::exp((dx * dx + dy2) * k));
    }
  }
}

struct Channel {
  const char* name;
  const char* probe;
  const char* color;
  double excitationNm, emissionNm, exposureMs;
  float background;  // autofluorescence and out-of-focus haze, counts
};
// The order is a contract: entry i describes plane i, and renderFrame puts nuclei in plane 0,
// cytoplasm in 1 and spots in 2. exposeFrame and pictureMetadata rely on the same index.
constexpr Channel kChannels[3] = {
    {"DAPI", "DAPI", "Blue", 358, 461, 40, 35},
    {"FITC", "GFP", "Green", 488, 510, 100, 60},
    {"Cy5", "Cy5", "Magenta", 649, 670, 200, 25},
};

/// Renders frame (t, z) into the three planes and the nuclei labels.
void renderFrame(std::vector<Plane>& planes, tqv::LabelArray& labels, const std::vector<Cell>& cells,
                 const std::vector<float>& tex, uint32_t t, double zPlane) {
  // The buffers are reused from frame to frame, so both the planes and the labels must be cleared
  // before drawing.
  for (auto& p : planes) std::fill(p.v.begin(), p.v.end(), 0.0f);
  std::fill(labels.data.begin(), labels.data.end(), 0u);
  for (const Cell& c : cells) {
    const double cx = c.x + c.vx * t, cy = c.y + c.vy * t, spin = c.spin * t;
    const double d = std::fabs(zPlane - c.z);  // defocus, µm
    // Brightness falls with defocus: full at d = 0 and half at d = 1.4 µm.
    const double focus = 1.0 / (1.0 + (d / 1.4) * (d / 1.4));
    // Edge blur in pixels: 1.5 in focus, 6.5 at 1 µm of defocus. It is never zero, which
    // drawEllipse needs because it divides by it.
    const double sigma = 1.5 + 5.0 * d;
    // Carries an ellipse's centre around the cell as it spins. The calls below add the same spin
    // to the ellipse's angle, so the cell turns as one body.
    auto rotated = [&](const Ellipse& e, double& x, double& y) {
      x = cx + e.dx * std::cos(spin) - e.dy * std::sin(spin);
      y = cy + e.dx * std::sin(spin) + e.dy * std::cos(spin);
    };
    double x, y;
    // The cytoplasm must come before the nucleus, since the dimming below acts on what the plane
    // already holds.
    for (const Ellipse& e : c.cytoplasm) {
      rotated(e, x, y);
      drawEllipse(planes[1], x, y, e, e.angle + spin, sigma + 3.0, c.cytoplasmAmp * focus, tex, c.texX, c.texY,
                  0.35 * focus, Blend::Max);
    }
    rotated(c.nucleus, x, y);
    // The cytoplasm stain is mostly kept out of the nucleus.
    drawEllipse(planes[1], x, y, c.nucleus, c.nucleus.angle + spin, sigma, 0.6, tex, c.texX, c.texY, 0.0, Blend::Dim);
    // Labels are filled here and nowhere else. The outline does not depend on the plane, so a cell
    // has the same label area throughout a stack.
    drawEllipse(planes[0], x, y, c.nucleus, c.nucleus.angle + spin, sigma, c.nucleusAmp * focus, tex, c.texX, c.texY,
                0.45 * focus, Blend::Add, &labels, c.id);
    for (const Spot& s : c.spots) {
      const double sx = cx + (s.dx + s.vx * t) * std::cos(spin) - (s.dy + s.vy * t) * std::sin(spin);
      const double sy = cy + (s.dx + s.vx * t) * std::sin(spin) + (s.dy + s.vy * t) * std::cos(spin);
      const double ds = std::fabs(zPlane - (c.z + s.z));
      const double ss = 1.3 + 2.5 * ds;
      // A Gaussian's total grows with the square of its width, so dividing by that square keeps a
      // spot's total light constant. At ds = 1, ss is 3.8 and the peak drops to about 12%.
      drawSpot(planes[2], sx, sy, ss, s.amp * (1.3 / ss) * (1.3 / ss));
    }
  }
}

/// Camera model: uneven illumination, shot and read noise, offset, 12 significant bits.
void exposeFrame(tqv::FrameView& frame, const std::vector<Plane>& planes, Rng& rng) {
  const uint32_t w = planes[0].w, h = planes[0].h;
  // The scale is half of w² + h², while a corner's squared distance is a quarter of it, so the
  // illumination falls from 1 at the centre to 1 - 0.35 * 0.5 = 0.825 in the corners.
  const double cx = 0.5 * w, cy = 0.5 * h, inv = 1.0 / (0.5 * (double(w) * w + double(h) * h));
  std::vector<float> illum(w);
  for (uint32_t y = 0; y < h; ++y) {
    const double dy2 = (y - cy) * (y - cy);
    for (uint32_t x = 0; x < w; ++x) illum[x] = static_cast<float>(1.0 - 0.35 * ((x - cx) * (x - cx) + dy2) * inv);
    // The frame must hold 16-bit samples with the channels interleaved; the index below is x *
    // channels + c.
    auto* out = reinterpret_cast<uint16_t*>(frame.mutablePtr(y, 0, 0));
    for (size_t c = 0; c < planes.size(); ++c) {
      const float* in = &planes[c].v[size_t{y} * w];
      const float bg = kChannels[c].background;
      for (uint32_t x = 0; x < w; ++x) {
        const float signal = (in[x] + bg) * illum[x];
        // The variance grows with the signal, on top of a floor of 16, which is a deviation of 4
        // counts in the dark. At the image centre a background of 35 gives about 6.6.
        const float sd = std::sqrt(0.8f * signal + 16.0f);
        // Clamping comes after the noise, so bright pixels saturate at 4095 as on a 12-bit camera.
        // A random number is used for each sample, clamped or not.
        const float v = std::clamp(kCameraOffset + signal + sd * rng.normal(), 0.0f, kMaxValue);
        // Adding a half rounds to the nearest count; the top value 4095.5 still truncates to 4095.
        out[size_t{x} * planes.size() + c] = static_cast<uint16_t>(v + 0.5f);
      }
    }
  }
}

// ---- metadata ------------------------------------------------------------------------------------

tqv::OpticalSpectrum peakSpectrum(double nm) {
  tqv::OpticalSpectrum s;
  tqv::OpticalSpectrumPoint p;
  p.eType = tqv::OpticalSpectrumPointType::eSptPeak;
  p.dWavelength = nm;
  p.dTValue = 1.0;
  s.pPoint.push_back(p);
  // Must equal the number of points pushed above.
  s.uiCount = 1;
  return s;
}

tqv::PictureMetadata pictureMetadata(const DemoOptions& o) {
  tqv::PictureMetadata pm;
  pm.dTimeAbsolute = kJdnStart;
  pm.dCalibration = kCalibration;
  pm.bCalibrated = true;
  pm.dAspect = 1.0;
  pm.dCalibPrecision = 0.0001;
  pm.wsObjectiveName = "Plan Apo 40x/0.95";
  pm.dObjectiveMag = 40;
  pm.dObjectiveNA = 0.95;
  pm.dRefractIndex1 = 1.0;
  pm.dZoom = 1.0;
  pm.dZPos = kZHome;
  // 37 °C in kelvin, the value the recorded temperature column starts from.
  pm.dTemperK = 310.15;
  auto& pp = pm.sPicturePlanes;
  // These counts must match kChannels and the loop below, which pushes one plane and one sample
  // setting per channel.
  pp.uiCount = pp.uiCompCount = pp.uiSampleCount = 3;
  pp.sDescription = "Fixed cells: nuclei, cytoplasm, spots";
  for (uint32_t i = 0; i < 3; ++i) {
    const Channel& ch = kChannels[i];
    tqv::PicturePlaneDesc d;
    d.uiCompCount = 1;
    d.uiSampleIndex = i;
    // Pixel size with the magnification taken out: 0.1625 * 40 = 6.5 µm, the camera's own pixel.
    d.dObjCalibration1to1 = kCalibration * 40;
    d.uiModalityMask = tqv::PicturePlaneModalityFlags::modFluorescence | tqv::PicturePlaneModalityFlags::modCamera;
    d.pFluorescentProbe.m_sName = ch.probe;
    d.pFluorescentProbe.m_uiColor = tqv::calculateColor(ch.color);
    d.pFluorescentProbe.m_ExcitationSpectrum = peakSpectrum(ch.excitationNm);
    d.pFluorescentProbe.m_EmissionSpectrum = peakSpectrum(ch.emissionNm);
    d.pFilterPath.m_sDescr = ch.name;
    d.uiColor = tqv::calculateColor(ch.color);
    d.sDescription = ch.name;
    d.dAcqTime = ch.exposureMs;
    d.iChannelSeriesIndex = static_cast<int32_t>(i);
    d.iCapturedPlaneIndex = static_cast<int32_t>(i);
    d.sizeObjFullChip_cx = static_cast<int32_t>(o.width);
    d.sizeObjFullChip_cy = static_cast<int32_t>(o.height);
    pp.sPlaneNew.push_back(d);

    tqv::SampleSettings s;
    s.pCameraSetting.CameraUserName = "sCMOS camera";
    s.pCameraSetting.CameraUniqueName = "demo-scmos-0";
    s.pCameraSetting.CameraFamilyName = "sCMOS";
    s.pDeviceSetting.m_sMicroscopeFullName = "Inverted fluorescence microscope";
    s.pDeviceSetting.m_sMicroscopeShortName = "Inverted";
    s.pObjectiveSetting.wsObjectiveName = "Plan Apo 40x/0.95";
    s.pObjectiveSetting.wsObjectiveCode = "PA40";
    s.pObjectiveSetting.dObjectiveMag = 40;
    s.pObjectiveSetting.dObjectiveNA = 0.95;
    s.pObjectiveSetting.dRefractIndex = 1.0;
    tqv::SampleSettingsOC oc;
    oc.uiOCTypeKey = i + 1;
    oc.sOpticalConfigName = ch.name;
    s.sOpticalConfigs->push_back(oc);
    s.uiOpticalConfigs = 1;
    s.dExposureTime = ch.exposureMs;
    s.dCalibration1To1 = kCalibration * 40;
    pp.sSampleSetting.push_back(s);
  }
  return pm;
}

/// The plane at the stage's home position.
uint32_t homePlane(uint32_t planes) { return (planes - 1) / 2; }

/// The stage offset of plane z from home (µm).
double planeOffset(uint32_t z, uint32_t planes) { return kZStep * (static_cast<double>(z) - homePlane(planes)); }

// Builds the loops from the inside out and returns no value when there is a single plane and a
// single time point.
std::optional<tqv::ExperimentLevel> experiment(const DemoOptions& o) {
  std::optional<tqv::ExperimentLevel> z;
  if (o.planesZ > 1) {
    tqv::ExperimentZStackLoop l;
    l.uiCount = o.planesZ;
    l.dZStep = kZStep;
    l.dZHome = kZHome;
    // Home is a plane (the middle one, or the lower of the two middle ones): the loop's step,
    // derived from home and range, is then the planes' spacing.
    const uint32_t home = homePlane(o.planesZ);
    l.dZLow = kZHome - kZStep * home;
    l.dZHigh = kZHome + kZStep * (o.planesZ - 1 - home);
    // True for an odd number of planes, where home is the exact middle. With four planes 2 * 1
    // differs from 3, so the range is marked asymmetric.
    l.iType = 2 * home == o.planesZ - 1 ? tqv::ZStackType::zstSymmetricRangeFixedHomeBottomToTop
                                        : tqv::ZStackType::zstAsymmetricRangeFixedHomeBottomToTop;
    l.bAbsolute = true;
    z = tqv::ExperimentLevel::create(l);
  }
  if (o.framesT > 1) {
    tqv::ExperimentTimeLoop l;
    l.uiCount = o.framesT;
    l.dPeriod = kPeriodMs;
    l.dDuration = kPeriodMs * o.framesT;
    l.dAvgPeriodDiff = kPeriodMs;
    l.dMinPeriodDiff = kPeriodMs;
    l.dMaxPeriodDiff = kPeriodMs;
    std::vector<tqv::ExperimentLevel> next;
    // The stack becomes the time loop's inner level, which matches frames numbered with Z running
    // fastest.
    if (z) next.push_back(*z);
    return tqv::ExperimentLevel::create(l, std::move(next));
  }
  return z;
}

std::string appInfoXml() {
  return xmlDocument(
      "<AppInfo_V1_0 runtype=\"CLxListVariant\">" + xmlScalar("m_SWNameString", "CQxStringW", "tqv demo") +
      xmlScalar("m_GrabberString", "CQxStringW", "Synthetic") + xmlScalar("m_VersionString", "CQxStringW", "1.0") +
      xmlScalar("m_CopyrightString", "CQxStringW", "") + xmlScalar("m_CompanyString", "CQxStringW", "TQV Viewer") +
      xmlScalar("m_NFRString", "CQxStringW", "") + "</AppInfo_V1_0>");
}

struct Column {
  std::string id, desc, unit;
  std::vector<double> values;
};

// Puts the fields shared by every form item and those of its particular type into one level:
// content's entries are appended beside CQxItem, not nested in it. The item with id 1 is the
// mandatory one.
LVNode descriptionItem(int64_t type, int64_t id, const std::string& name, const std::string& desc, LVNode content) {
  LVNode common;
  common.add("eType", type, LVType::INT32)
      .add("iID", id, LVType::INT32)
      .add("sName", name, LVType::STRING)
      .add("sDescription", desc, LVType::STRING)
      .add("bEmpty", false, LVType::BOOL)
      .add("bEmptyDefault", false, LVType::BOOL)
      .add("bMandatory", id == 1, LVType::BOOL)
      .add("bEnabled", true, LVType::BOOL);
  LVNode item;
  item.addLevel("CQxItem", std::move(common));
  for (auto& e : content.entries) item.entries.push_back(std::move(e));
  return item;
}

std::string customDescriptionLv() {
  using T = tqv::CustomDescriptionItemType;
  auto code = [](T t) { return static_cast<int64_t>(t); };
  // The items are keyed 0 to 3 in form order, while their iID values run from 1 to 4.
  LVNode data;
  {
    LVNode c;
    c.add("sText", "HeLa, fixed, 3-colour stain", LVType::STRING);
    LVNode wrapped;
    // The text item has an additional CQxText level around it; the other three are added directly.
    wrapped.addLevel("CQxText", descriptionItem(code(T::Text), 1, "Sample", "Cell line and preparation", std::move(c)));
    data.addLevel(int64_t{0}, std::move(wrapped));
  }
  {
    LVNode c;
    c.add("dValue", 20000.0, LVType::DOUBLE)
        .add("sUnit", " cells/cm²", LVType::STRING)
        .add("eFormat", int64_t{0}, LVType::INT32)
        .add("uiPlaces", int64_t{0}, LVType::UINT32);
    data.addLevel(int64_t{1}, descriptionItem(code(T::Number), 2, "Seeding density", "Cells seeded", std::move(c)));
  }
  {
    LVNode labels;
    labels.add(int64_t{0}, "Control", LVType::STRING).add(int64_t{1}, "Treated", LVType::STRING);
    LVNode c;
    // The selection is a key into vLabels, so 0 means "Control".
    c.add("iSelection", int64_t{0}, LVType::INT32).addLevel("vLabels", std::move(labels));
    data.addLevel(int64_t{2}, descriptionItem(code(T::Selection), 3, "Condition", "Treatment group", std::move(c)));
  }
  {
    LVNode c;
    c.add("iCheck", int64_t{1}, LVType::INT32);
    data.addLevel(int64_t{3}, descriptionItem(code(T::Check), 4, "Fixed", "Paraformaldehyde fixation", std::move(c)));
  }
  LVNode desc;
  desc.add("sName", "Demo sample form", LVType::STRING).addLevel("vData", std::move(data));
  LVNode tree;
  tree.addLevel("CQxCustomDescription", std::move(desc));
  return tqv::encode_lv(tree);
}

tqv::ImageTextInfo textInfo(const DemoOptions& o) {
  tqv::ImageTextInfo ti;
  ti.sImageID = "demo-" + std::to_string(o.seed);
  ti.sType = "Time-lapse Z-stack";
  ti.sGroup = "Demo data";
  ti.sSampleID = "Well A1";
  ti.sAuthor = "tqv demo";
  ti.sDescription = "Synthetic cells: nuclei (DAPI), cytoplasm (FITC), spots (Cy5)";
  ti.sCapturing = "sCMOS camera, 12 bit";
  ti.sSampling = "Fixed cells on a glass-bottom dish";
  ti.sLocation = "Imaging room 1";
  ti.sDate = "1/2/2024 9:00:00 AM";
  ti.sOptics = "Plan Apo 40x/0.95";
  return ti;
}

tqv::BinaryRasterMetadata nucleiLayer(const DemoOptions& o) {
  tqv::BinaryRasterMetadataItem item;
  item.binWidth = o.width;
  item.binHeight = o.height;
  item.binTileWidth = item.binTileHeight = 512;
  // Must be the id under which the writers store the label data, or the layer would describe no
  // pixels.
  item.binLayerId = kNucleiLayerId;
  item.binName = "Nuclei";
  item.binUuid = "{6f1c2d3e-0000-4000-8000-000000000001}";
  item.binComp = "DAPI";
  item.binCompOrder = 0;
  item.binState = tqv::BinaryItemStateFlags::eBinLayerWorking;
  item.binColor = tqv::calculateColor("Yellow");
  item.binColorMode = tqv::BinaryItemColorMode::eObjectsBinObjColors;
  return tqv::BinaryRasterMetadata({item});
}

void writeAll(tqv::TqvWriter& writer, const DemoOptions& o, DemoResult& result) {
  // Unsigned arithmetic wraps, so large seeds are fine, and the added constant gives seed 0 a
  // nonzero start. writePlate adds a different constant, so its sequence differs for the same
  // seed.
  Rng rng(o.seed * 0x2545F4914F6CDD1Dull + 12345);
  // Cells first, then texture: both draw from the same generator, so swapping the lines would
  // change each of them.
  const std::vector<Cell> cells = makeCells(o, rng);
  const std::vector<float> tex = makeTexture(rng);
  result.cells = cells.size();
  const uint32_t frames = o.framesT * o.planesZ;
  result.frames = frames;

  tqv::ImageAttributes a = tqv::ImageAttributes::create(o.width, o.height, 3, 16, frames);
  a.uiBpcSignificant = kSignificantBits;
  writer.setImageAttributes(a);
  writer.setPictureMetadata(pictureMetadata(o));
  writer.setExperiment(experiment(o));
  tqv::OrvBinaryIOChunker& chunker = writer.chunker();
  writer.setChunk(tqv::TQV_CHUNK_NAME_BinaryMetadata_v2, nucleiLayer(o).to_json());

  // Allocated once and reused for each frame, as are the labels and the output frame; renderFrame
  // clears and exposeFrame overwrites them.
  std::vector<Plane> planes(3, Plane{o.width, o.height, std::vector<float>(size_t{o.width} * o.height)});
  tqv::LabelArray labels(o.height, o.width);
  tqv::FrameView frame = tqv::FrameView::zeros(tqv::DType::u16, o.height, o.width, 3);
  std::vector<double> times, stageZ, temperature;
  for (uint32_t t = 0; t < o.framesT; ++t) {
    for (uint32_t z = 0; z < o.planesZ; ++z) {
      // Z runs fastest: with 5 planes, t = 2 and z = 3 give frame 13. The pushes below follow the
      // same order, so entry seq of each list belongs to frame seq.
      const uint32_t seq = t * o.planesZ + z;
      const double zOffset = planeOffset(z, o.planesZ);
      renderFrame(planes, labels, cells, tex, t, zOffset);
      exposeFrame(frame, planes, rng);
      writer.setImage(seq, frame);
      chunker.generateAndSetDownsampledImages(seq, frame);
      chunker.setBinaryRasterData(kNucleiLayerId, seq, labels);
      chunker.generateAndSetDownsampledBinaryRasterData(kNucleiLayerId, seq, labels);
      // Milliseconds from the start. The jitter stays below 20 ms, well under the 180 ms between
      // planes, so times within a stack always rise.
      times.push_back(t * kPeriodMs + z * kPlaneMs + rng.range(0, 20));
      // Adds a slow drift and a small jitter to the recorded position, rounded to a nanometre. The
      // picture itself is drawn at zOffset without them.
      stageZ.push_back(std::round((kZHome + zOffset + 0.04 * t + rng.range(-0.01, 0.01)) * 1000) / 1000);
      temperature.push_back(std::round((37.0 + 0.05 * t + rng.range(-0.02, 0.02)) * 100) / 100);
    }
  }
  writer.setChunk(tqv::TQV_CHUNK_NAME_AcqTimesCache, f64Array(times));
  const std::vector<Column> columns = {{"Z", "Z", "µm", stageZ}, {"TEMP", "Temperature", "°C", temperature}};
  std::vector<RecordedColumnDesc> described;
  for (const Column& c : columns) described.push_back({c.id, c.desc, c.unit, 3, c.values.size()});
  writer.setChunk(tqv::TQV_CHUNK_NAME_CustomDataVar, recordedDataXml(described));
  // The id in the chunk name ties the values to the column described under the same id, so both
  // must come from the same list.
  for (const Column& c : columns) writer.setChunk("CustomData|" + c.id + "!", f64Array(c.values));
  writer.setChunk(tqv::TQV_CHUNK_NAME_ImageTextInfoLV, textInfo(o).to_lv());
  writer.setChunk("CustomDataVar|AppInfo_V1_0!", appInfoXml());
  writer.setChunk("CustomData|CustomDescriptionV1_0!", customDescriptionLv());
}

// ---- a plate screen -------------------------------------------------------------------------------

struct PlateSpec {
  uint32_t rows, columns;
  double pitchUm;       // well to well
  double a1XUm, a1YUm;  // stage position of well A1's centre
};

// An unsupported well count still reaches the last return, but with zero rows and columns, which
// writePlate checks for.
PlateSpec plateSpec(uint32_t wells) {
  const auto [rows, columns] = plateGeometry(wells);
  // Standard footprint: the wells' pitch halves with each fourfold count.
  if (wells == 96) return {rows, columns, 9000.0, 14380.0, 11240.0};
  // The position of A1 moves with the pitch so that the outer edge of the wells stays put: 14380 -
  // 4500 and 12130 - 2250 are both 9880.
  if (wells == 384) return {rows, columns, 4500.0, 12130.0, 8990.0};
  return {rows, columns, 2250.0, 11005.0, 7865.0};
}

std::string wellName(uint32_t row, uint32_t column) {
  std::string r;
  // Letters count A to Z and then AA, with no zero digit, hence the n - 1. Row 27 starts at n =
  // 28, gives B, goes on with n = 1 and gives A: "AB". The 1536-well plate needs this for rows 26
  // to 31.
  for (uint32_t n = row + 1; n > 0; n = (n - 1) / 26) r.insert(r.begin(), static_cast<char>('A' + (n - 1) % 26));
  return r + std::to_string(column + 1);
}

std::string zlibText(const std::string& text) {
  // The worst-case size, so the output always fits. compress2 then replaces n with the real
  // length, to which the string is cut.
  uLongf n = compressBound(text.size());
  std::string out(n, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(text.data()), text.size(),
                Z_BEST_SPEED) != Z_OK)
    throw std::runtime_error("zlib compression failed");
  out.resize(n);
  return out;
}

/// The treatment of a well: a dose rising along the columns (the first and last columns are
/// untreated controls) and a seeding density falling down the rows.
struct WellTreatment {
  double dose;     // 0 … 1
  double density;  // 0.45 … 1
};

WellTreatment treatmentOf(uint32_t row, uint32_t column, const PlateSpec& p) {
  WellTreatment t;
  const bool control = column == 0 || column + 1 == p.columns;
  // With 12 columns, column 1 gets 0.1 and column 10 gets 1. The lower limit of 1 on the divisor
  // guards against dividing by zero.
  t.dose = control ? 0.0 : static_cast<double>(column) / std::max<uint32_t>(p.columns - 2, 1);
  // The first row has density 1 and the last 0.45.
  t.density = 1.0 - 0.55 * static_cast<double>(row) / std::max<uint32_t>(p.rows - 1, 1);
  return t;
}

void writePlate(tqv::TqvWriter& writer, const DemoOptions& o, DemoResult& result) {
  const PlateSpec plate = plateSpec(o.plateWells);
  // Checked before anything is written. writeDemo rolls the writer back when this throws.
  if (plate.rows == 0 || o.fields == 0)
    throw std::invalid_argument("a plate has 96, 384 or 1536 wells and 1 or more fields");
  const uint32_t wells = plate.rows * plate.columns, F = o.fields, Z = o.planesZ, T = o.framesT;
  const uint32_t points = wells * F;
  // Widened to 64 bits before multiplying, so the product itself cannot wrap at 32 bits.
  const uint64_t frames = uint64_t{T} * points * Z;
  result.frames = frames;
  result.wells = wells;
  // Serves the texture, the camera noise and the time jitter. The cells come from generators of
  // their own further down.
  Rng rng(o.seed * 0x2545F4914F6CDD1Dull + 777);
  const std::vector<float> tex = makeTexture(rng);

  tqv::ImageAttributes a = tqv::ImageAttributes::create(o.width, o.height, 3, 16, static_cast<uint32_t>(frames));
  a.uiBpcSignificant = kSignificantBits;
  writer.setImageAttributes(a);
  writer.setPictureMetadata(pictureMetadata(o));

  // Fields of a well on a square grid around its centre, a field's width apart.
  const uint32_t grid = static_cast<uint32_t>(std::ceil(std::sqrt(static_cast<double>(F))));
  // Field size in µm times 1.2, which leaves a gap of a fifth of a field between neighbours.
  const double fieldUm = o.width * kCalibration * 1.2, fieldVUm = o.height * kCalibration * 1.2;
  tqv::ExperimentXYPosLoop xy;
  xy.uiCount = points;
  xy.bUseZ = true;
  xy.bRelativeXY = false;
  std::vector<tqv::ExperimentXYPosLoopPoint> pts;
  // Point w * F + f is field f of well w, wells counted along the rows. The frame table and the
  // rendering loop both depend on this order.
  for (uint32_t w = 0; w < wells; ++w) {
    const uint32_t row = w / plate.columns, column = w % plate.columns;
    for (uint32_t f = 0; f < F; ++f) {
      tqv::ExperimentXYPosLoopPoint pt;
      // Centres the grid on the well: with grid 3, field 5 lands at gx = 1, gy = 0; with grid 2
      // the steps are -0.5 and 0.5.
      const double gx = f % grid - (grid - 1) / 2.0, gy = f / grid - (grid - 1) / 2.0;
      pt.dPosX = std::round((plate.a1XUm + column * plate.pitchUm + gx * fieldUm) * 10) / 10;
      pt.dPosY = std::round((plate.a1YUm + row * plate.pitchUm + gy * fieldVUm) * 10) / 10;
      // The plate's bottom is slightly tilted.
      pt.dPosZ = std::round((kZHome + 0.0004 * pt.dPosX - 0.0002 * pt.dPosY) * 1000) / 1000;
      pt.dPosName = wellName(row, column) + " #" + std::to_string(f + 1);
      pts.push_back(pt);
    }
  }
  xy.Points = tqv::LVRecordSeq<tqv::ExperimentXYPosLoopPoint>(std::move(pts));
  {
    DemoOptions noTime = o;
    // With one time point experiment() returns the stack alone or nothing. The time loop has to go
    // outside the positions, so it is added separately below.
    noTime.framesT = 1;
    std::optional<tqv::ExperimentLevel> z = experiment(noTime);
    std::vector<tqv::ExperimentLevel> next;
    if (z) next.push_back(*z);
    tqv::ExperimentLevel level = tqv::ExperimentLevel::create(xy, std::move(next));
    if (T > 1) {
      tqv::ExperimentTimeLoop l;
      l.uiCount = T;
      l.dPeriod = kPeriodMs * 15;
      l.dDuration = kPeriodMs * 15 * T;
      // The nesting is now time, position, Z from the outside in, the order in which seq is
      // computed below.
      level = tqv::ExperimentLevel::create(l, {level});
    }
    writer.setExperiment(level);
  }

  tqv::WellplateDesc desc;
  desc.name = "Demo plate " + std::to_string(wells);
  desc.rows = plate.rows;
  desc.columns = plate.columns;
  desc.rowNaming = "letter";
  desc.columnNaming = "number";
  writer.setChunk("CustomData|WellPlateDesc_0!", desc.to_lv());
  // Adding 10000 makes the number five digits long for each plate size, so the last group always
  // has 12 digits: 96 wells end in 10096.
  const std::string uuid = "{5a1e7c00-0000-4000-8000-0000000" + std::to_string(10000 + wells) + "}";
  std::string table = "[";
  for (uint64_t seq = 0; seq < frames; ++seq) {
    // Undoes the frame numbering: dividing by Z drops the plane, the remainder drops the time
    // point, and dividing by F drops the field. With Z = 3 and F = 2, frame 20 is point 6, well 3,
    // named A4.
    const uint32_t w = static_cast<uint32_t>(seq / Z % points) / F;
    const uint32_t row = w / plate.columns, column = w % plate.columns;
    table += (seq ? ",\n" : "") + std::string("{\"plateIndex\": 0, \"plateUuid\": \"") + uuid +
             "\", \"seqIndex\": " + std::to_string(seq) + ", \"wellIndex\": " + std::to_string(w) +
             ", \"wellName\": \"" + wellName(row, column) + "\", \"wellColIndex\": " + std::to_string(column) +
             ", \"wellRowIndex\": " + std::to_string(row) + "}";
  }
  writer.setChunk("CustomData|WellPlateFrameInfoZJSON!", zlibText(table + "]"));

  tqv::OrvBinaryIOChunker& chunker = writer.chunker();
  // The nuclei of every field, as for the time x Z demo: the objects a screen counts.
  writer.setChunk(tqv::TQV_CHUNK_NAME_BinaryMetadata_v2, nucleiLayer(o).to_json());
  std::vector<Plane> planes(3, Plane{o.width, o.height, std::vector<float>(size_t{o.width} * o.height)});
  tqv::LabelArray labels(o.height, o.width);
  tqv::FrameView frame = tqv::FrameView::zeros(tqv::DType::u16, o.height, o.width, 3);
  const uint64_t powSize = a.powSize();
  std::vector<double> times;
  // Cells of every field, drawn once and moved a little at each time point.
  std::vector<std::vector<Cell>> fieldCells(points);
  for (uint32_t p = 0; p < points; ++p) {
    const uint32_t w = p / F;
    const WellTreatment tr = treatmentOf(w / plate.columns, w % plate.columns, plate);
    // A separate generator per field makes its cells depend on the seed and the field's index, not
    // on the number of planes or time points.
    Rng cellRng(o.seed * 0x9E3779B97F4A7C15ull + p * 7919 + 1);
    // Cells per area go with the inverse square of the pitch, so dividing by the root makes their
    // number follow the density. At 0.45 the pitch is about 224 px.
    fieldCells[p] = makeCells(o, cellRng, 150.0 / std::sqrt(tr.density));
    for (Cell& c : fieldCells[p]) {
      // The treatment raises the spots and dims the cytoplasm.
      c.cytoplasmAmp *= 1.0 - 0.5 * tr.dose;
      // Controls keep 0.3 of the spot brightness and the full dose gives 2.0, while the cytoplasm
      // above falls from 1 to 0.5.
      for (Spot& sp : c.spots) sp.amp *= 0.3 + 1.7 * tr.dose;
    }
    result.cells += fieldCells[p].size();
  }
  for (uint32_t t = 0; t < T; ++t) {
    for (uint32_t p = 0; p < points; ++p) {
      for (uint32_t z = 0; z < Z; ++z) {
        // Must stay the exact counterpart of the well lookup in the frame table above.
        const uint64_t seq = (uint64_t{t} * points + p) * Z + z;
        const double zOffset = planeOffset(z, Z);
        renderFrame(planes, labels, fieldCells[p], tex, t, zOffset);
        exposeFrame(frame, planes, rng);
        writer.setImage(seq, frame);
        chunker.setBinaryRasterData(kNucleiLayerId, seq, labels);
        // Pyramid levels down to 256 pixels, so that a plate's pictures read small levels.
        tqv::FrameView level = frame;
        // Each level is made from the one before, so the sizes must be visited from large to
        // small. A powSize of 1024 stores 512 and 256; one of 256 stores none.
        for (uint64_t d = powSize / 2; d >= 256; d /= 2) {
          level = chunker.scale_2xN_down_linear(level, 1);
          chunker.setDownsampledImage(seq, d, level);
        }
        times.push_back(t * kPeriodMs * 15 + p * 1500.0 + z * kPlaneMs + rng.range(0, 20));
      }
    }
  }
  writer.setChunk(tqv::TQV_CHUNK_NAME_AcqTimesCache, f64Array(times));
  // Starts from the text shared with the time series and replaces what differs for a plate.
  tqv::ImageTextInfo ti = textInfo(o);
  ti.sType = "Plate screen";
  ti.sSampleID = desc.name;
  ti.sDescription = "Synthetic dose response: spots (Cy5) rise along the columns, density falls down the rows";
  writer.setChunk(tqv::TQV_CHUNK_NAME_ImageTextInfoLV, ti.to_lv());
  writer.setChunk("CustomDataVar|AppInfo_V1_0!", appInfoXml());
}

}  // namespace

// Returns rows, then columns. The pair {0, 0} stands for an unsupported count, so callers must
// check it before dividing by either number.
std::pair<uint32_t, uint32_t> plateGeometry(uint32_t wells) {
  switch (wells) {
    case 96:
      return {8, 12};
    case 384:
      return {16, 24};
    case 1536:
      return {32, 48};
    default:
      return {0, 0};
  }
}

// The writer is opened outside the try block, so a failure to open leaves directly, with no
// rollback. A nonzero plateWells selects the plate.
DemoResult writeDemo(const std::string& path, const DemoOptions& options) {
  // An existing file is only replaced when asked for; the writer refuses it otherwise.
  tqv::TqvWriter writer(path, options.force ? std::optional<bool>(false) : std::nullopt);
  DemoResult result;
  try {
    if (options.plateWells)
      writePlate(writer, options, result);
    else
      writeAll(writer, options, result);
    // Inside the try block, so an error while finishing the file is rolled back like one during
    // writing.
    writer.finalize();
  } catch (...) {
    // Rolls back before passing the original exception on, so the caller still sees the real
    // cause.
    writer.rollback();
    throw;
  }
  return result;
}

}  // namespace tqvtool
