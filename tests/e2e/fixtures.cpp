// Small TQV files for the browser tests, written with the library's own writer:
//
//   tqv_e2e_fixtures NAME OUT.tqv
//
//   rgb     8-bit RGB (one plane of 3 components), 256 x 256, one frame, no experiment,
//           calibrated 0.5 um/px. Quadrants: top-left red, top-right green, bottom-left blue,
//           bottom-right white; a black 32 x 32 square in the centre. (Components are stored
//           blue, green, red, the order the file's RGB planes use.)
//   noexp   one 16-bit channel ("Mono", 12 significant bits), 128 x 96, one frame, no
//           experiment, no text info, no custom description, no recorded data, uncalibrated.
//   markup  two 16-bit channels 128 x 128, a time loop of 3; channel names, text info, custom
//           description and a recorded-data text column hold markup (<script>, <b>); one number
//           column "TEMP" = 36.5, 36.75, 37.125.
//   zstack  two 16-bit channels 256 x 256, time 2 x Z 20 (2 um steps, home index 10),
//           calibrated 0.5 um/px, with text info. Channel 0 ("Sphere") is a ball of radius
//           100 px centred in the stack (its section grows and shrinks with Z); channel 1
//           ("Bar") is a 24 px wide vertical bar whose x position is 20 + 10 * z (+ 40 at the
//           second time point). Every frame has an acquisition time (seq * 1500 ms).
//   manyobjects  one 8-bit channel 4096 x 4096, calibrated 0.25 um/px, with a tiled binary
//           layer "Spots" of 116 281 objects: 3 x 3 squares on a 12-pixel grid, ids from 1 in
//           rows, each square's samples its id modulo 251.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "tools/variant_xml.h"
#include "tqvfile/tqv.h"

