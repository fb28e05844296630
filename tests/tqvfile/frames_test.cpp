// Frames, cache arrays and pyramid levels, through real files written and read back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/byte_reader.h"
#include "internal/zlib_stream.h"
#include "support/chunker_access.h"
#include "support/temp_dir.h"
#include "tqvfile/attributes.h"
#include "tqvfile/errors.h"
#include "tqvfile/file_chunker.h"

using namespace tqv;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using tqvtest::TempDir;

namespace {

using Fill = std::function<double(uint64_t y, uint64_t x, uint64_t c)>;

// Values that say where they are.
double coord(uint64_t y, uint64_t x, uint64_t c) { return static_cast<double>(1000 * y + 10 * x + c); }
// The same for 8-bit frames of at most 10 x 25 pixels.
double tiny(uint64_t y, uint64_t x, uint64_t c) { return static_cast<double>(10 * y + x + c); }
// The same pattern kept inside 8 bits, for wide frames.
double tinyWrapped(uint64_t y, uint64_t x, uint64_t c) { return static_cast<double>((10 * y + x + c) % 256); }
// Values that vary quickly and fit 16 bits, so that averages of blocks differ from their samples.
double busy(uint64_t y, uint64_t x, uint64_t c) {
  // The XOR of a ramp and a product avoids a regular slope, so a level built from wrong rows or
  // columns is unlikely to match by chance. The mask is needed before a cast to u16: at y = x =
  // 1000 the ramp alone is already 160000.
  return static_cast<double>(((y * 131 + x * 29) ^ (x * y + c * 7)) & 0xFFFF);
}

// Builds a frame in memory by calling f once per element and storing the result as the element
// type that t selects. f has to return values that type can hold, because converting an
// out-of-range double to an integer is undefined in C++. Wrapping tests therefore start from a
// wider type and leave the narrowing to the library.
FrameView makeFrame(DType t, uint64_t h, uint64_t w, uint64_t c, const Fill& f) {
  FrameView v = FrameView::zeros(t, h, w, c);
  visitDType(t, [&](auto tag) {
    using T = decltype(tag);
    // There is no filling for float16, so such a frame keeps the zeros it was created with.
    if constexpr (!std::is_same_v<T, float16>) {
      for (uint64_t y = 0; y < h; ++y)
        for (uint64_t x = 0; x < w; ++x)
          for (uint64_t k = 0; k < c; ++k) {
            T val = static_cast<T>(f(y, x, k));
            // memcpy stores the bytes without assuming that the element address is aligned for T.
            std::memcpy(v.mutablePtr(y, x, k), &val, sizeof val);
          }
    }
  });
  return v;
}

// Frame bytes laid out as the attributes say (rows of uiWidthBytes, padding filled with pad).
std::string rawFrame(const ImageAttributes& a, const Fill& f, char pad = 0) {
  // Starting from a buffer full of pad means that bytes not covered by a pixel keep that value. A
  // non-zero pad then turns up in the comparisons if a reader takes row padding for pixels.
  std::string out(a.imageBytes(), pad);
  visitDType(a.dtype(), [&](auto tag) {
    using T = decltype(tag);
    if constexpr (!std::is_same_v<T, float16>) {
      for (uint64_t y = 0; y < a.uiHeight; ++y)
        for (uint64_t x = 0; x < a.uiWidth; ++x)
          for (uint64_t k = 0; k < a.uiComp; ++k) {
            std::string b;
            detail::putLE(b, static_cast<T>(f(y, x, k)));
            // With three 16-bit components, 3 pixels per row and a stride of 21, element (1, 2, 1)
            // lands at 21 + 12 + 2 = 35. replace swaps sizeof(T) bytes for as many, so the buffer
            // keeps its length and later offsets stay right.
            out.replace(y * a.widthBytes() + x * a.pixelBytes() + k * a.componentBytes(), sizeof(T), b);
          }
    }
  });
  return out;
}

// The 8 bytes that stand before the pixels in a frame payload: a little-endian double. Payloads
// made by hand need them even where the time is of no interest, because the pixels are expected
// right after them.
std::string time8(double t = -1.0) {
  std::string s;
  detail::putLE(s, t);
  return s;
}

// For i = 5 this gives "ImageDataSeq|5!", the name that the twice-written frame is expected under.
std::string frameName(uint64_t i) { return formatChunkName(TQV_CHUNK_FORMAT_ImageDataSeq_1p, {i}); }
std::string levelName(uint64_t downsize, uint64_t i) {
  // The level comes first and the frame index second. Both are plain uint64_t, so swapping them
  // compiles and simply names another chunk.
  return formatChunkName(TQV_CHUNK_FORMAT_DownsampledColorData_2p, {downsize, i});
}

// Writes a chunk by hand, bypassing the frame operations.
void putChunk(OrvBinaryIOChunker& w, const std::string& name, std::string_view first, std::string_view second = {}) {
  // A payload may come in two pieces, such as the time and then the pixels. Nothing here compares
  // it with the attributes, which is what lets the error tests store frames that are too short.
  ChunkerTestAccess::appendChunk(w, name, first, second);
}

// The nommap flag chooses between the two ways of reading. Tests that loop over both values check
// that mapped and unmapped readers give the same pixels, while tests about views and owners need
// the mapped one.
std::unique_ptr<OrvBinaryIOChunker> openRead(const std::string& path, bool nommap = false) {
  return OrvBinaryIOChunker::open(path, "rb", {.nommap = nommap, .filename = path});
}

// Checks every element against f; reports the first mismatch only.
::testing::AssertionResult hasValues(const FrameView& v, const Fill& f) {
  // Coordinates handed to f are relative to the view, so for a crop the caller adds the origin
  // inside f. The comparison is exact, and a NaN on either side counts as a mismatch. An empty
  // view passes without looking at f, which is why the tests check the shape separately.
  for (uint64_t y = 0; y < v.height(); ++y)
    for (uint64_t x = 0; x < v.width(); ++x)
      for (uint64_t k = 0; k < v.components(); ++k)
        if (v.value(y, x, k) != f(y, x, k))
          return ::testing::AssertionFailure()
                 << "at (" << y << ", " << x << ", " << k << "): " << v.value(y, x, k) << " instead of " << f(y, x, k);
  return ::testing::AssertionSuccess();
}
::testing::AssertionResult hasShape(const FrameView& v, uint64_t h, uint64_t w, uint64_t c) {
  if (v.height() == h && v.width() == w && v.components() == c) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "shape (" << v.height() << ", " << v.width() << ", " << v.components()
                                       << ") instead of (" << h << ", " << w << ", " << c << ")";
}

// A plain grid of values and the 2 x 2 floor average, computed the obvious way.
struct Grid {
  // Values are kept as doubles, row by row with the components of a pixel side by side. Doubles
  // hold 32-bit integers and the sum of four of them exactly, so the reference average is not
  // rounded before the floor.
  uint64_t h = 0, w = 0, c = 0;
  std::vector<double> v;
  // For w = 4 and c = 3, element (1, 2, 1) is v[(4 + 2) * 3 + 1] = v[19]. There is no range check,
  // so callers must stay inside h, w and c.
  double at(uint64_t y, uint64_t x, uint64_t k) const { return v[(y * w + x) * c + k]; }
  Fill fill() const {
    // The returned function points back at this grid and must not outlive it. equalsGrid uses it
    // within one call, so passing a temporary such as halve(l) works.
    return [this](uint64_t y, uint64_t x, uint64_t k) { return at(y, x, k); };
  }
};
Grid gridOf(const FrameView& f) {
  Grid g{f.height(), f.width(), f.components(), {}};
  // Values are appended, so the loop order y, x, k has to be the order that at() computes its
  // index in.
  for (uint64_t y = 0; y < g.h; ++y)
    for (uint64_t x = 0; x < g.w; ++x)
      for (uint64_t k = 0; k < g.c; ++k) g.v.push_back(f.value(y, x, k));
  return g;
}
Grid halve(const Grid& s) {
  // Integer division drops an odd last row or column: 5 x 5 becomes 2 x 2, and a single row
  // becomes none. The floor goes towards minus infinity, so 1, 3, 2, 5 sum to 11 and give 2, while
  // -1, -2, 0, 0 give -1 rather than 0.
  Grid d{s.h / 2, s.w / 2, s.c, {}};
  for (uint64_t y = 0; y < d.h; ++y)
    for (uint64_t x = 0; x < d.w; ++x)
      for (uint64_t k = 0; k < d.c; ++k)
        d.v.push_back(std::floor((s.at(2 * y, 2 * x, k) + s.at(2 * y + 1, 2 * x, k) + s.at(2 * y, 2 * x + 1, k) +
                                  s.at(2 * y + 1, 2 * x + 1, k)) /
                                 4.0));
  return d;
}
Grid crop(const Grid& s, uint64_t x0, uint64_t y0, uint64_t w, uint64_t h) {
  // Clips at the far edges as the library is expected to. The origin must lie inside s, since s.h
  // - y0 is unsigned and would wrap to a huge number for a larger y0. Arguments follow the order
  // of Rect, x before y, unlike at().
  Grid d{std::min(h, s.h - y0), std::min(w, s.w - x0), s.c, {}};
  for (uint64_t y = 0; y < d.h; ++y)
    for (uint64_t x = 0; x < d.w; ++x)
      for (uint64_t k = 0; k < d.c; ++k) d.v.push_back(s.at(y0 + y, x0 + x, k));
  return d;
}
::testing::AssertionResult equalsGrid(const FrameView& v, const Grid& g) {
  // The shape has to be settled first. hasValues walks the extent of v, so a smaller view would
  // pass on part of the grid, and a larger one would read beyond the grid's vector.
  if (auto r = hasShape(v, g.h, g.w, g.c); !r) return r;
  return hasValues(v, g.fill());
}

bool insideMapping(const OrvBinaryIOChunker& r, const uint8_t* p) {
  // Asks for the bytes of the entire file and tests whether p points among them. The answer says
  // something about copies only for a mapped reader, so the tests that loop over nommap skip this
  // check when it is set.
  auto all = ChunkerTestAccess::readStructAt(r, 0, r.filesize());
  return p >= all.data() && p < all.data() + all.size();
}

// A set makes the comparison independent of the order in which the level chunks were written.
std::set<std::string> levelNames(const BaseChunker& c) {
  std::set<std::string> out;
  for (const auto& n : c.chunk_names())
    if (BaseChunker::isDownsampledImageChunk(n)) out.insert(n);
  return out;
}

// Writes attributes and frames with the library's writer and finishes the file.
void writeFrames(const std::string& path, const ImageAttributes& a,
                 const std::vector<std::pair<uint64_t, FrameView>>& frames,
                 const std::function<void(OrvBinaryIOChunker&)>& more = {}) {
  // The order matters: setImage fails with "Missing ImageAttributes" if the attributes are not
  // there yet, and finalize comes last. The optional callback runs in between, when the frames are
  // already stored and the writer can still both read and write. The time given to each frame is
  // its own index.
  auto w = OrvBinaryIOChunker::open(path, "wb");
  w->setImageAttributes(a);
  for (const auto& [i, f] : frames) w->setImage(i, f, static_cast<double>(i));
  if (more) more(*w);
  w->finalize();
}

}  // namespace

