// The OME-TIFF exporter on files the writer makes: pages in the OME plane order across series,
// channel names from the file escaped into the description, pixel types, and the text helpers.
#include "export/ome_tiff.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "tqvfile/tqv.h"

using namespace tqv;
using ::testing::HasSubstr;
using tqvtest::TempDir;
namespace fs = std::filesystem;

namespace {

/// A written file: attributes, picture planes named as given, an experiment, and frames filled
/// by fill(seq, component).
void writeFile(const std::string& path, ImageAttributes a, const std::vector<std::string>& names,
               const std::optional<ExperimentLevel>& exp, const std::function<double(uint64_t, uint64_t)>& fill) {
  TqvWriter w(path);
  w.setImageAttributes(a);
  PictureMetadata pm;
  pm.makeValid(a.uiComp);
  // names may be shorter than the list of planes, or empty, and the remaining planes keep what
  // makeValid gave them. It must not be longer, since each name indexes a plane.
  for (size_t i = 0; i < names.size(); ++i) pm.sPicturePlanes.sPlaneNew[i].sDescription = names[i];
  w.setPictureMetadata(pm);
  if (exp) w.setExperiment(*exp);
  for (uint64_t s = 0; s < a.uiSequenceCount; ++s) {
    FrameView f = FrameView::zeros(a.dtype(), a.uiHeight, a.uiWidth, a.uiComp);
    for (uint64_t c = 0; c < a.uiComp; ++c) {
      const double v = fill(s, c);
      visitDType(a.dtype(), [&](auto t) {
        using T = decltype(t);
        T value;
        // float16 is set through its raw bits, so the value goes through float first. The other
        // types are cast directly, so fill must return values that fit the sample type.
        if constexpr (std::is_same_v<T, float16>)
          value.bits = floatToHalf(static_cast<float>(v));
        else
          value = static_cast<T>(v);
        // Every pixel of a component gets the same value, so one sample is enough to identify a
        // page, and averaging pixels for a smaller level does not change it.
        for (uint64_t y = 0; y < a.uiHeight; ++y)
          for (uint64_t x = 0; x < a.uiWidth; ++x) std::memcpy(f.mutablePtr(y, x, c), &value, sizeof value);
      });
    }
    w.setImage(s, f);
  }
  w.finalize();
}

// Owns the libtiff handle and closes it at the end of the scope, so it must not be copied. t is
// null if the file could not be opened, which the tests check before using it.
struct Tiff {
  explicit Tiff(const std::string& path) : t(TIFFOpen(path.c_str(), "r")) {}
  ~Tiff() {
    if (t) TIFFClose(t);
  }
  TIFF* t;
};

// The image description of the first page, or an empty string if the tag is absent. This makes
// page 0 the current one, so callers select their page again afterwards. The text is copied
// because the pointer belongs to libtiff.
std::string description(TIFF* t) {
  TIFFSetDirectory(t, 0);
  char* d = nullptr;
  return TIFFGetField(t, TIFFTAG_IMAGEDESCRIPTION, &d) ? std::string(d) : std::string();
}

/// The first sample of the current page, as binary64.
double firstSample(TIFF* t) {
  std::vector<uint8_t> tile(TIFFTileSize(t));
  // Reads the tile that holds column 0, row 0; the page must be tiled. A failed read returns -1.
  // EXPECT is used because ASSERT cannot be used in a function that returns a value.
  EXPECT_GT(TIFFReadTile(t, tile.data(), 0, 0, 0, 0), 0);
  uint16_t bits = 0, format = 0;
  TIFFGetField(t, TIFFTAG_BITSPERSAMPLE, &bits);
  // The sample format tag may be absent from a file, and the defaulted getter then reports
  // unsigned integers.
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &format);
  double v = 0;
  // The argument only selects the type to read; its value is overwritten by the tile's first
  // bytes.
  auto load = [&](auto x) {
    std::memcpy(&x, tile.data(), sizeof x);
    v = static_cast<double>(x);
  };
  // Real samples are taken as 32 or 64 bits wide, since the exporter widens half floats.
  if (format == SAMPLEFORMAT_IEEEFP)
    bits == 32 ? load(float{}) : load(double{});
  else if (format == SAMPLEFORMAT_INT)
    bits == 8 ? load(int8_t{}) : bits == 16 ? load(int16_t{}) : load(int32_t{});
  else
    bits == 8 ? load(uint8_t{}) : bits == 16 ? load(uint16_t{}) : load(uint32_t{});
  return v;
}