namespace {

using tqv::LVNode;
using tqv::LVType;
using tqvtool::f64Array;

// ---- metadata helpers ------------------------------------------------------------------------

tqv::PicturePlaneDesc plane(const std::string& name, const char* color, uint32_t sample) {
  // Describes a plane of a single component. The sample index refers to the entry of
  // sSampleSetting at the same position, so callers must add settings in the order of the planes.
  tqv::PicturePlaneDesc d;
  d.uiCompCount = 1;
  d.uiSampleIndex = sample;
  d.uiModalityMask = tqv::PicturePlaneModalityFlags::modFluorescence | tqv::PicturePlaneModalityFlags::modCamera;
  d.pFluorescentProbe.m_sName = name;
  // Probe and plane get the same colour. The text may be a name such as "Red" or a hex form such
  // as "#00ff00"; both are used below.
  d.pFluorescentProbe.m_uiColor = tqv::calculateColor(color);
  d.uiColor = tqv::calculateColor(color);
  d.sDescription = name;
  return d;
}

tqv::SampleSettings sampleSetting(const std::string& camera, const std::string& oc) {
  tqv::SampleSettings s;
  s.pCameraSetting.CameraUserName = camera;
  s.pDeviceSetting.m_sMicroscopeFullName = "Test microscope";
  s.pDeviceSetting.m_sMicroscopeShortName = "Test";
  s.pObjectiveSetting.wsObjectiveName = "Plan 20x/0.75";
  s.pObjectiveSetting.dObjectiveMag = 20;
  s.pObjectiveSetting.dObjectiveNA = 0.75;
  s.pObjectiveSetting.dRefractIndex = 1.0;
  tqv::SampleSettingsOC c;
  c.uiOCTypeKey = 1;
  c.sOpticalConfigName = oc;
  s.sOpticalConfigs->push_back(c);
  // Must equal the number of entries pushed into sOpticalConfigs, here one.
  s.uiOpticalConfigs = 1;
  return s;
}

/// Fluorescence planes, each with a sample setting of its own.
tqv::PictureMetadata channels(const std::vector<std::pair<std::string, const char*>>& list, double calibration,
                              const std::string& camera) {
  tqv::PictureMetadata pm;
  // A calibration of 0 stands for an uncalibrated file: the factor becomes 1.0 and bCalibrated
  // false. writeNoexp relies on this.
  pm.dCalibration = calibration > 0 ? calibration : 1.0;
  pm.bCalibrated = calibration > 0;
  pm.dAspect = 1.0;
  auto& pp = pm.sPicturePlanes;
  // The three counts agree because a plane here has one component and one sample setting of its
  // own; writeRgb, with three components in a plane, has to set them apart.
  pp.uiCount = pp.uiCompCount = pp.uiSampleCount = static_cast<uint32_t>(list.size());
  for (uint32_t i = 0; i < list.size(); ++i) {
    // Plane i and setting i are pushed in the same pass, which keeps the index given to plane()
    // valid.
    pp.sPlaneNew.push_back(plane(list[i].first, list[i].second, i));
    pp.sSampleSetting.push_back(sampleSetting(camera, list[i].first));
  }
  return pm;
}

// A recorded-data column before it is written: the first fields go into the description, the
// payload holds the values already encoded to match the type.
struct Column {
  std::string id, desc, unit;
  int type;  // 1 text, 3 double
  // The number of rows, not of bytes: 3 in writeMarkup, one for each frame.
  size_t size;
  std::string payload;
};

/// Fixed 512-byte UTF-16LE fields (ASCII text only), zero padded.
std::string utf16Fields(const std::vector<std::string>& texts) {
  // Starting from zeros supplies the padding and the high byte of each UTF-16 unit, which is why
  // ASCII text needs just its low bytes set.
  std::string out(texts.size() * 512, '\0');
  for (size_t i = 0; i < texts.size(); ++i) {
    // A field has room for 256 units; stopping at 255 characters leaves a zero unit at the end,
    // and longer text is cut. The first character of the second text lands at byte 512.
    for (size_t k = 0; k < texts[i].size() && k < 255; ++k) out[i * 512 + 2 * k] = texts[i][k];
  }
  return out;
}

// Writes one chunk that describes the columns and then a chunk of values per column. The id links
// the two: column TEMP has its values under "CustomData|TEMP!".
void writeColumns(tqv::TqvWriter& w, const std::vector<Column>& columns) {
  std::vector<tqvtool::RecordedColumnDesc> described;
  for (const Column& c : columns) described.push_back({c.id, c.desc, c.unit, c.type, c.size});
  w.setChunk(tqv::TQV_CHUNK_NAME_CustomDataVar, tqvtool::recordedDataXml(described));
  for (const Column& c : columns) w.setChunk("CustomData|" + c.id + "!", c.payload);
}

// Wraps the fields shared by the item types in a CQxItem level and puts the type's own fields
// beside that level, not inside it. The content is taken by value so that its entries can be moved
// out.
LVNode descriptionItem(tqv::CustomDescriptionItemType type, int64_t id, const std::string& name, LVNode content) {
  LVNode common;
  common.add("eType", static_cast<int64_t>(type), LVType::INT32)
      .add("iID", id, LVType::INT32)
      .add("sName", name, LVType::STRING)
      .add("sDescription", "", LVType::STRING)
      .add("bEmpty", false, LVType::BOOL)
      .add("bEmptyDefault", false, LVType::BOOL)
      .add("bMandatory", false, LVType::BOOL)
      .add("bEnabled", true, LVType::BOOL);
  LVNode item;
  item.addLevel("CQxItem", std::move(common));
  for (auto& e : content.entries) item.entries.push_back(std::move(e));
  return item;
}

std::string markupDescription() {
  using T = tqv::CustomDescriptionItemType;
  // The items are keyed by their position from 0, while their ids count from 1.
  LVNode data;
  {
    LVNode c;
    // If a page inserted this as HTML and ran the script, the window variable would be set, which
    // a browser test can look for.
    c.add("sText", "<b>bold</b> & <script>window.__tqvInjected = 1</script>", LVType::STRING);
    data.addLevel(int64_t{0}, descriptionItem(T::Text, 1, "Note <i>", std::move(c)));
  }
  {
    LVNode c;
    c.add("iCheck", int64_t{1}, LVType::INT32);
    data.addLevel(int64_t{1}, descriptionItem(T::Check, 2, "Fixed", std::move(c)));
  }
  {
    LVNode c;
    c.add("dValue", 12.5, LVType::DOUBLE)
        .add("sUnit", "mM", LVType::STRING)
        .add("eFormat", int64_t{0}, LVType::INT32)
        .add("uiPlaces", int64_t{2}, LVType::UINT32);
    data.addLevel(int64_t{2}, descriptionItem(T::Number, 3, "Concentration", std::move(c)));
  }
  LVNode desc;
  desc.add("sName", "Markup form", LVType::STRING).addLevel("vData", std::move(data));
  LVNode tree;
  tree.addLevel("CQxCustomDescription", std::move(desc));
  // The whole tree is encoded in one go, so the levels must be complete before this call.
  return tqv::encode_lv(tree);
}

// Levels passed in next are nested inside the time loop, which makes time the slowest index: the
// frames of one time point lie together in the file.
tqv::ExperimentLevel timeLoop(uint32_t count, double periodMs, std::vector<tqv::ExperimentLevel> next = {}) {
  tqv::ExperimentTimeLoop l;
  l.uiCount = count;
  l.dPeriod = periodMs;
  // Counts a full period for each time point, so 3 points at 1000 ms last 3000 ms.
  l.dDuration = periodMs * count;
  // Average, minimum and maximum are equal, which describes a loop without jitter.
  l.dAvgPeriodDiff = l.dMinPeriodDiff = l.dMaxPeriodDiff = periodMs;
  return tqv::ExperimentLevel::create(l, std::move(next));
}

// ---- files -------------------------------------------------------------------------------------

void writeRgb(tqv::TqvWriter& w) {
  const uint32_t n = 256;
  tqv::ImageAttributes a = tqv::ImageAttributes::create(n, n, 3, 8, 1);
  w.setImageAttributes(a);
  tqv::PictureMetadata pm;
  pm.dCalibration = 0.5;
  pm.bCalibrated = true;
  pm.dAspect = 1.0;
  auto& pp = pm.sPicturePlanes;
  // One plane holding three components, so the component count is 3 while planes and samples stay
  // at 1.
  pp.uiCount = 1;
  pp.uiCompCount = 3;
  pp.uiSampleCount = 1;
  tqv::PicturePlaneDesc d;
  d.uiCompCount = 3;
  d.uiSampleIndex = 0;
  d.uiModalityMask = tqv::PicturePlaneModalityFlags::modBrightfield | tqv::PicturePlaneModalityFlags::modCamera;
  d.sDescription = "Brightfield";
  d.uiColor = tqv::calculateColor("White");
  pp.sPlaneNew.push_back(d);
  pp.sSampleSetting.push_back(sampleSetting("Colour camera", "Brightfield"));
  w.setPictureMetadata(pm);

  tqv::FrameView f = tqv::FrameView::zeros(tqv::DType::u8, n, n, 3);
  for (uint32_t y = 0; y < n; ++y) {
    for (uint32_t x = 0; x < n; ++x) {
      uint8_t r = 0, g = 0, b = 0;
      // Splits at 128, so each quadrant is 128 pixels wide and high.
      const bool right = x >= n / 2, bottom = y >= n / 2;
      if (!right && !bottom) r = 255;
      if (right && !bottom) g = 255;
      if (!right && bottom) b = 255;
      if (right && bottom) r = g = b = 255;
      // Has to come after the quadrant colours, since it overwrites them. The range 112 to 143 is
      // 32 pixels, centred on the image.
      if (x >= 112 && x < 144 && y >= 112 && y < 144) r = g = b = 0;
      uint8_t* p = f.mutablePtr(y, x, 0);
      p[0] = b;
      p[1] = g;
      p[2] = r;
    }
  }
  w.setImage(0, f);
  w.chunker().generateAndSetDownsampledImages(0, f);
}

void writeNoexp(tqv::TqvWriter& w) {
  const uint32_t width = 128, height = 96;
  tqv::ImageAttributes a = tqv::ImageAttributes::create(width, height, 1, 16, 1);
  // Samples are stored in 16 bits but use 12, so pixel values should stay at or below 4095.
  a.uiBpcSignificant = 12;
  w.setImageAttributes(a);
  // The calibration of 0.0 makes channels() mark the picture as uncalibrated.
  w.setPictureMetadata(channels({{"Mono", "White"}}, 0.0, "Mono camera"));
  tqv::FrameView f = tqv::FrameView::zeros(tqv::DType::u16, height, width, 1);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      // A horizontal ramp over the full 12-bit range: column 0 gives 0, column 64 gives 2063 after
      // integer division and column 127 gives 4095.
      const uint16_t v = static_cast<uint16_t>((x * 4095u) / (width - 1));
      // mutablePtr yields bytes, so the two bytes of the sample are copied instead of being
      // written through a cast pointer.
      std::memcpy(f.mutablePtr(y, x, 0), &v, 2);
    }
  }
  w.setImage(0, f);
  w.chunker().generateAndSetDownsampledImages(0, f);
}