// ---- frames -------------------------------------------------------------------------------------

TEST(Frames, MissingFrameReadsAsZeros) {
  TempDir dir;
  std::string path = dir.file("gaps.tqv");
  ImageAttributes a = ImageAttributes::create(8, 6, 2, 16, 3);
  // Adding 1 makes element (0, 0, 0) non-zero and keeps frame 2 distinct from frame 0, so neither
  // a frame of zeros nor a mix-up of indices can pass.
  auto shifted = [](uint64_t y, uint64_t x, uint64_t c) { return coord(y, x, c) + 1; };
  // The attributes announce 3 frames and only 0 and 2 are stored, so index 1 is valid but has no
  // chunk.
  writeFrames(path, a, {{0, makeFrame(DType::u16, 6, 8, 2, coord)}, {2, makeFrame(DType::u16, 6, 8, 2, shifted)}});
  for (bool nommap : {false, true}) {
    SCOPED_TRACE(nommap ? "nommap" : "mapped");
    auto r = openRead(path, nommap);
    FrameView missing = r->image(1);
    EXPECT_EQ(missing.dtype(), DType::u16);
    EXPECT_TRUE(hasShape(missing, 6, 8, 2));
    EXPECT_TRUE(hasValues(missing, [](auto, auto, auto) { return 0.0; }));
    // A missing frame goes through the same clipping as a stored one: a width of 100 from x = 2
    // leaves 8 - 2 = 6 columns, and the 3 rows from y = 1 fit.
    FrameView missingCrop = r->image(1, Rect{2, 1, 100, 3});
    EXPECT_TRUE(hasShape(missingCrop, 3, 6, 2));
    EXPECT_TRUE(hasValues(missingCrop, [](auto, auto, auto) { return 0.0; }));
    EXPECT_TRUE(hasValues(r->image(0), coord));
    EXPECT_TRUE(hasValues(r->image(2), shifted));
  }
}

TEST(Frames, RectIsClippedAtTheFarEdgesOnly) {
  TempDir dir;
  std::string path = dir.file("rect.tqv");
  writeFrames(path, ImageAttributes::create(64, 48, 3, 16, 1), {{0, makeFrame(DType::u16, 48, 64, 3, coord)}});
  // Expected sizes follow from the 64 x 48 frame. Rect {10, 20, 100, 50} leaves 48 - 20 = 28 rows
  // and 64 - 10 = 54 columns, and {63, 47, 5, 5} leaves only the last pixel. A rect of zero width
  // and height is accepted and gives an empty view, as long as its origin is inside.
  const struct {
    Rect rect;
    uint64_t rows, cols;
  } cases[] = {
      {{10, 20, 100, 50}, 28, 54}, {{0, 0, 64, 48}, 48, 64}, {{63, 47, 5, 5}, 1, 1},
      {{3, 4, 10, 2}, 2, 10},      {{5, 6, 0, 0}, 0, 0},     {{0, 47, 64, 1}, 1, 64},
  };
  for (bool nommap : {false, true}) {
    auto r = openRead(path, nommap);
    FrameView whole = r->image(0);
    EXPECT_TRUE(hasShape(whole, 48, 64, 3));
    EXPECT_TRUE(hasValues(whole, coord));
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(nommap ? "nommap " : "mapped ") + std::to_string(c.rect.x) + "," +
                   std::to_string(c.rect.y) + "," + std::to_string(c.rect.w) + "," + std::to_string(c.rect.h));
      FrameView v = r->image(0, c.rect);
      EXPECT_TRUE(hasShape(v, c.rows, c.cols, 3));
      auto x0 = static_cast<uint64_t>(c.rect.x), y0 = static_cast<uint64_t>(c.rect.y);
      EXPECT_TRUE(hasValues(v, [&](uint64_t y, uint64_t x, uint64_t k) { return coord(y0 + y, x0 + x, k); }));
      // A crop steps over the rows of the frame it was cut from, so its row stride is that of the
      // full frame and not the crop's width times 6. The pixel stride of 6 is three components of
      // 2 bytes.
      EXPECT_EQ(v.rowStride(), whole.rowStride());
      EXPECT_EQ(v.pixelStride(), 6);
      EXPECT_EQ(v.compStride(), 2);
    }
  }
}

TEST(Frames, OddRowStrideIsHonoured) {
  TempDir dir;
  // The 5 grey pixels fill 5 of 7 bytes, and the 3 RGB pixels fill 18 of 21. With a stride of 21
  // the second row of 16-bit values starts an odd number of bytes after the first, so reading it
  // must not depend on alignment.
  const struct {
    const char* name;
    uint32_t width, height, comps, stride;
    int32_t bits;
    Fill fill;
  } cases[] = {
      {"8-bit grey, stride 7", 5, 4, 1, 7, 8, tiny},
      {"16-bit RGB, stride 21", 3, 5, 3, 21, 16, coord},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first five characters of the two names differ ("8-bit" and "16-bi"), so each case gets a
    // file of its own.
    std::string path = dir.file(std::string(c.name).substr(0, 5) + ".tqv");
    ImageAttributes a = ImageAttributes::create(c.width, c.height, c.comps, c.bits, 1);
    // create takes no stride, so the odd one is set afterwards. rawFrame and the reader then both
    // work from this value.
    a.uiWidthBytes = c.stride;
    // Padding bytes are not zero: reading them as pixels would show.
    std::string raw = rawFrame(a, c.fill, '\xEE');
    {
      auto w = OrvBinaryIOChunker::open(path, "wb");
      w->setImageAttributes(a);
      putChunk(*w, frameName(0), time8(), raw);
      w->finalize();
    }
    for (bool nommap : {false, true}) {
      auto r = openRead(path, nommap);
      FrameView v = r->image(0);
      EXPECT_EQ(v.rowStride(), static_cast<int64_t>(c.stride));
      EXPECT_TRUE(hasShape(v, c.height, c.width, c.comps));
      EXPECT_TRUE(hasValues(v, c.fill));
      // The second row starts uiWidthBytes after the first.
      EXPECT_EQ(v.ptr(1, 0, 0) - v.ptr(0, 0, 0), static_cast<std::ptrdiff_t>(c.stride));
      // The rect starts at x = 1, y = 2 and asks for 9 rows, which are cut to the rows left. Two
      // columns from x = 1 still fit the narrower case, whose rows hold 3 pixels.
      FrameView part = r->image(0, Rect{1, 2, 2, 9});
      EXPECT_TRUE(hasShape(part, c.height - 2, 2, c.comps));
      EXPECT_TRUE(hasValues(part, [&](uint64_t y, uint64_t x, uint64_t k) { return c.fill(y + 2, x + 1, k); }));
    }
  }
}

TEST(Frames, LosslessFrameReadsLikeTheUncompressedOne) {
  TempDir dir;
  ImageAttributes a = ImageAttributes::create(63, 48, 3, 16, 1);  // rows padded: 378 -> 380 bytes
  std::string plain = dir.file("plain.tqv"), packed = dir.file("packed.tqv");
  writeFrames(plain, a, {{0, makeFrame(DType::u16, 48, 63, 3, coord)}});
  {
    ImageAttributes z = a;
    z.eCompression = ImageAttributesCompression::ictLossLess;
    auto w = OrvBinaryIOChunker::open(packed, "wb");
    w->setImageAttributes(z);
    // Only the rows, padding included, are deflated. The 8-byte time stays in front of the zlib
    // stream as plain bytes, so a reader has to skip it before inflating.
    putChunk(*w, frameName(0), time8(12.5) + detail::zlibDeflate(detail::asBytes(rawFrame(a, coord))));
    w->finalize();
  }
  for (bool nommap : {false, true}) {
    SCOPED_TRACE(nommap ? "nommap" : "mapped");
    auto p = openRead(plain, nommap), z = openRead(packed, nommap);
    FrameView u = p->image(0), c = z->image(0);
    EXPECT_EQ(c.dtype(), DType::u16);
    EXPECT_TRUE(c.sameValues(u));
    EXPECT_TRUE(hasValues(c, coord));
    // The rect is clipped to 3 columns and 8 rows in both files. This checks that cropping after
    // inflating gives what cropping the plain frame gives.
    EXPECT_TRUE(z->image(0, Rect{60, 40, 10, 10}).sameValues(u.crop(Rect{60, 40, 10, 10})));
    // The inflated frame is a buffer of its own, not the file.
    if (!nommap) {
      EXPECT_FALSE(insideMapping(*z, c.data()));
    }
  }
}