// Wraps one loop as an experiment level, with next holding the levels nested inside it.
ExperimentLevel loop(ExperimentLoopPars pars, std::vector<ExperimentLevel> next = {}) {
  return ExperimentLevel::create(std::move(pars), std::move(next));
}
// A loop of n steps with its other fields left at their defaults.
template <class L>
L counted(uint32_t n) {
  L l;
  l.uiCount = n;
  return l;
}

}  // namespace

TEST(OmeTiffExport, PositionsBecomeSeriesAndPagesFollowTheOmePlaneOrder) {
  // Z outside time outside stage positions: each position is an image of its own, its planes
  // ordered C, then T, then Z (XYCTZ), and every page shows the frame it names.
  TempDir dir;
  const std::string in = dir.file("grid.tqv"), out = dir.file("grid.ome.tif");
  // Eight bits per component and eight frames: 2 Z steps by 2 times by 2 positions. With two
  // components that makes 16 pages, 8 for each position.
  ImageAttributes a = ImageAttributes::create(600, 300, 2, 8, 8);
  auto positions = counted<ExperimentXYPosLoop>(2);
  positions.Points.emplace();
  for (double x : {100.0, 300.0}) {
    ExperimentXYPosLoopPoint p;
    p.dPosX = x;
    p.dPosY = x + 100;
    positions.Points->push_back(p);
  }
  // Levels are listed from the outside in, so the position changes fastest from frame to frame:
  // frame = z * 4 + t * 2 + m.
  const auto exp =
      loop(counted<ExperimentZStackLoop>(2), {loop(counted<ExperimentTimeLoop>(2), {loop(std::move(positions))})});
  // The literal is split because a hex escape takes in every hex digit that follows, and the b and
  // e of "ber" are hex digits.
  const std::string controlled = std::string("\xC3\x9C") + "ber\x01";  // a control character in a name
  // The value names both frame and component, and the largest, 7 * 10 + 1 = 71, fits 8 bits.
  writeFile(in, a, {"<b>&\"nuclei\"", controlled}, exp, [](uint64_t s, uint64_t c) { return s * 10 + c; });

  const auto res = tqvexport::exportOmeTiff(in, out, {});
  EXPECT_EQ(res.series, 2u);
  EXPECT_EQ(res.planes, 16u);
  EXPECT_EQ(res.levels, 3u);  // 600 x 300, 300 x 150, 150 x 75
  EXPECT_FALSE(res.bigTiff);

  Tiff tif(out);
  ASSERT_NE(tif.t, nullptr);
  const std::string xml = description(tif.t);
  for (unsigned char ch : xml) EXPECT_LT(ch, 0x80) << "the description is plain ASCII";
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(xml.c_str())) << xml;
  const auto images = doc.child("OME").children("Image");
  ASSERT_EQ(std::distance(images.begin(), images.end()), 2);
  for (int m = 0; m < 2; ++m) {
    const pugi::xml_node image = *std::next(images.begin(), m);
    EXPECT_EQ(std::string(image.attribute("Name").value()), "grid (m=" + std::to_string(m) + ")");
    const pugi::xml_node px = image.child("Pixels");
    EXPECT_STREQ(px.attribute("DimensionOrder").value(), "XYCTZ");
    EXPECT_STREQ(px.attribute("Type").value(), "uint8");
    EXPECT_EQ(px.attribute("SizeT").as_int() * px.attribute("SizeZ").as_int() * px.attribute("SizeC").as_int(), 8);
    // The second position's pages start after the 8 pages of the first.
    EXPECT_EQ(px.child("TiffData").attribute("IFD").as_int(), 8 * m);
    for (auto plane : px.children("Plane")) {  // each position's planes are where its point is
      EXPECT_EQ(plane.attribute("PositionX").as_double(), 100 + 200 * m);
      EXPECT_EQ(plane.attribute("PositionY").as_double(), 200 + 200 * m);
      EXPECT_STREQ(plane.attribute("PositionXUnit").value(), "\xC2\xB5m");
    }
    std::vector<std::string> names;
    for (auto ch : px.children("Channel")) names.push_back(ch.attribute("Name").value());
    // Parsing has undone the escapes, so the markup characters are back as they were in the file.
    // The control character has become U+FFFD, written here as its three UTF-8 bytes.
    EXPECT_EQ(names, (std::vector<std::string>{"<b>&\"nuclei\"",
                                               "\xC3\x9C"
                                               "ber\xEF\xBF\xBD"}));
    for (int z = 0; z < 2; ++z)
      for (int t = 0; t < 2; ++t)
        for (int c = 0; c < 2; ++c) {
          // Within a series the channel changes fastest, then time, then Z, unlike the frames in
          // the file. For m 1, z 1, t 0, c 1 the page is 8 + 2 * 2 + 1 = 13, and it must show
          // frame 5, value 51.
          const int page = 8 * m + (z * 2 + t) * 2 + c;
          ASSERT_TRUE(TIFFSetDirectory(tif.t, static_cast<tdir_t>(page)));
          const int seq = z * 4 + t * 2 + m;
          EXPECT_EQ(firstSample(tif.t), seq * 10 + c) << "page " << page;
        }
  }
  ASSERT_TRUE(TIFFSetDirectory(tif.t, 5));
  uint16_t nsub = 0;
  toff_t* offsets = nullptr;
  // The reduced levels hang below each page as sub-directories. The page itself is the full-size
  // level, so three levels leave two offsets.
  ASSERT_TRUE(TIFFGetField(tif.t, TIFFTAG_SUBIFD, &nsub, &offsets));
  ASSERT_EQ(nsub, 2);
  // The array belongs to the current directory, so the offset is copied out before the next call
  // replaces that directory.
  const toff_t second = offsets[1];
  ASSERT_TRUE(TIFFSetSubDirectory(tif.t, second));
  uint32_t w = 0, h = 0;
  TIFFGetField(tif.t, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif.t, TIFFTAG_IMAGELENGTH, &h);
  EXPECT_EQ(w, 150u);
  EXPECT_EQ(h, 75u);
  EXPECT_EQ(firstSample(tif.t), 4 * 10 + 1);  // page 5: z 1, t 0, m 0 (frame 4), channel 1
}