void writeMarkup(tqv::TqvWriter& w) {
  const uint32_t n = 128, frames = 3;
  tqv::ImageAttributes a = tqv::ImageAttributes::create(n, n, 2, 16, frames);
  a.uiBpcSignificant = 12;
  w.setImageAttributes(a);
  w.setPictureMetadata(
      channels({{"<script>window.__tqvInjected = 1</script>", "Red"}, {"<b>FITC</b>", "Green"}}, 0.25, "<b>Cam</b>"));
  w.setExperiment(timeLoop(frames, 1000.0));
  // One buffer serves the three frames; it needs no clearing because both channels of each pixel
  // are rewritten every time.
  tqv::FrameView f = tqv::FrameView::zeros(tqv::DType::u16, n, n, 2);
  std::vector<double> times;
  for (uint32_t t = 0; t < frames; ++t) {
    for (uint32_t y = 0; y < n; ++y) {
      for (uint32_t x = 0; x < n; ++x) {
        // Channel 0 is a ramp that moves 20 pixels per frame and wraps at the edge: x = 120 at t =
        // 1 gives (140 mod 128) * 32 = 384. Channel 1 is a fixed vertical ramp. The largest value,
        // 127 * 32 = 4064, still fits 12 bits.
        const uint16_t v0 = static_cast<uint16_t>(((x + 20 * t) % n) * 32), v1 = static_cast<uint16_t>(y * 32);
        std::memcpy(f.mutablePtr(y, x, 0), &v0, 2);
        std::memcpy(f.mutablePtr(y, x, 1), &v1, 2);
      }
    }
    w.setImage(t, f);
    w.chunker().generateAndSetDownsampledImages(t, f);
    // Gives 0.25, 1000.25 and 2000.25 ms, so a reader that drops fractions is noticeable.
    times.push_back(t * 1000.0 + 0.25);
  }
  w.setChunk(tqv::TQV_CHUNK_NAME_AcqTimesCache, f64Array(times));
  // The second note holds a comma and double quotes, the characters that need quoting in CSV text;
  // the others hold markup.
  const std::vector<std::string> notes = {"<b>first</b>", "a, \"quoted\" note", "<script>x()</script>"};
  // Both columns need as many values as their row count says. The temperatures are exact in
  // binary, so they can be compared without rounding.
  writeColumns(w, {{"TEMP", "Temperature <sup>", "°C", 3, 3, f64Array({36.5, 36.75, 37.125})},
                   {"NOTE", "Note", "", 1, 3, utf16Fields(notes)}});
  tqv::ImageTextInfo ti;
  ti.sImageID = "markup-1";
  ti.sAuthor = "<b>Author</b>";
  // The script would set the variable to 1 and the image's error handler to 2, so the value tells
  // which way the markup got executed.
  ti.sDescription = "<script>window.__tqvInjected = 1</script><img src=x onerror=\"window.__tqvInjected=2\">";
  ti.sConclusion = "Line one\nLine two";
  w.setChunk(tqv::TQV_CHUNK_NAME_ImageTextInfoLV, ti.to_lv());
  w.setChunk("CustomData|CustomDescriptionV1_0!", markupDescription());
}