TEST(Frames, PlaneGoesIntoComponentZeroAndOneComponentIsRepeated) {
  TempDir dir;
  std::string path = dir.file("planes.tqv");
  FrameView grey = makeFrame(DType::u16, 5, 6, 1, coord);
  // Both frames hold the same numbers, and only their form differs. asPlane presents them without
  // a component axis, so they fill component 0 and leave 1 and 2 zero, while an array with one
  // explicit component is copied into all three.
  writeFrames(path, ImageAttributes::create(6, 5, 3, 16, 2), {{0, grey.asPlane()}, {1, grey}});
  auto r = openRead(path);
  EXPECT_TRUE(hasValues(r->image(0), [](uint64_t y, uint64_t x, uint64_t k) { return k == 0 ? coord(y, x, 0) : 0.0; }));
  EXPECT_TRUE(hasValues(r->image(1), [](uint64_t y, uint64_t x, uint64_t) { return coord(y, x, 0); }));
}

TEST(Frames, SetImageConvertsIntegerValuesToTheFrameType) {
  TempDir dir;
  // Integers wrap modulo the size of the target: 70000 - 65536 = 4464 in 16 bits and 300 - 256 =
  // 44 in 8 bits. Frames of 32 bits made by create hold floats, which represent 65535 and -5
  // exactly.
  const struct {
    const char* name;
    int32_t bits;
    DType from;
    double value, stored;
  } cases[] = {
      {"u8 into u16", 16, DType::u8, 200, 200},      {"u32 into u16 wraps", 16, DType::u32, 70000, 70000 - 65536},
      {"u16 into u8 wraps", 8, DType::u16, 300, 44}, {"u16 into float", 32, DType::u16, 65535, 65535},
      {"i32 into float", 32, DType::i32, -5, -5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same file is rewritten for each case. The reader is local to the loop body, so it is
    // gone before the next case writes.
    std::string path = dir.file("convert.tqv");
    writeFrames(path, ImageAttributes::create(4, 3, 1, c.bits, 1),
                {{0, makeFrame(c.from, 3, 4, 1, [&](auto, auto, auto) { return c.value; })}});
    auto r = openRead(path);
    EXPECT_TRUE(hasValues(r->image(0), [&](auto, auto, auto) { return c.stored; }));
  }
}

TEST(Frames, SetImageRefusesWhatDoesNotFitAndWritesNothing) {
  TempDir dir;
  // Each case breaks one rule, to tie the refusal to that rule. The double array has a single
  // component, which would be fine by itself, so its type is the reason. The last plane has rows
  // and columns swapped against the frame of 4 rows and 6 columns.
  const struct {
    const char* name;
    FrameView image;
  } cases[] = {
      {"float array into an integer frame", makeFrame(DType::f32, 4, 6, 3, coord)},
      {"double array into an integer frame", makeFrame(DType::f64, 4, 6, 1, coord)},
      {"signed array into an unsigned frame", makeFrame(DType::i16, 4, 6, 3, coord)},
      {"one row short", makeFrame(DType::u16, 3, 6, 3, coord)},
      {"one column too many", makeFrame(DType::u16, 4, 7, 3, coord)},
      {"two components for three", makeFrame(DType::u16, 4, 6, 2, coord)},
      {"four components for three", makeFrame(DType::u16, 4, 6, 4, coord)},
      {"plane of the wrong size", makeFrame(DType::u16, 6, 4, 1, coord).asPlane()},
  };
  auto w = OrvBinaryIOChunker::open(dir.file("refuse.tqv"), "wb");
  w->setImageAttributes(ImageAttributes::create(6, 4, 3, 16, 1));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The write position is noted before the call, because a refused image must leave neither a
    // name in the chunk map nor any bytes in the file. The checks have to come before a single
    // byte is written.
    uint64_t before = ChunkerTestAccess::currpos(*w);
    EXPECT_THROW(w->setImage(0, c.image), ValueError);
    EXPECT_FALSE(w->hasChunk(frameName(0)));
    EXPECT_EQ(ChunkerTestAccess::currpos(*w), before);
  }
  // No frame was accepted, so the file is abandoned instead of being finalized.
  w->rollback();
}

TEST(Frames, FrameWrittenTwiceReadsTheSecondAfterReopening) {
  TempDir dir;
  std::string path = dir.file("twice.tqv");
  auto second = [](uint64_t y, uint64_t x, uint64_t c) { return coord(y, x, c) + 7; };
  writeFrames(path, ImageAttributes::create(9, 7, 1, 16, 6),
              {{5, makeFrame(DType::u16, 7, 9, 1, coord)}, {5, makeFrame(DType::u16, 7, 9, 1, second)}});
  auto r = openRead(path);
  EXPECT_TRUE(hasValues(r->image(5), second));
  // The second write replaces the entry for the name, so the reopened file lists frame 5 once and
  // not twice.
  EXPECT_THAT(r->chunk_names(), ElementsAre("ImageAttributesLV!", "ImageDataSeq|5!"));
}

TEST(Frames, MappedFrameIsAViewOfTheMappingThatOutlivesTheChunker) {
  TempDir dir;
  std::string path = dir.file("view.tqv");
  writeFrames(path, ImageAttributes::create(64, 48, 3, 16, 1), {{0, makeFrame(DType::u16, 48, 64, 3, coord)}});
  auto r = openRead(path);
  ASSERT_TRUE(r->is_mapped());
  // The expected address is taken from the chunk's own payload, looked up through the chunk map,
  // and not from another frame read. That makes the comparison below independent of image().
  ByteView payload = ChunkerTestAccess::chunkBufferAndOffset(*r, r->chunkmap().find(frameName(0))->position);
  FrameView whole = r->image(0);
  FrameView part = r->image(0, Rect{10, 20, 100, 50});
  // No copy: the frame lies over the mapped payload, after its 8-byte time, on a block boundary.
  EXPECT_EQ(whole.data(), payload.data() + 8);
  // A view carries the owner of the mapped bytes. This shared ownership is what lets the frames be
  // read further down, after the chunker is gone.
  EXPECT_EQ(whole.owner(), payload.owner);
  // It is the pixels that start on a multiple of 4096, counted from the start of the file. The
  // payload itself therefore begins 8 bytes before such a boundary.
  EXPECT_EQ((whole.data() - ChunkerTestAccess::readStructAt(*r, 0, 1).data()) % 4096, 0);
  // Rect names x first and ptr takes the row first, so Rect {10, 20, ...} corresponds to ptr(20,
  // 10, 0).
  EXPECT_EQ(part.data(), whole.ptr(20, 10, 0));
  EXPECT_EQ(part.owner(), payload.owner);

  // Both steps, finalizing and destroying the chunker, come before the pixels are compared. If the
  // views did not keep the mapping alive, these reads would touch unmapped memory.
  r->finalize();
  r.reset();
  EXPECT_TRUE(hasValues(whole, coord));
  EXPECT_TRUE(hasValues(part, [](uint64_t y, uint64_t x, uint64_t k) { return coord(y + 20, x + 10, k); }));

  auto n = openRead(path, true);
  EXPECT_FALSE(n->is_mapped());
  FrameView copy = n->image(0);
  EXPECT_TRUE(copy.sameValues(whole));
  // Without a mapping the frame has a different owner, although its values are the same.
  EXPECT_NE(copy.owner(), whole.owner());
}

TEST(Frames, RectWithANegativeOriginOrOneOutsideIsRefused) {
  TempDir dir;
  std::string path = dir.file("outside.tqv");
  ImageAttributes a = ImageAttributes::create(1000, 800, 1, 16, 2);
  // The attributes announce two frames and only frame 0 is stored, together with its levels. Index
  // 1 can then show that a bad rect is refused even where the answer would otherwise be zeros.
  writeFrames(path, a, {{0, makeFrame(DType::u16, 800, 1000, 1, busy)}},
              [](OrvBinaryIOChunker& w) { w.generateAndSetDownsampledImages(0, w.image(0)); });
  // An origin equal to the width or height is already outside, so (1000, 0) and (0, 800) fail.
  // Negative sizes are refused as well and are not treated as empty.
  const Rect bad[] = {{-1, 0, 5, 5},      {0, -1, 5, 5}, {1000, 0, 1, 1}, {0, 800, 1, 1},
                      {5000, 5000, 1, 1}, {0, 0, -1, 5}, {0, 0, 5, -1}};
  auto r = openRead(path);
  for (const auto& rect : bad) {
    SCOPED_TRACE(std::to_string(rect.x) + "," + std::to_string(rect.y) + "," + std::to_string(rect.w) + "," +
                 std::to_string(rect.h));
    EXPECT_THROW(r->image(0, rect), InvalidArgumentError);
    EXPECT_THROW(r->image(1, rect), InvalidArgumentError);  // missing frame
    // For levels the rect counts pixels of the level. Level 256 of this frame is 250 x 200, so the
    // far origins in the list are outside it too.
    EXPECT_THROW(r->downsampledImage(1, 256, rect), InvalidArgumentError);
  }
  // At level 512 (500 x 400) an origin of (500, 0) lies outside.
  EXPECT_THROW(r->readDownsampledImage(0, 512, Rect{500, 0, 1, 1}), InvalidArgumentError);
  EXPECT_THROW(r->readDownsampledImage(0, 512, Rect{-2, 0, 1, 1}), InvalidArgumentError);
  // (499, 399) is the last pixel of the 500 x 400 level, so the 9 x 9 rect is clipped to that one
  // pixel and is not refused.
  EXPECT_TRUE(hasShape(r->readDownsampledImage(0, 512, Rect{499, 399, 9, 9}), 1, 1, 1));
}