TEST(OmeTiffExport, PixelTypesMapToOmeTypes) {
  struct Case {
    ImageAttributesPixelType type;
    int bits;
    const char* ome;
    double value;
  };
  // Each value is exact in its sample type, so the test can compare for equality. The values also
  // expose a wrong type: 70000 needs more than 16 bits, and -1234 read as unsigned would be 64302.
  const std::vector<Case> cases = {
      {ImageAttributesPixelType::pxtUnsigned, 16, "uint16", 4095},
      {ImageAttributesPixelType::pxtSigned, 16, "int16", -1234},
      {ImageAttributesPixelType::pxtUnsigned, 32, "uint32", 70000},
      {ImageAttributesPixelType::pxtReal, 16, "float", 1.5},  // half floats are widened
      {ImageAttributesPixelType::pxtReal, 64, "double", -0.125},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ome);
    // A new folder for each case lets all of them use the same file names without meeting an
    // earlier output.
    TempDir dir;
    ImageAttributes a = ImageAttributes::create(40, 30, 1, c.bits, 1);
    // Set before writeFile, which chooses the sample type of the frames from these attributes.
    a.ePixelType = c.type;
    writeFile(dir.file("one.tqv"), a, {}, std::nullopt, [&](uint64_t, uint64_t) { return c.value; });
    tqvexport::exportOmeTiff(dir.file("one.tqv"), dir.file("one.ome.tif"), {});
    Tiff tif(dir.file("one.ome.tif"));
    ASSERT_NE(tif.t, nullptr);
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(description(tif.t).c_str()));
    EXPECT_STREQ(doc.child("OME").child("Image").child("Pixels").attribute("Type").value(), c.ome);
    EXPECT_EQ(firstSample(tif.t), c.value);
  }
}

TEST(OmeTiffExport, OutputProblemsLeaveNothingBehind) {
  TempDir dir;
  const std::string in = dir.file("one.tqv");
  writeFile(in, ImageAttributes::create(40, 30, 1, 8, 1), {}, std::nullopt, [](uint64_t, uint64_t) { return 1; });
  fs::create_directory(dir.file("sub"));
  // A folder that does not exist, and an output that is a folder.
  EXPECT_THROW(tqvexport::exportOmeTiff(in, dir.file("missing/x.ome.tif"), {}), tqvexport::ExportOutputError);
  tqvexport::ExportOptions force;
  // Even with force set, an output path that names a folder has to be refused.
  force.force = true;
  EXPECT_THROW(tqvexport::exportOmeTiff(in, dir.file("sub"), force), tqvexport::ExportOutputError);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.file(""))) left.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before the comparison. A
  // partial or temporary output left in the folder would show up as an extra name.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"one.tqv", "sub"}));
}