void writeZstack(tqv::TqvWriter& w) {
  const uint32_t n = 256, planesZ = 20, framesT = 2;
  const double calibration = 0.5, zStep = 2.0;
  // Two channels and 20 * 2 = 40 frames; the frame count must match the product of the loops set
  // below.
  tqv::ImageAttributes a = tqv::ImageAttributes::create(n, n, 2, 16, planesZ * framesT);
  a.uiBpcSignificant = 12;
  w.setImageAttributes(a);
  w.setPictureMetadata(channels({{"Sphere", "Green"}, {"Bar", "Magenta"}}, calibration, "Stack camera"));
  tqv::ExperimentZStackLoop z;
  z.uiCount = planesZ;
  z.dZStep = zStep;
  z.dZHome = 100.0;
  // Ten steps below home gives 80, and 19 steps up from there gives 118. Plane 10 therefore lies
  // at 100, the home position, with ten planes below it and nine above.
  z.dZLow = 100.0 - zStep * 10;
  z.dZHigh = z.dZLow + zStep * (planesZ - 1);
  z.iType = tqv::ZStackType::zstSymmetricRangeFixedHomeBottomToTop;
  z.bAbsolute = true;
  // The Z loop is nested in the time loop, so the planes of one time point are consecutive; seq
  // below follows the same order.
  w.setExperiment(timeLoop(framesT, 60000.0, {tqv::ExperimentLevel::create(z)}));

  tqv::FrameView f = tqv::FrameView::zeros(tqv::DType::u16, n, n, 2);
  std::vector<double> times;
  // The centre lies between pixels at 127.5 and between planes at 9.5, so planes 9 and 10 show
  // equal sections.
  const double c = (n - 1) / 2.0, cz = (planesZ - 1) / 2.0, radius = 100.0;
  for (uint32_t t = 0; t < framesT; ++t) {
    for (uint32_t zi = 0; zi < planesZ; ++zi) {
      // For example, plane 3 of the second time point is frame 1 * 20 + 3 = 23.
      const uint32_t seq = t * planesZ + zi;
      // The ball in physical units: planes are zStep / calibration = 4 px apart.
      const double dz = (zi - cz) * zStep / calibration;
      // The squared radius of the ball's section in this plane. Plane 0 has dz = -9.5 * 4 = -38,
      // so 10000 - 1444 = 8556, a radius of about 92 pixels; plane 9 has 9996, nearly the full
      // 100.
      const double r2 = radius * radius - dz * dz;
      // The bar's left edge tells plane and time point apart: plane 3 starts at 50 in the first
      // time point and at 90 in the second. At the second time point the last two planes run past
      // column 255 and are cut there.
      const uint32_t bar0 = 20 + 10 * zi + 40 * t;
      for (uint32_t y = 0; y < n; ++y) {
        for (uint32_t x = 0; x < n; ++x) {
          const double d2 = (x - c) * (x - c) + (y - c) * (y - c);
          // Brightness falls from nearly 4000 in the middle to 1000 at the rim, then drops to a
          // background of 100. Testing d2 < r2 first keeps the quotient between 0 and 1.
          const uint16_t v0 = r2 > 0 && d2 < r2 ? static_cast<uint16_t>(1000 + (3000.0 * (1.0 - d2 / r2))) : 100;
          const uint16_t v1 = x >= bar0 && x < bar0 + 24 ? 4000 : 50;
          std::memcpy(f.mutablePtr(y, x, 0), &v0, 2);
          std::memcpy(f.mutablePtr(y, x, 1), &v1, 2);
        }
      }
      w.setImage(seq, f);
      w.chunker().generateAndSetDownsampledImages(seq, f);
      // Pushed in the order of seq, so entry i of the cache is the time of frame i.
      times.push_back(seq * 1500.0);
    }
  }
  w.setChunk(tqv::TQV_CHUNK_NAME_AcqTimesCache, f64Array(times));
  tqv::ImageTextInfo ti;
  ti.sImageID = "zstack-1";
  ti.sDescription = "A ball and a moving bar";
  w.setChunk(tqv::TQV_CHUNK_NAME_ImageTextInfoLV, ti.to_lv());
}