TEST(FrameErrors, LossyCompressionIsNotImplemented) {
  TempDir dir;
  std::string path = dir.file("lossy.tqv");
  ImageAttributes a = ImageAttributes::create(4, 4, 1, 8, 2);
  a.eCompression = ImageAttributesCompression::ictLossy;
  {
    auto w = OrvBinaryIOChunker::open(path, "wb");
    w->setImageAttributes(a);
    // Sixteen bytes are exactly what a 4 x 4 frame of 8 bits takes. The length is therefore no
    // reason to fail, and the error has to come from the compression mode.
    putChunk(*w, frameName(0), time8(), std::string(16, '\x01'));
    w->finalize();
  }
  auto r = openRead(path);
  try {
    r->image(0);
    FAIL() << "a lossy frame was read";
  } catch (const NotImplementedError& e) {
    EXPECT_STREQ(e.what(), "Compression ImageAttributesCompression.ictLossy (1) not supported");
  }
  // A missing frame is zeros whatever the compression.
  EXPECT_TRUE(hasValues(r->image(1), [](auto, auto, auto) { return 0.0; }));
}

TEST(FrameErrors, DamagedFramesAndAbsurdAttributesGiveTypedErrors) {
  TempDir dir;
  ImageAttributes base = ImageAttributes::create(8, 6, 1, 8, 1);  // 8-byte rows, 48-byte frame
  ImageAttributes lossless = base;
  lossless.eCompression = ImageAttributesCompression::ictLossLess;
  // A stride of 5 cannot hold the 8 bytes of a row, so rows would overlap.
  auto withStride = [&](uint32_t s) {
    ImageAttributes a = base;
    a.uiWidthBytes = s;
    return a;
  };
  auto absurd = [&] {
    ImageAttributes a = base;
    // 4e9 x 4e9 = 1.6e19 bytes still fits an unsigned 64-bit number but not a signed one. This
    // case tests the size limit, where the geometry test below has products that wrap.
    a.uiWidth = a.uiHeight = a.uiWidthBytes = 4000000000u;
    return a;
  }();
  auto tall = [&] {  // a valid layout of 4 GB: more than the chunker allows
    ImageAttributes a = base;
    a.uiWidth = 1;
    a.uiWidthBytes = 4;
    a.uiHeight = 1000000000u;
    return a;
  }();
  auto bits = [&](int32_t b, ImageAttributesPixelType t = ImageAttributesPixelType::pxtUnsigned) {
    ImageAttributes a = base;
    a.uiBpcInMemory = b;
    a.ePixelType = t;
    return a;
  };
  auto noComps = [&] {
    ImageAttributes a = base;
    a.uiComp = 0;
    return a;
  }();
  const std::string frame = rawFrame(base, tiny);
  auto zlib = [](const std::string& s) { return detail::zlibDeflate(detail::asBytes(s)); };
  const struct {
    // Names describe the damage. Cases without a payload matter because a missing frame is
    // normally zeros: with an impossible layout it must fail as well, and not try to allocate
    // those zeros.
    const char* name;
    ImageAttributes attributes;
    std::optional<std::string> payload;  // absent: no frame chunk
    // A small rect does not soften the length check. Rect {0, 0, 2, 2} needs only bytes 0, 1, 8
    // and 9 of the frame, and 20 bytes are stored, yet the read must fail because the full 48 are
    // not there.
    std::optional<Rect> rect;
  } cases[] = {
      {"stride smaller than a row", withStride(5), time8() + frame, {}},
      {"stride smaller than a row, missing frame", withStride(5), std::nullopt, {}},
      {"payload shorter than the frame", base, time8() + frame.substr(0, 40), {}},
      {"payload shorter than the time", base, std::string(5, '\0'), {}},
      {"payload shorter than the frame, cropped read", base, time8() + frame.substr(0, 20), Rect{0, 0, 2, 2}},
      {"zlib stream inflating to fewer bytes", lossless, time8() + zlib(frame.substr(0, 47)), {}},
      {"zlib stream inflating to more bytes", lossless, time8() + zlib(frame + "x"), {}},
      {"damaged zlib stream", lossless, time8() + zlib(frame).substr(0, 10) + "garbage!", {}},
      {"not a zlib stream", lossless, time8() + "plain bytes", {}},
      {"lossless payload shorter than the time", lossless, std::string(3, '\0'), {}},
      {"4e9 x 4e9 missing frame", absurd, std::nullopt, {}},
      {"4e9 x 4e9 missing frame, small rect", absurd, std::nullopt, Rect{0, 0, 1, 1}},
      {"4e9 x 4e9 stored frame", absurd, time8() + frame, {}},
      {"4 GB frame, missing", tall, std::nullopt, Rect{0, 0, 1, 1}},
      {"24-bit components", bits(24), time8() + frame, {}},
      {"64-bit unsigned components", bits(64), std::nullopt, {}},
      {"negative bits", bits(-8), std::nullopt, {}},
      {"8-bit real components", bits(8, ImageAttributesPixelType::pxtReal), time8() + frame, {}},
      {"no components", noComps, time8() + frame, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.file("bad.tqv");
    {
      auto w = OrvBinaryIOChunker::open(path, "wb");
      w->setImageAttributes(c.attributes);
      if (c.payload) putChunk(*w, frameName(0), *c.payload);
      w->finalize();
    }
    for (bool nommap : {false, true}) {
      // The limit of 2^30 bytes lies below the 4e9 bytes of the tall layout, so that valid
      // geometry is refused for its size alone.
      auto r = OrvBinaryIOChunker::open(path, "rb", {.nommap = nommap, .maxFrameBytes = uint64_t{1} << 30});
      // The cases fail at different steps and with different error classes, so only the common
      // base class is expected.
      EXPECT_THROW(r->image(0, c.rect), TqvError) << (nommap ? "nommap" : "mapped");
      // No level is stored in these files, so this call has to come down to the frame itself and
      // must fail in the same way, not return a level made from bad data.
      EXPECT_THROW(r->downsampledImage(0, 4, c.rect), TqvError) << (nommap ? "nommap" : "mapped");
    }
  }
}

// Layouts whose sizes wrap 64 bits, exceed what a row stride or the file can hold, or that
// stored chunks cannot back: a CorruptFileError at once, naming the real position of the chunk
// at fault (the attributes, the frame or the level), before anything is sized from them.
TEST(FrameErrors, GeometriesThatCannotDescribeTheStoredBytesFailAtTheirChunk) {
  TempDir dir;
  constexpr uint32_t kMax32 = 0xFFFFFFFFu;
  using PT = ImageAttributesPixelType;
  // Every layout field is overwritten after create, so the file stores exactly the sizes and
  // stride of the case, however impossible they are together.
  auto attrs = [](uint32_t w, uint32_t h, uint32_t comps, int32_t bits, PT type, uint32_t stride, uint32_t frames = 1) {
    ImageAttributes a = ImageAttributes::create(1, 1, 1, 8, frames);
    a.uiWidth = w;
    a.uiHeight = h;
    a.uiComp = comps;
    a.uiBpcInMemory = a.uiBpcSignificant = bits;
    a.ePixelType = type;
    a.uiWidthBytes = stride;
    return a;
  };
  auto lossless = [](ImageAttributes a) {
    a.eCompression = ImageAttributesCompression::ictLossLess;
    return a;
  };
  const ImageAttributes small = ImageAttributes::create(8, 6, 1, 8, 1);
  const ImageAttributes wide = ImageAttributes::create(1024, 4, 1, 8, 1);            // level 512 is 512 x 2
  // A row takes 2^14 x 4 = 2^16 bytes, and 2^10 rows make 2^26 bytes, or 64 MiB.
  const ImageAttributes big = attrs(1 << 14, 1 << 10, 1, 32, PT::pxtReal, 1 << 16);  // 64 MiB frames
  // A well-formed stream that inflates to 4096 bytes, far short of the 64 MiB frame it is stored
  // for.
  const std::string zlibbed = detail::zlibDeflate(detail::asBytes(std::string(4096, '\0')));
  enum Where { kAttributes, kFrame, kLevel };
  // In the first two cases a row needs 2^31 x 2^31 x 8 = 2^65 bytes, which is 0 in 64-bit
  // arithmetic and would agree with the stride of 0. The product has to be checked for overflow
  // before it is compared with anything.
  const struct {
    const char* name;
    ImageAttributes attributes;
    // Selects the chunk that must be blamed, and with it the position the error has to carry.
    Where where;
    std::optional<std::string> frame;  // frame 0's payload; absent: no frame chunk
    std::optional<std::string> level;  // level 512's payload; absent: no level chunk
    // Deflate can shrink data by a factor of about 1032 at best. With 2^17 bytes of padding the
    // file could just hold a 64 MiB lossless frame by that measure, so the case expects the fault
    // at the frame and not at the attributes.
    uint64_t paddingBytes = 0;         // an unrelated chunk that makes the file larger
    bool hugeLevelHeader = false;      // the level chunk's header claims 2^63 bytes
  } cases[] = {
      {"float64, width and components 2^31: the row wraps to 0", attrs(1u << 31, 1, 1u << 31, 64, PT::pxtReal, 0),
       kAttributes, time8() + std::string(64, '\0')},
      {"float64, width and components 2^31, frame missing", attrs(1u << 31, 1, 1u << 31, 64, PT::pxtReal, 0),
       kAttributes},
      {"width, components and stride 2^32 - 1", attrs(kMax32, 1, kMax32, 8, PT::pxtUnsigned, kMax32), kAttributes,
       time8() + std::string(64, '\0')},
      {"stride and height 2^32 - 1", attrs(1, kMax32, 1, 8, PT::pxtUnsigned, kMax32), kAttributes,
       time8() + std::string(64, '\0')},
      {"2^16 components of one pixel", attrs(1, 1, 1 << 16, 8, PT::pxtUnsigned, 1 << 16), kAttributes},
      {"a row of 2^30 pixels x 16 bytes beyond a 32-bit stride", attrs(1 << 30, 1, 4, 32, PT::pxtReal, kMax32),
       kAttributes},
      {"2^32 - 1 frames in a small file", attrs(8, 6, 1, 8, PT::pxtUnsigned, 8, kMax32), kAttributes,
       time8() + rawFrame(small, tiny)},
      {"64 MiB frames claimed by a small file, frame missing", big, kAttributes},
      {"64 MiB lossless frame from a short stream", lossless(big), kFrame, time8() + zlibbed, std::nullopt,
       uint64_t{1} << 17},
      {"frame shorter than its rows", small, kFrame, time8() + rawFrame(small, tiny).substr(0, 20)},
      {"stored level shorter than the level", wide, kLevel, time8() + rawFrame(wide, tinyWrapped),
       std::string(100, '\0')},
      {"level chunk claiming 2^63 bytes", wide, kLevel, time8() + rawFrame(wide, tinyWrapped), std::string(1024, '\0'),
       0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("geometry.tqv");
    {
      auto w = OrvBinaryIOChunker::open(path, "wb");
      w->setImageAttributes(c.attributes);
      if (c.paddingBytes) putChunk(*w, "Padding!", std::string(c.paddingBytes, 'p'));
      if (c.frame) putChunk(*w, frameName(0), *c.frame);
      if (c.level) putChunk(*w, levelName(512, 0), *c.level);
      w->finalize();
    }
    uint64_t expected = 0;
    {
      // A separate reader finds the real position. It only looks in the chunk map and never asks
      // for the attributes, which would be pointless for a broken layout. Its block ends before
      // the file is changed below.
      auto r = openRead(path);
      const std::string chunkName = c.where == kAttributes ? std::string(TQV_CHUNK_NAME_ImageAttributesLV)
                                    : c.where == kFrame    ? frameName(0)
                                                           : levelName(512, 0);
      ASSERT_NE(r->chunkmap().find(chunkName), nullptr);
      expected = r->chunkmap().find(chunkName)->position;
    }
    ASSERT_NE(expected, 0u);
    // The writer produces consistent headers, so the false length is patched into the finished
    // file. It goes 8 bytes after the start of the level's chunk, where the header keeps its
    // 64-bit little-endian size.
    if (c.hugeLevelHeader) {
      std::FILE* f = std::fopen(path.c_str(), "r+b");
      ASSERT_NE(f, nullptr);
      std::string len;
      detail::putLE(len, uint64_t{1} << 63);
      std::fseek(f, static_cast<long>(expected + 8), SEEK_SET);
      std::fwrite(len.data(), 1, len.size(), f);
      std::fclose(f);
    }
    for (bool nommap : {false, true}) {
      SCOPED_TRACE(nommap ? "nommap" : "mapped");
      auto r = OrvBinaryIOChunker::open(path, "rb", {.nommap = nommap, .maxFrameBytes = uint64_t{1} << 30});
      // The reads are collected as functions so that one loop can put them through the same
      // checks. They capture r by reference and are used up before it goes out of scope.
      std::vector<std::pair<const char*, std::function<void()>>> reads;
      if (c.where == kLevel) {
        reads = {{"stored level", [&] { r->readDownsampledImage(0, 512); }},
                 {"stored level, cropped",
                  [&] {
                    r->readDownsampledImage(0, 512, Rect{0, 0, 2, 2});
                  }},
                 {"level with fallback", [&] { r->downsampledImage(0, 512); }}};
      } else {
        // A fault in the attributes or the frame has to surface through frames and levels alike:
        // with no smaller level stored, downsampledImage depends on the same frame. For a faulty
        // level the frame is intact, so only level reads are listed in the other branch.
        reads = {{"frame", [&] { r->image(0); }},
                 {"frame, cropped",
                  [&] {
                    r->image(0, Rect{0, 0, 2, 2});
                  }},
                 {"level", [&] { r->downsampledImage(0, 4); }},
                 {"level, cropped", [&] {
                    r->downsampledImage(0, 4, Rect{0, 0, 2, 2});
                  }}};
      }
      // For broken attributes the geometry alone must fail, before any frame is looked up.
      if (c.where == kAttributes) reads.push_back({"geometry", [&] { r->frameGeometry(); }});
      for (const auto& [what, read] : reads) {
        SCOPED_TRACE(what);
        try {
          read();
          ADD_FAILURE() << "no error";
        } catch (const CorruptFileError& e) {
          // The offset field and the text have to agree on the position. Any other exception type
          // is not caught here and fails the test.
          EXPECT_EQ(e.offset, expected) << e.what();
          EXPECT_THAT(e.what(), HasSubstr("at pos " + std::to_string(expected)));
        }
      }
    }
  }
}

TEST(FrameErrors, WritingAFrameTheChunkerCannotHoldIsRefused) {
  TempDir dir;
  // The frame would take 60000 x 60000 x 2 = 7.2e9 bytes, against a limit of 2^20 set on the
  // writer. Storing the attributes is allowed, and the refusal comes when a frame is written.
  ImageAttributes huge = ImageAttributes::create(60000, 60000, 1, 16, 1);
  auto w = OrvBinaryIOChunker::open(dir.file("huge.tqv"), "wb", {.maxFrameBytes = uint64_t{1} << 20});
  w->setImageAttributes(huge);
  // The image is a single pixel, so the test itself needs no large array.
  EXPECT_THROW(w->setImage(0, makeFrame(DType::u16, 1, 1, 1, coord)), TqvError);
  EXPECT_FALSE(w->hasChunk(frameName(0)));
  w->rollback();
}

// ---- attributes through the chunker ---------------------------------------------------------------

TEST(ChunkerAttributes, LiteVariantChunkWinsOverTheXmlOne) {
  TempDir dir;
  // The XML describes a width of 10 and the other chunk a width of 20, so the width that is read
  // tells which chunk was used.
  const std::string xml =
      "<variant><no_name runtype=\"CLxLiteVariant\"><uiWidth runtype=\"qx_uint32\" value=\"10\"/>"
      "<uiHeight runtype=\"qx_uint32\" value=\"3\"/><uiWidthBytes runtype=\"qx_uint32\" value=\"12\"/>"
      "<uiComp runtype=\"qx_uint32\" value=\"1\"/><uiBpcInMemory runtype=\"qx_int32\" value=\"8\"/>"
      "<uiSequenceCount runtype=\"qx_uint32\" value=\"4\"/></no_name></variant>";
  ImageAttributes lv = ImageAttributes::create(20, 5, 1, 16, 2);
  const struct {
    const char* name;
    // lvFirst changes only the order of writing. With both orders in the table, a reader that
    // simply took the first or the last attributes chunk would fail one of them.
    bool withXml, withLV, lvFirst;
    uint32_t width;
  } cases[] = {
      {"both, LV written first", true, true, true, 20},
      {"both, XML written first", true, true, false, 20},
      {"XML only", true, false, false, 10},
      {"LV only", false, true, false, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.file("attrs.tqv");
    {
      auto w = OrvBinaryIOChunker::open(path, "wb");
      if (c.withLV && c.lvFirst) w->setChunk(TQV_CHUNK_NAME_ImageAttributesLV, lv.to_lv());
      if (c.withXml) w->setChunk(TQV_CHUNK_NAME_ImageAttributes, xml);
      if (c.withLV && !c.lvFirst) w->setChunk(TQV_CHUNK_NAME_ImageAttributesLV, lv.to_lv());
      w->finalize();
    }
    auto r = openRead(path);
    EXPECT_EQ(r->imageAttributes().uiWidth, c.width);
    // Comparing addresses shows that both calls return the same object. Callers may hold the
    // reference while the chunker lives, without a second decoding replacing it.
    EXPECT_EQ(&r->imageAttributes(), &r->imageAttributes());  // decoded once and kept
  }
}

TEST(ChunkerAttributes, MissingAttributesFailReadingAndWriting) {
  TempDir dir;
  std::string path = dir.file("none.tqv");
  auto w = OrvBinaryIOChunker::open(path, "wb");
  auto expectMissing = [](const std::function<void()>& f) {
    try {
      f();
      ADD_FAILURE() << "no error";
    } catch (const RuntimeError& e) {
      EXPECT_STREQ(e.what(), "Missing ImageAttributes");
    }
  };
  // The failed setImage leaves the writer usable: a chunk is added and the file is finalized
  // afterwards.
  expectMissing([&] { w->setImage(0, makeFrame(DType::u8, 1, 1, 1, coord)); });
  w->setChunk("CustomData|Other!", "x");
  w->finalize();
  auto r = openRead(path);
  expectMissing([&] { r->imageAttributes(); });
  expectMissing([&] { r->image(0); });
  expectMissing([&] { r->downsampledImage(0, 512); });
  expectMissing([&] { r->acqTimes(); });
  // On a reader the refusal is about writing, so the error is PermissionError even though the
  // attributes are missing too.
  EXPECT_THROW(r->setImageAttributes(ImageAttributes::create(1, 1, 1, 8, 1)), PermissionError);
}

TEST(ChunkerAttributes, ReadonlyChunkerRefusesNewAttributes) {
  TempDir dir;
  std::string path = dir.file("ro.tqv");
  writeFrames(path, ImageAttributes::create(4, 4, 1, 8, 1), {});
  auto r = openRead(path);
  try {
    r->setImageAttributes(ImageAttributes::create(8, 8, 1, 8, 1));
    FAIL() << "written";
  } catch (const PermissionError& e) {
    EXPECT_STREQ(e.what(), "Cannot set ImageAttributes to readonly chunker");
  }
  // A refused change must not reach the attributes already held in memory either.
  EXPECT_EQ(r->imageAttributes().uiWidth, 4u);
}

// ---- cache arrays -----------------------------------------------------------------------------------

namespace {
template <class T>
std::string packed(const std::vector<T>& v) {
  // Elements follow each other without a header or count, so the reader can only judge
  // completeness from the payload length and the number of frames.
  std::string s;
  for (T x : v) detail::putLE(s, x);
  return s;
}
// Writes a file with small attributes, count frames announced and none stored, plus the given
// chunks as they are. Calls in one directory share a single file name, so finish with the values
// of one file before making the next.
std::string cacheFile(const TempDir& dir, uint32_t count,
                      const std::vector<std::pair<std::string, std::string>>& chunks, int32_t bits = 16,
                      uint32_t comps = 1) {
  std::string path = dir.file("cache.tqv");
  auto w = OrvBinaryIOChunker::open(path, "wb");
  w->setImageAttributes(ImageAttributes::create(4, 4, comps, bits, count));
  for (const auto& [name, payload] : chunks) w->setChunk(name, payload);
  w->finalize();
  return path;
}
}  // namespace

TEST(CacheArrays, AcquisitionTimesMustIncreaseStrictly) {
  TempDir dir;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    const char* name;
    uint32_t count;
    // Absent means no chunk at all, which is different from a chunk that holds no values.
    std::optional<std::vector<double>> stored;
    // If the stored times are missing or not strictly increasing, the full list is replaced by 10
    // x the frame index, not just the bad entry: 0, 5, 5 becomes 0, 10, 20. In 1, 2, 3, 0, 0 the
    // drop lies beyond the 3 frames and does not count.
    std::vector<double> expected;
  } cases[] = {
      {"0, 5, 5 is replaced", 3, std::vector<double>{0, 5, 5}, {0, 10, 20}},
      {"decreasing is replaced", 3, std::vector<double>{5, 4, 6}, {0, 10, 20}},
      {"increasing is kept", 3, std::vector<double>{0, 5, 7.5}, {0, 5, 7.5}},
      {"values beyond the count are ignored", 3, std::vector<double>{1, 2, 3, 0, 0}, {1, 2, 3}},
      {"a single value is kept", 1, std::vector<double>{42}, {42}},
      {"NaN is not increasing", 2, std::vector<double>{1, nan}, {0, 10}},
      {"absent", 4, std::nullopt, {0, 10, 20, 30}},
      {"no frames", 0, std::vector<double>{}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> chunks;
    if (c.stored) chunks.emplace_back(std::string(TQV_CHUNK_NAME_AcqTimesCache), packed(*c.stored));
    auto r = openRead(cacheFile(dir, c.count, chunks));
    auto t = r->acqTimes();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(*t, c.expected);
    // Pointer equality shows that the list is built once. This holds for replaced times as well as
    // for stored ones.
    EXPECT_EQ(r->acqTimes(), t);  // kept
  }
}

TEST(CacheArrays, SecondTimesAndFrameNumbersAreAbsentOrRead) {
  TempDir dir;
  {
    auto r = openRead(cacheFile(dir, 3, {}));
    // These two have no made-up default: without a chunk the result is a null pointer, so callers
    // must test it, unlike the result of acqTimes.
    EXPECT_EQ(r->acqTimes2(), nullptr);
    EXPECT_EQ(r->acqFrames(), nullptr);
  }
  {
    // No order test for the second times; extra values are ignored.
    auto r = openRead(cacheFile(dir, 3,
                                {{std::string(TQV_CHUNK_NAME_AcqTimes2Cache), packed<double>({9, 9, 1, 4})},
                                 {std::string(TQV_CHUNK_NAME_AcqFramesCache), packed<uint32_t>({7, 4000000000u, 0})}}));
    ASSERT_NE(r->acqTimes2(), nullptr);
    EXPECT_THAT(*r->acqTimes2(), ElementsAre(9, 9, 1));
    ASSERT_NE(r->acqFrames(), nullptr);
    // 4000000000 is above 2^31, so it would come back negative if the numbers were read as signed.
    EXPECT_THAT(*r->acqFrames(), ElementsAre(7u, 4000000000u, 0u));
  }
}

TEST(CacheArrays, ShortCacheChunksFailWithATypedError) {
  TempDir dir;
  // With 3 frames the time caches need 24 bytes and get 16 and 19, the frame numbers need 12 and
  // get 8, and the ranges need 6 floats and get 5. A short cache is an error, whereas times in the
  // wrong order are quietly replaced.
  const struct {
    std::string name, payload;
    std::function<void(const BaseChunker&)> read;
  } cases[] = {
      {std::string(TQV_CHUNK_NAME_AcqTimesCache), packed<double>({1, 2}), [](const BaseChunker& c) { c.acqTimes(); }},
      {std::string(TQV_CHUNK_NAME_AcqTimes2Cache), packed<double>({1, 2}) + "abc",
       [](const BaseChunker& c) { c.acqTimes2(); }},
      {std::string(TQV_CHUNK_NAME_AcqFramesCache), packed<uint32_t>({1, 2}),
       [](const BaseChunker& c) { c.acqFrames(); }},
      {"CustomData|FloatCompRangeCache0!", packed<float>({0, 1, 0, 1, 0}),
       [](const BaseChunker& c) { c.compFrameRange(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = openRead(cacheFile(dir, 3, {{c.name, c.payload}}));
    EXPECT_THROW(c.read(*r), TqvError);
  }
}

TEST(CacheArrays, ComponentRangesDefaultToTheFullBitRange) {
  TempDir dir;
  // The floats are pairs of lower and upper bound, one pair per frame: (1, 10), (2, 20), (0.5,
  // 15). The chunk belongs to component 1, so component 0 has to fall back to the default.
  std::string path = cacheFile(dir, 3, {{"CustomData|FloatCompRangeCache1!", packed<float>({1, 10, 2, 20, 0.5, 15})}},
                               /*bits=*/12, /*comps=*/2);
  auto r = openRead(path);
  auto fr = r->compFrameRange();
  ASSERT_EQ(fr->size(), 2u);
  // The indices are component, then 0 for the lower or 1 for the upper bound, then frame.
  EXPECT_THAT((*fr)[0][0], ElementsAre(0, 0, 0));
  EXPECT_THAT((*fr)[0][1], ElementsAre(65535, 65535, 65535));  // 12 significant bits in 16
  EXPECT_THAT((*fr)[1][0], ElementsAre(1, 2, 0.5));
  EXPECT_THAT((*fr)[1][1], ElementsAre(10, 20, 15));
  CompRange range = r->compRange();
  ASSERT_EQ(range.size(), 2u);
  EXPECT_EQ(range[0], (std::array<double, 2>{0, 65535}));
  // Over the frames the range joins the smallest lower bound, 0.5 from frame 2, with the largest
  // upper bound, 20 from frame 1.
  EXPECT_EQ(range[1], (std::array<double, 2>{0.5, 20}));

  auto eight = openRead(cacheFile(dir, 2, {}, 8, 1));
  EXPECT_THAT((*eight->compFrameRange())[0][1], ElementsAre(255, 255));
}

TEST(CacheArrays, FrameCountsNoAllocationCanHoldAreRefused) {
  TempDir dir;
  std::string path = dir.file("count.tqv");
  {
    auto w = OrvBinaryIOChunker::open(path, "wb");
    ImageAttributes a = ImageAttributes::create(4, 4, 1, 16, 4000000000u);
    a.uiComp = 4000000000u;
    a.uiWidth = 0;  // a layout that holds no pixel, so only the counts are absurd
    w->setImageAttributes(a);
    w->finalize();
  }
  // 4e9 times of 8 bytes would need 3.2e10 bytes, against a limit of 2^26. The count has to be
  // tested before a list of that length is allocated.
  auto r = OrvBinaryIOChunker::open(path, "rb", {.maxFrameBytes = uint64_t{64} << 20});
  EXPECT_THROW(r->acqTimes(), TqvError);
  EXPECT_THROW(r->compFrameRange(), TqvError);
  EXPECT_THROW(r->compRange(), TqvError);
  EXPECT_FALSE(r->hasDownsampledImages());
}

// ---- pyramid ------------------------------------------------------------------------------------------

TEST(Pyramid, GeneratedLevelsAreTheSuccessiveHalvings) {
  TempDir dir;
  const struct {
    uint32_t w, h;
    std::vector<uint64_t> levels;
    // The level number is a power of two that names the level, not its width. Sizes come from
    // halving with the remainder dropped: 1025 columns become 512 at level 1024, and 6 rows become
    // 3, 1, 0 and 0 over four levels.
    std::vector<std::pair<uint64_t, uint64_t>> shapes;  // (rows, columns) per level
  } cases[] = {
      {2048, 2048, {1024, 512}, {{1024, 1024}, {512, 512}}},
      {1000, 800, {512}, {{400, 500}}},
      {512, 512, {}, {}},
      {300, 20, {}, {}},
      // Just above a power of two: every level of lowerPowSizeList is made and found.
      {1025, 10, {1024, 512}, {{5, 512}, {2, 256}}},
      {4100, 6, {4096, 2048, 1024, 512}, {{3, 2050}, {1, 1025}, {0, 512}, {0, 256}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h));
    std::string path = dir.file("pyramid.tqv");
    ImageAttributes a = ImageAttributes::create(c.w, c.h, 1, 16, 1);
    ASSERT_EQ(a.lowerPowSizeList(), c.levels);
    FrameView frame = makeFrame(DType::u16, c.h, c.w, 1, busy);
    writeFrames(path, a, {{0, frame}}, [&](OrvBinaryIOChunker& w) { w.generateAndSetDownsampledImages(0, frame); });

    auto r = openRead(path);
    std::set<std::string> expectedNames;
    for (uint64_t ds : c.levels) expectedNames.insert(levelName(ds, 0));
    // Levels with no rows left still get a chunk. For 4100 x 6 the levels 1024 and 512 are empty,
    // but they must be present for the pyramid to count as complete.
    EXPECT_EQ(levelNames(*r), expectedNames);
    EXPECT_EQ(r->hasDownsampledImages(), !c.levels.empty());

    Grid g = gridOf(frame);
    for (size_t i = 0; i < c.levels.size(); ++i) {
      SCOPED_TRACE(c.levels[i]);
      // The grid is carried from level to level, since each level is the halving of the one
      // before. Averaging the full frame in larger blocks could differ, because the floor is
      // applied at every step.
      g = halve(g);
      ASSERT_EQ(g.h, c.shapes[i].first);
      ASSERT_EQ(g.w, c.shapes[i].second);
      FrameView level = r->readDownsampledImage(0, c.levels[i]);
      EXPECT_EQ(level.dtype(), DType::u16);
      EXPECT_TRUE(equalsGrid(level, g));
      EXPECT_EQ(level.rowStride(), static_cast<int64_t>(a.makeDownsampled(c.levels[i]).uiWidthBytes));
      // A stored level of a mapped file is a view; downsampledImage gives a new array.
      if (g.h > 0) {
        EXPECT_TRUE(insideMapping(*r, level.data()));
        FrameView copy = r->downsampledImage(0, c.levels[i]);
        EXPECT_TRUE(equalsGrid(copy, g));
        EXPECT_FALSE(insideMapping(*r, copy.data()));
      }
    }
  }
}

TEST(Pyramid, StoredLevelCropIsAViewOfTheLevel) {
  TempDir dir;
  std::string path = dir.file("crop.tqv");
  FrameView frame = makeFrame(DType::u16, 2048, 2048, 1, busy);
  writeFrames(path, ImageAttributes::create(2048, 2048, 1, 16, 1), {{0, frame}},
              [&](OrvBinaryIOChunker& w) { w.generateAndSetDownsampledImages(0, frame); });
  auto r = openRead(path);
  FrameView level = r->readDownsampledImage(0, 512);
  // 512 - 500 leaves 12 columns, and 10 rows from y = 490 fit. The view starts at row 490, column
  // 500 of the stored level.
  FrameView part = r->readDownsampledImage(0, 512, Rect{500, 490, 100, 10});
  EXPECT_TRUE(hasShape(part, 10, 12, 1));
  EXPECT_EQ(part.data(), level.ptr(490, 500, 0));
  EXPECT_TRUE(equalsGrid(part, crop(gridOf(level), 500, 490, 100, 10)));
}

TEST(Pyramid, MissingLevelFallsBackToTheNextStoredOne) {
  TempDir dir;
  std::string path = dir.file("fallback.tqv");
  // Level 1024 holds values unrelated to the frame, so it shows which one was read.
  FrameView level1024 = makeFrame(DType::u16, 1024, 1024, 1, busy);
  // The full frame is 9 everywhere, so a level built from it would be constant and could not be
  // mistaken for one built from level 1024.
  writeFrames(path, ImageAttributes::create(2048, 2048, 1, 16, 1),
              {{0, makeFrame(DType::u16, 2048, 2048, 1, [](auto, auto, auto) { return 9.0; })}},
              [&](OrvBinaryIOChunker& w) { w.setDownsampledImage(0, 1024, level1024); });
  auto r = openRead(path);
  EXPECT_FALSE(r->hasDownsampledImages());
  // readDownsampledImage wants exactly the stored level and throws if it is absent.
  // downsampledImage looks for a larger one and halves it: once from 1024 to 512, twice to 256.
  EXPECT_THROW(r->readDownsampledImage(0, 512), NameNotInChunkmapError);
  Grid l = gridOf(level1024);
  EXPECT_TRUE(equalsGrid(r->downsampledImage(0, 1024), l));
  EXPECT_TRUE(equalsGrid(r->downsampledImage(0, 512), halve(l)));
  EXPECT_TRUE(equalsGrid(r->downsampledImage(0, 256), halve(halve(l))));
  // The rect is in pixels of the wanted level, so it is doubled for each halving before the larger
  // level is cropped: {10, 20, 30, 40} becomes {20, 40, 60, 80}. In the clipped case below, x =
  // 1000 leaves 24 of 1024 columns, which give 12.
  EXPECT_TRUE(equalsGrid(r->downsampledImage(0, 512, Rect{10, 20, 30, 40}), halve(crop(l, 20, 40, 60, 80))));
  // Far edges clip at the stored level.
  EXPECT_TRUE(equalsGrid(r->downsampledImage(0, 512, Rect{500, 0, 100, 3}), halve(crop(l, 1000, 0, 200, 6))));
}

TEST(Pyramid, WithoutLevelsTheFullFrameIsReadAtTheDoubledRect) {
  TempDir dir;
  std::string path = dir.file("nolevels.tqv");
  FrameView frame = makeFrame(DType::u16, 800, 1000, 2, busy);
  writeFrames(path, ImageAttributes::create(1000, 800, 2, 16, 2), {{0, frame}});
  for (bool nommap : {false, true}) {
    SCOPED_TRACE(nommap ? "nommap" : "mapped");
    auto r = openRead(path, nommap);
    Grid f = gridOf(frame);
    EXPECT_TRUE(equalsGrid(r->downsampledImage(0, 512, Rect{10, 20, 30, 40}), halve(crop(f, 20, 40, 60, 80))));
    EXPECT_TRUE(equalsGrid(r->downsampledImage(0, 512), halve(f)));
    // Level 256 is two halvings away from the frame, so the rect grows by 4: {3, 1, 5, 5} becomes
    // {12, 4, 20, 20}. Cropping first gives the same pixels as halving first, because the crop
    // starts and ends on block borders.
    EXPECT_TRUE(equalsGrid(r->downsampledImage(0, 256, Rect{3, 1, 5, 5}), halve(halve(crop(f, 12, 4, 20, 20)))));
    // The full frame itself, as a new array.
    FrameView full = r->downsampledImage(0, 1024);
    EXPECT_TRUE(equalsGrid(full, f));
    if (!nommap) {
      EXPECT_FALSE(insideMapping(*r, full.data()));
    }
    // A missing frame: zeros of the level's size.
    FrameView none = r->downsampledImage(1, 512);
    // The size is that of the level, 800 / 2 by 1000 / 2, and not that of the full frame.
    EXPECT_TRUE(hasShape(none, 400, 500, 2));
    EXPECT_TRUE(hasValues(none, [](auto, auto, auto) { return 0.0; }));
  }
}

TEST(Pyramid, DownsizeOfTwoOrLessFailsBeforeAnyLookup) {
  TempDir dir;
  std::string path = dir.file("small.tqv");
  writeFrames(path, ImageAttributes::create(1000, 800, 1, 16, 1), {});
  auto r = openRead(path);
  // Both ways of reading a level must reject these sizes. The unary plus turns the two lambdas
  // into function pointers of one type, which the loop over a braced list needs.
  for (uint64_t ds : {2u, 1u, 0u}) {
    SCOPED_TRACE(ds);
    // The frame is missing: a lookup would have given zeros instead of an error.
    for (auto read : {+[](const BaseChunker&c, uint64_t d) { c.downsampledImage(0, d); },
                      +[](const BaseChunker&c, uint64_t d) { c.readDownsampledImage(0, d); }}) {
      try {
        read(*r, ds);
        ADD_FAILURE() << "no error";
      } catch (const ValueError& e) {
        // The text has to be the same from both functions.
        EXPECT_EQ(std::string(e.what()), "Unexpected downsize: " + std::to_string(ds));
      }
    }
  }
}

TEST(Pyramid, HasDownsampledImagesNeedsEveryLevelOfEveryFrame) {
  TempDir dir;
  std::string path = dir.file("complete.tqv");
  {
    ImageAttributes none = ImageAttributes::create(512, 512, 1, 16, 0);
    writeFrames(path, none, {});
    // With no frames and no level to make, the answer is false and not trivially true.
    EXPECT_FALSE(openRead(path)->hasDownsampledImages());
  }
  ImageAttributes a = ImageAttributes::create(2048, 10, 1, 8, 2);
  FrameView f =
      makeFrame(DType::u8, 10, 2048, 1, [](auto y, auto x, auto) { return static_cast<double>((x + y) % 251); });
  // The list of full frames is empty. Completeness is judged by the level chunks alone, so they
  // can be written and counted without the frames they belong to.
  writeFrames(path, a, {}, [&](OrvBinaryIOChunker& w) {
    EXPECT_FALSE(w.hasDownsampledImages());
    w.generateAndSetDownsampledImages(0, f);
    EXPECT_FALSE(w.hasDownsampledImages());  // frame 1 lacks its levels
    // The writer reads back a level it has just stored. Reusing frame 0's level gives frame 1 the
    // right shape without a second pyramid, and adding one level at a time shows that a partly
    // filled frame does not count.
    w.setDownsampledImage(1, 1024, w.readDownsampledImage(0, 1024));
    EXPECT_FALSE(w.hasDownsampledImages());  // frame 1 lacks level 512
    w.setDownsampledImage(1, 512, w.readDownsampledImage(0, 512));
    EXPECT_TRUE(w.hasDownsampledImages());
  });
  EXPECT_TRUE(openRead(path)->hasDownsampledImages());
}

TEST(Pyramid, KernelFloorsTheAverageOfEachBlock) {
  TempDir dir;
  using PT = ImageAttributesPixelType;
  // create does not take a pixel type, so type and width in memory are set afterwards and the row
  // width is worked out again to match them.
  auto attrs = [](uint32_t w, uint32_t h, uint32_t comps, int32_t bits, PT type) {
    ImageAttributes a = ImageAttributes::create(w, h, comps, bits, 1);
    a.uiBpcInMemory = bits;
    a.ePixelType = type;
    a.uiWidthBytes = ImageAttributes::calcWidthBytes(w, static_cast<uint64_t>(bits), comps);
    return a;
  };
  const double u32max = 4294967295.0;
  const struct {
    const char* name;
    ImageAttributes attributes;
    DType dtype;
    // The expected results are exact averages, floored. Four 16-bit values of -32768 with one
    // raised by 1 average -32767.75 and give -32768. For unsigned 32 bits, lowering one value by 3
    // gives the maximum minus 0.75, so the maximum minus 1. Rounding to nearest would fail these
    // cases.
    std::vector<double> block;  // 2 x 2, rows first; one component
    double expected;
  } cases[] = {
      {"16-bit 1, 2, 3, 5 gives 2", attrs(2, 2, 1, 16, PT::pxtUnsigned), DType::u16, {1, 3, 2, 5}, 2},
      {"8-bit near the top", attrs(2, 2, 1, 8, PT::pxtUnsigned), DType::u8, {255, 255, 255, 254}, 254},
      {"signed rounds towards minus infinity", attrs(2, 2, 1, 16, PT::pxtSigned), DType::i16, {-1, -2, 0, 0}, -1},
      {"signed extremes", attrs(2, 2, 1, 16, PT::pxtSigned), DType::i16, {-32768, -32768, -32768, -32767}, -32768},
      {"float 0.5s give 0.0", attrs(2, 2, 1, 32, PT::pxtReal), DType::f32, {0.5, 0.5, 0.5, 0.5}, 0.0},
      {"float floors negative averages", attrs(2, 2, 1, 32, PT::pxtReal), DType::f32, {-0.5, 0, 0, 0}, -1.0},
      {"unsigned 32-bit near 2^32",
       attrs(2, 2, 1, 32, PT::pxtUnsigned),
       DType::u32,
       {u32max, u32max, u32max, u32max - 3},
       u32max - 1},
      {"signed 32-bit extremes",
       attrs(2, 2, 1, 32, PT::pxtSigned),
       DType::i32,
       {2147483647.0, 2147483647.0, 2147483647.0, 2147483647.0},
       2147483647.0},
      {"signed 32-bit minimum",
       attrs(2, 2, 1, 32, PT::pxtSigned),
       DType::i32,
       {-2147483648.0, -2147483648.0, -2147483648.0, -2147483647.0},
       -2147483648.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Attributes are handed over in the options, so the kernel can be run without storing an
    // attributes chunk or a frame.
    auto w = OrvBinaryIOChunker::open(dir.file("kernel.tqv"), "wb",
                                      {.with_image_attributes = std::make_shared<const ImageAttributes>(c.attributes)});
    FrameView block = makeFrame(c.dtype, 2, 2, 1, [&](uint64_t y, uint64_t x, uint64_t) { return c.block[y * 2 + x]; });
    // The second argument is the number of halvings, not a factor.
    FrameView out = w->scale_2xN_down_linear(block, 1);
    EXPECT_EQ(out.dtype(), c.dtype);
    EXPECT_TRUE(hasShape(out, 1, 1, 1));
    EXPECT_EQ(out.value(0, 0, 0), c.expected);
    w->rollback();
  }
}

TEST(Pyramid, KernelShapesAndRepeatedHalving) {
  TempDir dir;
  auto w = OrvBinaryIOChunker::open(
      dir.file("shapes.tqv"), "wb",
      {.with_image_attributes = std::make_shared<const ImageAttributes>(ImageAttributes::create(5, 5, 3, 16, 1))});
  // The last row and column of an odd size are not used.
  FrameView five = makeFrame(DType::u16, 5, 5, 3, [](uint64_t y, uint64_t x, uint64_t c) {
    // Any use of the last row or column would pull 60000 into an average and be noticed, since the
    // other values stay below 3100.
    return (y == 4 || x == 4) ? 60000.0 : coord(y, x, c);
  });
  FrameView two = w->scale_2xN_down_linear(five, 1);
  EXPECT_TRUE(equalsGrid(two, halve(crop(gridOf(five), 0, 0, 4, 4))));
  EXPECT_TRUE(hasShape(two, 2, 2, 3));
  EXPECT_TRUE(hasShape(w->scale_2xN_down_linear(five, 2), 1, 1, 3));
  // 5 goes to 2, 1 and then 0. Running out of pixels gives an empty frame, not an error, and the
  // component count stays.
  EXPECT_TRUE(hasShape(w->scale_2xN_down_linear(five, 3), 0, 0, 3));
  // Halving twice equals halving the halving; components stay apart.
  FrameView big = makeFrame(DType::u16, 12, 16, 3, busy);
  EXPECT_TRUE(equalsGrid(w->scale_2xN_down_linear(big, 2), halve(halve(gridOf(big)))));
  // A source taller than one working strip (64 components of 128 columns: 300 output rows made
  // in strips of 128) gives the same rows as halving the whole source; the odd last rows drop.
  FrameView tall = makeFrame(DType::u16, 1203, 128, 64, busy);
  // 1203 rows become 601 and then 300, so an odd row is dropped at both steps.
  EXPECT_TRUE(equalsGrid(w->scale_2xN_down_linear(tall, 2), halve(halve(gridOf(tall)))));
  // No halving: a converted copy of its own.
  FrameView same = w->scale_2xN_down_linear(big, 0);
  EXPECT_TRUE(same.sameValues(big));
  // Even without halving the result must not share memory with the source, so that changing one
  // leaves the other alone.
  EXPECT_NE(same.data(), big.data());
  // The kernel itself checks its arrays.
  FrameView dst = FrameView::zeros(DType::i32, 3, 2, 3);
  FrameView src = big.cast(DType::i32);
  EXPECT_THROW(BaseChunker::_downsample_2x_linear(dst, big), ValueError);  // element types differ
  // Seven target rows would need 14 source rows and only 12 exist, so the call must be refused
  // before it reads past the end.
  FrameView tooBig = FrameView::zeros(DType::i32, 7, 8, 3);
  EXPECT_THROW(BaseChunker::_downsample_2x_linear(tooBig, src), ValueError);
  BaseChunker::_downsample_2x_linear(dst, src);
  EXPECT_TRUE(equalsGrid(dst, crop(halve(gridOf(big)), 0, 0, 2, 3)));
  w->rollback();
}

TEST(Pyramid, Unsigned32BitLevelsAverageWithoutOverflow) {
  TempDir dir;
  std::string path = dir.file("u32.tqv");
  ImageAttributes a = ImageAttributes::create(1024, 4, 1, 16, 1);
  // Bits are raised after create, because asking create for 32 bits gives float frames. The row
  // width then has to be set by hand as well: 1024 x 4 = 4096.
  a.uiBpcInMemory = a.uiBpcSignificant = 32;
  a.uiWidthBytes = 4096;
  FrameView f = makeFrame(DType::u32, 4, 1024, 1, [](uint64_t y, uint64_t x, uint64_t) {
    // All values lie within 6 of the 32-bit maximum, so a sum of four needs 34 bits. An average
    // built in 32 bits would wrap and come out far too small.
    return 4294967295.0 - static_cast<double>((x * 3 + y) % 7);
  });
  writeFrames(path, a, {{0, f}}, [&](OrvBinaryIOChunker& w) { w.generateAndSetDownsampledImages(0, f); });
  auto r = openRead(path);
  Grid g = halve(gridOf(f));
  EXPECT_TRUE(equalsGrid(r->readDownsampledImage(0, 512), g));
  // Level 256 is not stored and is made from level 512, so the wide sum is tested on both the
  // writing and the reading path.
  EXPECT_TRUE(equalsGrid(r->downsampledImage(0, 256), halve(g)));
}