TEST(OmeTiffText, XmlEscapeKeepsTheDescriptionPlainAsciiAndWellFormed) {
  // Pairs of input and expected text. Characters beyond ASCII become hexadecimal references, so
  // the bytes C2 B5 give &#xB5;. Tab and newline survive as references, while other control
  // characters, which XML 1.0 does not allow, become U+FFFD. Malformed UTF-8 yields one
  // replacement per byte. The string with a NUL needs its length of 9 spelled out, or it would end
  // at the NUL.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"DAPI", "DAPI"},
      {"a<b>&c", "a&lt;b&gt;&amp;c"},
      {"say \"hi\" 'x'", "say &quot;hi&quot; &apos;x&apos;"},
      {"\xC2\xB5m", "&#xB5;m"},
      {"\xF0\x9F\x94\xAC", "&#x1F52C;"},
      {"tab\tline\n", "tab&#x9;line&#xA;"},
      {std::string("nul\0bell\x07", 9), "nul&#xFFFD;bell&#xFFFD;"},
      {"\xFF\xC3", "&#xFFFD;&#xFFFD;"},              // bytes that start no UTF-8 sequence, a cut one
      {"\xE0\x80\x80", "&#xFFFD;&#xFFFD;&#xFFFD;"},  // an over-long form
      {"\xED\xA0\x80", "&#xFFFD;&#xFFFD;&#xFFFD;"},  // a surrogate
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(tqvexport::xmlEscape(in), want) << in;
}

// Red fills the highest byte, then green, blue and an alpha of 255. With red at 128 or more the
// signed value is negative: 0xFF0000FF is 4278190335, and less 2^32 that is -16776961.
TEST(OmeTiffText, ColoursAreSignedRgbaIntegers) {
  EXPECT_EQ(tqvexport::omeColor(255, 0, 0), -16776961);  // 0xFF0000FF
  EXPECT_EQ(tqvexport::omeColor(0, 0, 255), 65535);      // 0x0000FFFF
  EXPECT_EQ(tqvexport::omeColor(255, 255, 255), -1);
  EXPECT_EQ(tqvexport::omeColor(0, 255, 0), 16711935);  // 0x00FF00FF
}

TEST(OmeTiffText, FrameSelections) {
  using S = tqvexport::FrameSelection;
  // Ranges include both ends, and a single number n stands for the range from n to n.
  EXPECT_EQ(tqvexport::parseFrameSelection("t=0-9,z=3"), (S{{"t", {0, 9}}, {"z", {3, 3}}}));
  EXPECT_EQ(tqvexport::parseFrameSelection("m=2"), (S{{"m", {2, 2}}}));
  // Among the refused forms are an upper-case axis, an open or reversed range, an axis given
  // twice, a trailing comma, a wrong separator and a number beyond 32 bits.
  for (const char* bad :
       {"", "t", "=3", "T=1", "t=", "t=1-", "t=-1", "t=a", "t=3-1", "t=1,t=2", "t=1,", "t=1;z=2", "t=99999999999"})
    EXPECT_THROW(tqvexport::parseFrameSelection(bad), tqvexport::ExportOptionError) << bad;
}

// Classic TIFF uses 32-bit offsets and so ends at 4 GiB. The switch has to come somewhat earlier
// because the size is an estimate: 3072 MiB stays classic, while 4096 - 20 = 4076 MiB already
// needs BigTIFF.
TEST(OmeTiffText, BigTiffFromTheEstimatedSize) {
  EXPECT_FALSE(tqvexport::needsBigTiff(uint64_t{380} << 20));
  EXPECT_FALSE(tqvexport::needsBigTiff(uint64_t{3} << 30));
  EXPECT_TRUE(tqvexport::needsBigTiff(uint64_t{4} << 30));
  EXPECT_TRUE(tqvexport::needsBigTiff((uint64_t{4} << 30) - (uint64_t{20} << 20)));  // too close to call
}