// Five stage positions without a plate, two time points; each position a brightness of its own.
void writePoints(tqv::TqvWriter& w) {
  const uint32_t width = 96, height = 64, points = 5, framesT = 2;
  tqv::ImageAttributes a = tqv::ImageAttributes::create(width, height, 1, 16, points * framesT);
  a.uiBpcSignificant = 12;
  w.setImageAttributes(a);
  w.setPictureMetadata(channels({{"Mono", "White"}}, 0.5, "Mono camera"));
  tqv::ExperimentXYPosLoop xy;
  xy.uiCount = points;
  xy.bUseZ = true;
  std::vector<tqv::ExperimentXYPosLoopPoint> pts;
  // Both arrays need one entry per point. The positions form no regular grid, though some share an
  // x or a y.
  const double xs[points] = {1000, 3000, 2000, 1000, 3500}, ys[points] = {500, 500, 1500, 2500, 2600};
  for (uint32_t p = 0; p < points; ++p) {
    tqv::ExperimentXYPosLoopPoint pt;
    pt.dPosX = xs[p];
    pt.dPosY = ys[p];
    // Z differs slightly by position, from 1500 to 1504, and bUseZ above marks it as used.
    pt.dPosZ = 1500 + p;
    pt.dPosName = "Spot " + std::to_string(p + 1);
    pts.push_back(pt);
  }
  xy.Points = tqv::LVRecordSeq<tqv::ExperimentXYPosLoopPoint>(std::move(pts));
  // Positions are nested in time, so seq % points below is the position and seq / points the time
  // point.
  w.setExperiment(timeLoop(framesT, 1000.0, {tqv::ExperimentLevel::create(xy)}));
  tqv::FrameView f = tqv::FrameView::zeros(tqv::DType::u16, height, width, 1);
  for (uint32_t seq = 0; seq < points * framesT; ++seq) {
    // Gives 400, 1100, 1800, 2500 and 3200 for the five positions, the same at both time points,
    // so a frame's brightness identifies its position.
    const uint16_t v = static_cast<uint16_t>(400 + 700 * (seq % points));
    for (uint32_t y = 0; y < height; ++y)
      for (uint32_t x = 0; x < width; ++x) std::memcpy(f.mutablePtr(y, x, 0), &v, 2);
    w.setImage(seq, f);
  }
}

void writeManyObjects(tqv::TqvWriter& w) {
  constexpr uint32_t side = 4096, step = 12;
  w.setImageAttributes(tqv::ImageAttributes::create(side, side, 1, 8, 1));
  tqv::PictureMetadata pm;
  // Creates the plane entry that the next line replaces; indexing sPlaneNew[0] depends on it.
  pm.makeValid(1);
  pm.sPicturePlanes.sPlaneNew[0] = plane("Spots", "#00ff00", 0);
  pm.bCalibrated = true;
  pm.dCalibration = 0.25;
  w.setPictureMetadata(pm);
  tqv::FrameView f = tqv::FrameView::zeros(tqv::DType::u8, side, side, 1);
  tqv::LabelArray labels(side, side);
  uint32_t id = 0;
  // Starts run from 4 to 4084 in steps of 12, which makes 341 rows and as many columns: 341 * 341
  // = 116281 objects. The bound keeps the whole 3 x 3 square inside the image.
  for (uint32_t cy = 4; cy + 3 < side; cy += step)
    for (uint32_t cx = 4; cx + 3 < side; cx += step) {
      // Raised before use, so the first square gets id 1.
      ++id;
      for (uint32_t y = cy; y < cy + 3; ++y)
        for (uint32_t x = cx; x < cx + 3; ++x) {
          // The label keeps the full id, while the image sample wraps: id 252 is stored as 1, and
          // id 251 as 0, the same as the background. The id can be told from the label layer, not
          // from the image alone.
          labels.row(y)[x] = id;
          *f.mutablePtr(y, x, 0) = static_cast<uint8_t>(id % 251);
        }
    }
  w.setImage(0, f);
  tqv::BinaryRasterMetadataItem item;
  item.binWidth = item.binHeight = side;
  // Tiles of 1024 divide the 4096-pixel side evenly, into 4 x 4 tiles.
  item.binTileWidth = item.binTileHeight = 1024;
  // The same id is passed to setBinaryRasterData below; the two must agree for the metadata to
  // describe the stored labels.
  item.binLayerId = 1;
  item.binName = "Spots";
  item.binUuid = "{spots}";
  item.binComp = "Segmentation";
  item.binColor = 0x00FFFF;
  tqv::BinaryRasterMetadata meta;
  meta.append(item);
  w.setChunk(tqv::TQV_CHUNK_NAME_BinaryMetadata_v2, meta.to_json());
  w.chunker().setBinaryRasterData(1, 0, labels);
}

struct Fixture {
  // Compared with the first command-line argument, case included.
  const char* name;
  void (*write)(tqv::TqvWriter&);
};
// A new fixture needs a row here and its name in the usage text in main, which is a separate
// literal.
constexpr Fixture kFixtures[] = {{"rgb", writeRgb},       {"noexp", writeNoexp},   {"markup", writeMarkup},
                                 {"zstack", writeZstack}, {"points", writePoints}, {"manyobjects", writeManyObjects}};

}  // namespace

int main(int argc, char** argv) {
  // Returns 2 so that callers can print and leave in one statement; 2 means wrong arguments, 1 a
  // failed write and 0 success.
  auto usage = [] {
    std::cerr << "usage: tqv_e2e_fixtures NAME OUT.tqv   (NAME: rgb, noexp, markup, zstack, points, manyobjects)\n";
    return 2;
  };
  if (argc != 3) return usage();
  const std::string name = argv[1];
  for (const Fixture& f : kFixtures) {
    if (name != f.name) continue;
    try {
      // Opened inside the outer try but outside the inner one: if the constructor throws, there is
      // no writer to roll back and the error is just reported.
      tqv::TqvWriter writer(std::string(argv[2]), false);
      try {
        f.write(writer);
        // Inside the inner try so that a failure while finishing the file is rolled back like a
        // failure in the fixture itself.
        writer.finalize();
      } catch (...) {
        // Must run before the rethrow, while the writer still exists; the outer handler then
        // prints the message and returns 1.
        writer.rollback();
        throw;
      }
    } catch (const std::exception& e) {
      std::cerr << "tqv_e2e_fixtures: " << argv[2] << ": " << e.what() << "\n";
      return 1;
    }
    return 0;
  }
  // Reached when no name in the table matched.
  return usage();
}
