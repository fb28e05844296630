// TqvReader and TqvWriter through real files: what the writer stores the reader gives back, the
// opening rules, the derived flags and texts, the well split, and shared use from many threads.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <latch>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "internal/byte_reader.h"
#include "internal/zlib_stream.h"
#include "reader_writer/facade.h"
#include "support/temp_dir.h"
#include "tqvfile/tqv.h"

using namespace tqv;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using tqvtest::TempDir;
namespace fs = std::filesystem;

namespace {

// ---- fixtures made with the writer -----------------------------------------------------------

// Values that say which frame, pixel and component they belong to, within 8 bits.
FrameView makeFrame(const ImageAttributes& a, uint64_t seq) {
  // The frame starts as zeros, and the visitor below fills it when the element type is a plain
  // arithmetic one. For any other type tag the frame stays zero, which still makes it usable as a
  // frame of the right shape.
  FrameView f = FrameView::zeros(a.dtype(), a.uiHeight, a.uiWidth, a.uiComp);
  visitDType(a.dtype(), [&](auto tag) {
    using T = decltype(tag);
    if constexpr (std::is_arithmetic_v<T>) {
      for (uint64_t y = 0; y < a.uiHeight; ++y)
        for (uint64_t x = 0; x < a.uiWidth; ++x)
          for (uint64_t c = 0; c < a.uiComp; ++c) {
            // The weights separate neighbouring frames, rows, columns and components, so a
            // mixed-up index shows as a wrong value. For frame 1, row 2, column 3, component 1 the
            // sum is 37 + 22 + 9 + 101 = 169. The remainder by 251 keeps larger sums inside a
            // byte: frame 7, row 7, column 15 gives 381, stored as 130. The same value therefore
            // survives in 8-bit, 16-bit and float frames.
            const T v = static_cast<T>((seq * 37 + y * 11 + x * 3 + c * 101) % 251);
            std::memcpy(f.mutablePtr(y, x, c), &v, sizeof v);
          }
    }
  });
  return f;
}

// Builds an innermost loop, since it takes no levels to nest. With n planes it multiplies the
// frame count of the loops around it by n, so the attributes of a test file normally carry the
// product of the counts.
ExperimentLevel zLevel(uint32_t n) {
  ExperimentZStackLoop z;
  z.uiCount = n;
  z.dZStep = 0.5;
  return ExperimentLevel::create(z);
}

// Levels passed in next run inside the time loop: timeLevel(2, {zLevel(3)}) means three planes at
// each of two times, six frames, with z changing fastest. Left empty, the time loop is the
// innermost one.
ExperimentLevel timeLevel(uint32_t n, std::vector<ExperimentLevel> next = {}) {
  ExperimentTimeLoop t;
  t.uiCount = n;
  t.dPeriod = 60000;
  return ExperimentLevel::create(t, std::move(next));
}

// Stage positions as a loop level. The plate tests rely on it, because this is the level the
// reader divides into a well and a position within that well.
ExperimentLevel xyLevel(uint32_t n, std::vector<ExperimentLevel> next = {}) {
  ExperimentXYPosLoop m;
  m.uiCount = n;
  return ExperimentLevel::create(m, std::move(next));
}

/// Picture metadata with one single-component plane per name.
PictureMetadata planes(const std::vector<std::string>& names, double calibration = -1.0) {
  PictureMetadata pm;
  pm.dTimeAbsolute = 2460000.5;
  auto& pp = pm.sPicturePlanes;
  // Plane count and component count are set to the same number, so each name stands for one
  // component. Three names therefore describe three separate channels, not an RGB picture, even
  // when the image has three components.
  pp.uiCount = pp.uiCompCount = static_cast<uint32_t>(names.size());
  for (const auto& n : names) {
    PicturePlaneDesc d;
    d.sDescription = n;
    pp.sPlaneNew.push_back(d);
  }
  // The default of -1 skips this block and leaves both calibration fields at their own defaults.
  // The value and the flag are set together, as a calibrated record needs both.
  if (calibration > 0) {
    pm.dCalibration = calibration;
    pm.bCalibrated = true;
  }
  return pm;
}

/// A valid metadata record for any component count (one RGB plane for 3).
PictureMetadata validFor(uint32_t comps) {
  PictureMetadata pm;
  pm.dTimeAbsolute = 2460000.5;
  // The planes are derived from the component count by the library itself, so the record agrees
  // with attributes that have the same count. A different count would make the reader repair the
  // planes when it first reads them.
  pm.makeValid(comps);
  return pm;
}

// Packs the values back to back, little-endian and without a count, in the form of the per-frame
// double chunks. Three values give 24 bytes, and the reader has to find the number of entries from
// the chunk length or the frame count.
std::string f64s(const std::vector<double>& values) {
  std::string out;
  for (double v : values) detail::putLE(out, v);
  return out;
}

// Compresses text for chunks whose content is stored as zlib data, such as the frame information
// of a plate. The reader must inflate it before it can parse the JSON.
std::string zlibText(const std::string& text) { return detail::zlibDeflate(detail::asBytes(text)); }

// Describes one test file for writeTqv. A default-constructed value is already complete: one small
// 8-bit mono frame with valid picture metadata, no experiment and no extra chunks. Tests change
// just the members their case is about.
struct FileSpec {
  // The arguments are width, height, components, significant bits and frame count, so this is a
  // frame 16 pixels wide and 8 high. Frames are addressed the other way round, row before column.
  ImageAttributes attributes = ImageAttributes::create(16, 8, 1, 8, 1);
  std::optional<ExperimentLevel> experiment;
  std::optional<PictureMetadata> metadata;  // absent: a valid record for the components
  // Takes precedence over metadata: when false, no picture metadata is written even if a record is
  // given. Tests of the missing-record error depend on this.
  bool withMetadata = true;
  // Chunk name and raw content, written in this order after the frames. The content must already
  // be encoded as the reader expects it, since writeTqv passes it on unchanged.
  std::vector<std::pair<std::string, std::string>> chunks;
};

/// Writes the records, every frame (makeFrame) and the extra chunks.
void writeTqv(const std::string& path, const FileSpec& spec) {
  // The attributes go in first because setImage needs to know the frame layout and throws without
  // it. An absent experiment can be passed straight through, as the writer ignores an empty
  // optional.
  TqvWriter w(path);
  w.setImageAttributes(spec.attributes);
  if (spec.withMetadata) w.setPictureMetadata(spec.metadata ? *spec.metadata : validFor(spec.attributes.uiComp));
  w.setExperiment(spec.experiment);
  for (uint32_t i = 0; i < spec.attributes.uiSequenceCount; ++i) w.setImage(i, makeFrame(spec.attributes, i));
  for (const auto& [name, data] : spec.chunks) w.setChunk(name, data);
  // Finishing here puts the chunk map on disk before the function returns, so the caller can open
  // a reader at once. Leaving the scope afterwards finds a finished writer and has nothing more to
  // do.
  w.finalize();
}

// Makes one self-closing element. Nothing is escaped, so callers must pass text without quotes,
// ampersands or angle brackets; such a character would break the document built around it.
std::string xmlScalar(const std::string& tag, const std::string& runtype, const std::string& value) {
  return "<" + tag + " runtype=\"" + runtype + "\" value=\"" + value + "\"/>";
}

// One recorded column as its description states it. The size is a claim of the description and
// need not match a stored data chunk, which the column test uses by giving a column four rows and
// no data.
struct TagDesc {
  std::string id, desc, unit;
  int type;
  int size;
};

/// The recorded-data column descriptions as the XML variant document files carry.
std::string recordedDataXml(const std::vector<TagDesc>& tags) {
  // Elements are named Tag0, Tag1 and so on by their place in the list, while the column's real
  // identifier sits in the ID child. The reader has to match data chunks by that child and cannot
  // rely on the element name.
  std::string body;
  for (size_t i = 0; i < tags.size(); ++i) {
    const TagDesc& t = tags[i];
    const std::string name = "Tag" + std::to_string(i);
    body += "<" + name + " runtype=\"CLxListVariant\">" + xmlScalar("ID", "CQxStringW", t.id) +
            xmlScalar("Desc", "CQxStringW", t.desc) + xmlScalar("Unit", "CQxStringW", t.unit) +
            xmlScalar("Type", "qx_int32", std::to_string(t.type)) + xmlScalar("Group", "qx_int32", "0") +
            xmlScalar("Size", "qx_int32", std::to_string(t.size)) + "</" + name + ">";
  }
  return "<?xml version=\"1.0\"?><variant version=\"1.0\"><CustomTagDescription_v1.0 runtype=\"CLxListVariant\">" +
         body + "</CustomTagDescription_v1.0></variant>";
}

// Yields the record behind both appInfo() and the application text of the summary. The reader
// joins the two strings with one space, so "Scope" and "5.1" come back as "Scope 5.1".
std::string appInfoXml(const std::string& name, const std::string& version) {
  return "<variant><AppInfo_V1_0 runtype=\"CLxListVariant\">" + xmlScalar("m_SWNameString", "CQxStringW", name) +
         xmlScalar("m_VersionString", "CQxStringW", version) + "</AppInfo_V1_0></variant>";
}

// Just the layer id and its name vary between calls. The record holds no image width or height,
// which is why turning it into a raster layer needs the size of the frame as extra input.
std::string rleMetadataXml(uint32_t id, const std::string& name) {
  return "<variant runtype=\"CLxListVariant\"><BinaryMetadata_v1 runtype=\"CLxListVariant\">"
         "<BinaryItem runtype=\"CLxListVariant\">" +
         xmlScalar("uiBinLayerID", "qx_uint32", std::to_string(id)) +
         xmlScalar("strUuid", "CQxStringW", "{00000000-0000-0000-0000-000000000001}") +
         xmlScalar("uiState", "qx_uint32", "65536") + xmlScalar("uiColor", "qx_uint32", "255") +
         xmlScalar("strName", "CQxStringW", name) + xmlScalar("strCompName", "CQxStringW", "Mono") +
         xmlScalar("uiCompOrder", "qx_uint32", "1") + xmlScalar("strFileTag", "CQxStringW", "RleTag") +
         xmlScalar("uiColorMode", "qx_uint32", "4") + "</BinaryItem></BinaryMetadata_v1></variant>";
}

// A complete raster layer with 256-pixel tiles. Layers converted from RLE metadata get 1024-pixel
// tiles instead, so a test can tell a stored description from a derived one. The width comes
// before the height here, whereas shape() reports rows first.
BinaryRasterMetadata rasterLayer(int64_t id, const std::string& name, int64_t w, int64_t h) {
  BinaryRasterMetadataItem item;
  item.binWidth = w;
  item.binHeight = h;
  item.binTileWidth = item.binTileHeight = 256;
  item.binLayerId = id;
  item.binName = name;
  item.binUuid = "{00000000-0000-0000-0000-000000000002}";
  item.binComp = "Mono";
  item.binColor = 65280;
  return BinaryRasterMetadata({item});
}

// Keeps the order of the recorded data, so a comparison with the result checks the sorting of the
// columns as well as their presence.
std::vector<std::string> columnIds(const RecordedData& rd) {
  std::vector<std::string> ids;
  for (const auto& c : rd) ids.push_back(c.ID);
  return ids;
}

// Works on raw bytes as well as text: the search uses the strings' lengths and does not stop at a
// zero byte. Looking for a binary record inside a whole file depends on that.
bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// ---- writing and reading back ----------------------------------------------------------------

TEST(TqvReaderWriter, RecordsFramesAndChunksComeBackAsWritten) {
  TempDir dir;
  const std::string path = dir.file("roundtrip.tqv");
  // Two components of 12 bits are held in 16-bit elements, which the u16 check below confirms. The
  // six frames match the 2 times by 3 planes of the experiment on the next line.
  const ImageAttributes a = ImageAttributes::create(40, 24, 2, 12, 6);
  const ExperimentLevel e = timeLevel(2, {zLevel(3)});
  const PictureMetadata pm = planes({"DAPI", "FITC"}, 0.325);
  {
    TqvWriter w(path);
    EXPECT_EQ(w.version(), FileVersion(3, 0));
    w.setImageAttributes(a);
    w.setExperiment(e);
    w.setPictureMetadata(pm);
    // What the writer keeps is what it was given.
    EXPECT_EQ(w.imageAttributes(), a);
    ASSERT_NE(w.experiment(), nullptr);
    EXPECT_EQ(*w.experiment(), e);
    EXPECT_EQ(w.pictureMetadata().channelNames(), pm.channelNames());
    for (uint32_t i = 0; i < 6; ++i) w.setImage(i, makeFrame(a, i));
    // The explicit length of 11 keeps the zero byte in the middle. Without it the string would be
    // built from the C literal and end after "hello", and the test would no longer prove that
    // chunk data is binary.
    w.setChunk("CustomData|Note!", std::string("hello\0world", 11));
  }  // leaving the scope finalizes

  // The writer is gone at this point, so everything read from here on comes from the file and not
  // from records the writer still held.
  TqvReader r(path);
  EXPECT_EQ(r.version(), FileVersion(3, 0));
  EXPECT_EQ(r.filename(), fs::absolute(path).string());
  EXPECT_EQ(r.imageAttributes(), a);
  ASSERT_NE(r.experiment(), nullptr);
  EXPECT_EQ(*r.experiment(), e);
  EXPECT_EQ(r.pictureMetadata().channelNames(), (std::vector<std::string>{"DAPI", "FITC"}));
  EXPECT_DOUBLE_EQ(r.pictureMetadata().dCalibration, 0.325);
  for (uint32_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    const FrameView f = r.image(i);
    EXPECT_EQ(f.dtype(), DType::u16);
    EXPECT_TRUE(f.sameValues(makeFrame(a, i)));
  }
  const Rect rect{5, 4, 100, 8};  // far edge clipped to the image
  // Reading a part of a frame has to equal reading the whole and cropping afterwards. Both sides
  // receive the same rectangle, whose 100 reaches past the 40 columns, so they must also agree on
  // the clipping.
  EXPECT_TRUE(r.image(3, rect).sameValues(makeFrame(a, 3).crop(rect)));
  EXPECT_EQ(r.chunk("CustomData|Note!"), std::string("hello\0world", 11));
  EXPECT_EQ(r.chunk("CustomData|Missing!"), std::nullopt);
  EXPECT_EQ(r.generateLoopIndexes(), e.generateLoopIndexes());
  // Asking for names adds one name per loop, outermost first. The order matches the nesting of the
  // experiment, with time around z.
  EXPECT_THAT(r.generateLoopIndexes(true).dimnames(), ElementsAre("t", "z"));
  EXPECT_FALSE(r.isMono());
  EXPECT_FALSE(r.isRgb());
  EXPECT_FALSE(r.isFloat());
  EXPECT_TRUE(r.is3d());
}

// An acquisition may not know its frame count at the start. The option supplies the frame layout
// for setImage, while the attributes record itself is written last. Without the option, as the end
// of the test shows, the first frame is refused.
TEST(TqvReaderWriter, FramesCanBeWrittenBeforeTheAttributesAreStoredWhenTheyAreGivenAsAnOption) {
  TempDir dir;
  const std::string path = dir.file("late.tqv");
  const ImageAttributes a = ImageAttributes::create(8, 4, 1, 16, 3);
  {
    ChunkerOptions options;
    // The options hold the attributes through a shared pointer to a constant copy, so changing the
    // local variable later would not alter what the writer uses for the layout.
    options.with_image_attributes = std::make_shared<const ImageAttributes>(a);
    TqvWriter w(path, std::nullopt, options);
    for (uint32_t i = 0; i < 3; ++i) w.setImage(i, makeFrame(a, i).asPlane());
    w.setPictureMetadata(validFor(1));
    w.setImageAttributes(a);  // stored once the frame count is known
  }
  TqvReader r(path);
  EXPECT_EQ(r.imageAttributes(), a);
  EXPECT_TRUE(r.image(2).sameValues(makeFrame(a, 2)));
  // Without attributes at all a frame cannot be written.
  TqvWriter w(dir.file("none.tqv"));
  EXPECT_THROW(w.setImage(0, makeFrame(a, 0)), TqvError);
  // Discards the file that has no attributes, so leaving the scope does not finalize an empty
  // container.
  w.rollback();
}

// ---- opening -----------------------------------------------------------------------------------

TEST(TqvWriterOpening, PathRulesFollowTheAppendChoice) {
  // The append choice has three states. Absent creates a new file and refuses an existing one,
  // false starts from nothing whether or not the file exists, and true is refused for a path in
  // either situation. Adding to an existing file goes through a handle instead.
  struct Case {
    const char* name;
    bool exists;
    std::optional<bool> append;
    bool refused;
  };
  const Case cases[] = {
      {"new path, append absent", false, std::nullopt, false},
      {"existing file, append absent", true, std::nullopt, true},
      {"existing file, append true", true, true, true},
      {"new path, append true", false, true, true},
      {"existing file, append false truncates", true, false, false},
      {"new path, append false", false, false, false},
  };
  // The two records differ in width and height, so the attributes read back at the end show which
  // of the two writes the file holds.
  const ImageAttributes old = ImageAttributes::create(16, 8, 1, 8, 1);
  const ImageAttributes fresh = ImageAttributes::create(32, 4, 1, 8, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("f.tqv");
    if (c.exists) writeTqv(path, FileSpec{old});
    if (c.refused) {
      // All three refused cases raise the same exception type with the same text, including the
      // one that asks to append to a path where no file exists. The check after the block then
      // tells the two situations apart by the state of the disk.
      try {
        TqvWriter w(path, c.append);
        ADD_FAILURE() << "opened";
      } catch (const FileExistsError& e) {
        EXPECT_STREQ(e.what(), "This file already exists, can not open for writing.");
      }
      // A refused open leaves the file as it was.
      if (c.exists)
        EXPECT_EQ(TqvReader(path).imageAttributes(), old);
      else
        EXPECT_FALSE(fs::exists(path));
      continue;
    }
    {
      TqvWriter w(path, c.append);
      w.setImageAttributes(fresh);
      w.setPictureMetadata(validFor(1));
    }
    TqvReader r(path);
    EXPECT_EQ(r.imageAttributes(), fresh);
    // No frame is written in this branch, so the map holds exactly the attributes and the picture
    // metadata. A third entry would mean that something of the truncated file had survived.
    EXPECT_EQ(r.chunker().chunkmap().size(), 2u);  // nothing of an earlier file is left
  }
}

// The mode is checked when the object is built, before any content is read or written. Readers
// demand "rb" and writers "rb+" or "wb", and each message is compared letter for letter.
TEST(TqvOpening, HandlesMustHaveTheModeOfTheirUse) {
  TempDir dir;
  const std::string path = dir.file("h.tqv");
  writeTqv(path, FileSpec{});
  const std::string reader = "File handle passed to OrvTqvReader must have \"rb\" mode";
  const std::string writer = "File handle passed to OrvTqvWrtier must have \"rb+\" or \"wb\" mode";
  struct Case {
    const char* mode;
    bool forReader;
    std::string message;
  };
  // The mode counts as it is spelled. "r+b" and "rb+" mean the same to the C library, yet a writer
  // refuses the first here, while the next test shows it accepting the second.
  const Case cases[] = {
      {"rb+", true, reader},
      {"r+b", true, reader},
      {"rb", false, writer},
      {"r+b", false, writer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.forReader ? " reader" : " writer"));
    // A fresh handle is opened for each case, since its mode is fixed at opening. None of these
    // modes truncates, which is what lets the last check find the file's attributes intact.
    auto handle = FileHandle::open(path, c.mode);
    try {
      if (c.forReader)
        TqvReader r(handle);
      else
        TqvWriter w(handle);
      ADD_FAILURE() << "opened";
    } catch (const InvalidArgumentError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
  // The file was not touched by the refused handles.
  EXPECT_EQ(TqvReader(path).imageAttributes(), FileSpec{}.attributes);
}

// Follows one file through the three accepted modes: "wb" creates it, "rb+" adds a chunk to it,
// and "rb" reads it. The scopes matter, because each writer must finish its chunk map before the
// next handle is opened on the same path.
TEST(TqvOpening, HandlesOfTheRightModeReadWriteAndAppend) {
  TempDir dir;
  const std::string path = dir.file("h.tqv");
  const FileSpec spec;
  {
    TqvWriter w(FileHandle::open(path, "wb"));
    w.setImageAttributes(spec.attributes);
    w.setPictureMetadata(validFor(1));
    w.setImage(0, makeFrame(spec.attributes, 0));
  }
  {
    TqvWriter w(FileHandle::open(path, "rb+"));  // appends to the existing file
    // Nothing else is set in this session. The attributes and the frame found by the reader below
    // must therefore have been carried over from the existing chunk map into the new one.
    w.setChunk("CustomData|Added!", "more");
  }
  TqvReader r(FileHandle::open(path, "rb"));
  EXPECT_EQ(r.filename(), std::nullopt);  // a handle adds no file name
  EXPECT_EQ(r.imageAttributes(), spec.attributes);
  EXPECT_TRUE(r.image(0).sameValues(makeFrame(spec.attributes, 0)));
  EXPECT_EQ(r.chunk("CustomData|Added!"), "more");
  // The summary names the file, so a reader without a file name cannot make it.
  EXPECT_THROW(r.generalImageInfo(), RuntimeError);
}

// An unusable source is not reported by the constructor. It produces an object that fails on use,
// so callers see the error at the first operation, as a RuntimeError, and must not take a
// successful construction as proof of an open file.
TEST(TqvOpening, OtherKindsOfFileObjectGiveObjectsWhoseEveryOperationFails) {
  // The four forms are a default object, a null pointer, a plain integer and an empty shared
  // pointer to a handle. All are treated alike, and the integer is not taken as a file descriptor
  // to read from.
  const FileLikeObject kinds[] = {FileLikeObject{}, FileLikeObject(nullptr), FileLikeObject(3),
                                  FileLikeObject(std::shared_ptr<FileHandle>())};
  for (const auto& kind : kinds) {
    TqvReader r(kind);
    // The list is rebuilt for each kind because its lambdas refer to the reader of this iteration.
    // Keeping it outside the loop would leave references to a destroyed object.
    const std::vector<std::pair<const char*, std::function<void()>>> ops = {
        {"imageAttributes", [&] { r.imageAttributes(); }},
        {"experiment", [&] { r.experiment(); }},
        {"is3d", [&] { r.is3d(); }},
        {"image", [&] { r.image(0); }},
        {"generalImageInfo", [&] { r.generalImageInfo(); }},
        {"recordedData", [&] { r.recordedData(); }},
        {"generateLoopIndexes", [&] { r.generateLoopIndexes(); }},
        {"chunk", [&] { r.chunk("ImageAttributesLV!"); }},
    };
    for (const auto& [name, op] : ops) {
      SCOPED_TRACE(name);
      EXPECT_THROW(op(), RuntimeError);
    }
    r.finalize();  // nothing to close
    TqvWriter w(kind);
    EXPECT_THROW(w.setChunk("CustomData|X!", "x"), RuntimeError);
  }
}

// The container check runs in the constructor, so wrong content never yields a reader. It raises
// one RuntimeError text for text, empty and zero-filled files, while a path that cannot be opened
// is an OSError from the system.
TEST(TqvOpening, AFileThatIsNoTqvFileFailsAtConstruction) {
  TempDir dir;
  const std::pair<const char*, std::string> cases[] = {
      {"text", "just some text, not a container"},
      {"empty", ""},
      {"zeros", std::string(4096, '\0')},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    const std::string path = dir.file(std::string(name) + ".tqv");
    // The content is passed as a string with its length, so the case of 4096 zero bytes really
    // reaches the disk as 4096 bytes.
    tqvtest::writeFile(path, bytes);
    try {
      TqvReader r(path);
      ADD_FAILURE() << "opened";
    } catch (const RuntimeError& e) {
      EXPECT_STREQ(e.what(), "Not a valid TQV file format");
    }
  }
  EXPECT_THROW(TqvReader(dir.file("missing.tqv")), OSError);
}

// The message must be the path, a colon, and the system's own text for the error. The expected
// reasons are the English Linux ones, so they depend on the platform and on the process using
// untranslated messages.
TEST(TqvReaderOpen, SystemErrorsNameTheFileAndTheSystemsReason) {
  TempDir dir;
  const std::string existing = dir.file("f.tqv");
  writeTqv(existing, FileSpec{ImageAttributes::create(16, 8, 1, 8, 1)});
  const std::string folder = dir.file("folder");
  fs::create_directory(folder);
  struct Case {
    const char* name;
    std::function<void()> open;
    std::string message;
  };
  const std::string missing = dir.file("missing.tqv");
  // Three different failures of the open call: nothing at the path, something that is not a
  // regular file, and a file that exists although the mode "xb" asks for a new one.
  const Case cases[] = {
      {"missing file", [&] { TqvReader r(missing); }, missing + ": No such file or directory"},
      {"a folder", [&] { TqvReader r(folder); }, folder + ": Is a directory"},
      {"exclusive creation of an existing file", [&] { FileHandle::open(existing, "xb"); }, existing + ": File exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.open();
      ADD_FAILURE() << "opened";
    } catch (const OSError& e) {
      // Both handlers compare the same message. Exclusive creation may surface as its own
      // exception type, and this test is concerned with the text rather than with which of the two
      // arrives.
      EXPECT_EQ(std::string(e.what()), c.message);
    } catch (const FileExistsError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// ---- scoped use and rewriting --------------------------------------------------------------------

TEST(TqvWriterScope, AWriterFinishesTheFileWhenItsBlockEndsByAnError) {
  TempDir dir;
  const std::string path = dir.file("scoped.tqv");
  // Two frames are declared and one is written before the error, so the file ends up with a gap
  // that the reader must cope with.
  const ImageAttributes a = ImageAttributes::create(16, 8, 1, 8, 2);
  try {
    TqvWriter w(path);
    w.setImageAttributes(a);
    w.setPictureMetadata(validFor(1));
    w.setImage(0, makeFrame(a, 0));
    // Unwinding destroys the writer before the handler runs, and its destructor finalizes the
    // file. Without that step the frame data would be on disk but no chunk map would lead to it.
    throw std::runtime_error("acquisition aborted");
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "acquisition aborted");  // the error is not swallowed
  }
  TqvReader r(path);  // the chunk map was written
  EXPECT_EQ(r.imageAttributes(), a);
  EXPECT_TRUE(r.image(0).sameValues(makeFrame(a, 0)));
  EXPECT_TRUE(r.image(1).sameValues(FrameView::zeros(DType::u8, 8, 16, 1)));  // never written: zeros
}

// Setting a record again adds a new chunk and moves the map entry to it, without reclaiming the
// first. Setting an empty optional does neither, so code can forward optional records without
// testing them first.
TEST(TqvWriterScope, RecordsSetTwiceKeepBothChunksAndReadAsTheLastWhileAbsentValuesChangeNothing) {
  TempDir dir;
  const std::string path = dir.file("twice.tqv");
  const ImageAttributes first = ImageAttributes::create(16, 8, 1, 8, 1);
  const ImageAttributes second = ImageAttributes::create(24, 12, 1, 8, 1);
  size_t chunks = 0;
  {
    TqvWriter w(path);
    w.setImageAttributes(first);
    w.setImageAttributes(second);
    w.setPictureMetadata(validFor(1));
    // Taken after the real records and before the empty ones. The same number must hold after the
    // three empty calls and again in the reader, which shows that the duplicate attributes did not
    // add a second entry.
    chunks = w.chunker().chunkmap().size();
    w.setImageAttributes(std::nullopt);
    w.setExperiment(std::nullopt);
    w.setPictureMetadata(std::nullopt);
    EXPECT_EQ(w.chunker().chunkmap().size(), chunks);
    EXPECT_EQ(w.imageAttributes(), second);
    EXPECT_EQ(w.experiment(), nullptr);
  }
  const std::string bytes = tqvtest::readFile(path);
  // Looks for the encoded records directly in the file bytes, because the reader can show just the
  // newer one. Finding the first record proves that it was left in place and not overwritten.
  EXPECT_TRUE(contains(bytes, first.to_lv()));
  EXPECT_TRUE(contains(bytes, second.to_lv()));
  TqvReader r(path);
  EXPECT_EQ(r.imageAttributes(), second);
  EXPECT_EQ(r.experiment(), nullptr);
  EXPECT_EQ(r.chunker().chunkmap().size(), chunks);
}

// A writer ends in one of two ways, rollback or finalize, and both leave an object that answers
// further writes with ValueError. After a rollback the destructor must not bring the removed file
// back.
TEST(TqvWriterScope, RollbackRemovesANewFileAndAFinishedWriterRefusesWork) {
  TempDir dir;
  const std::string path = dir.file("rolled.tqv");
  {
    TqvWriter w(path);
    w.setImageAttributes(ImageAttributes::create(16, 8, 1, 8, 1));
    w.rollback();
    EXPECT_FALSE(fs::exists(path));
    EXPECT_THROW(w.setChunk("CustomData|X!", "x"), ValueError);
  }
  EXPECT_FALSE(fs::exists(path));  // leaving the scope after a rollback writes nothing
  // Opening the same path again without an append choice succeeds because the rollback removed the
  // file. Had it stayed, this line would be refused as an existing file.
  TqvWriter w(path);
  w.setImageAttributes(ImageAttributes::create(16, 8, 1, 8, 1));
  w.finalize();
  w.finalize();  // once is enough
  EXPECT_THROW(w.setImageAttributes(ImageAttributes::create(8, 8, 1, 8, 1)), ValueError);
}

// Finalizing a reader ends its use but not the life of frames already handed out. Code may
// therefore close a file early and go on processing views it took before.
TEST(TqvReaderScope, AFinalizedReaderRefusesWorkWhileFramesTakenBeforeStayReadable) {
  TempDir dir;
  const std::string path = dir.file("final.tqv");
  const FileSpec spec;
  writeTqv(path, spec);
  // Declared outside the block so that it outlives the reader. The comparison at the end runs
  // after both finalize and the destructor, and so proves that the view keeps its pixel data alive
  // by itself.
  FrameView kept;
  {
    TqvReader r(path);
    kept = r.image(0);
    r.finalize();
    r.finalize();
    EXPECT_THROW(r.imageAttributes(), ValueError);
    EXPECT_THROW(r.image(0), ValueError);
  }
  EXPECT_TRUE(kept.sameValues(makeFrame(spec.attributes, 0)));
}

// ---- derived flags and ranges --------------------------------------------------------------------

TEST(TqvReaderFlags, Is3dNeedsAZStackOfMoreThanOnePlane) {
  struct Case {
    const char* name;
    std::optional<ExperimentLevel> experiment;
    uint32_t frames;
    bool is3d;
  };
  // Frame counts are the products of the loop counts, for example 2 times by 4 planes for 8
  // frames. A z loop of a single plane counts as flat, also when it is nested in a time loop, so
  // the mere presence of a z level is not enough.
  const Case cases[] = {
      {"no experiment", std::nullopt, 1, false},
      {"one plane", zLevel(1), 1, false},
      {"five planes", zLevel(5), 5, true},
      {"time only", timeLevel(3), 3, false},
      {"time over one plane", timeLevel(2, {zLevel(1)}), 2, false},
      {"time over four planes", timeLevel(2, {zLevel(4)}), 8, true},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(std::string(c.name) + ".tqv");
    FileSpec spec;
    spec.attributes = ImageAttributes::create(8, 8, 1, 8, c.frames);
    spec.experiment = c.experiment;
    writeTqv(path, spec);
    TqvReader r(path);
    EXPECT_EQ(r.is3d(), c.is3d);
    // The second call has to give the same answer from the stored result, which catches a flag
    // that is computed correctly once and kept wrongly.
    EXPECT_EQ(r.is3d(), c.is3d);  // kept
  }
}

// RGB needs three components within one picture plane. Three planes of one component each have the
// same pixel layout but are neither RGB nor mono. The 8-bit flag further requires 8 bits, and 32
// bits per component mark float data.
TEST(TqvReaderFlags, ColourFlagsFollowComponentsPlanesAndBits) {
  struct Case {
    const char* name;
    uint32_t comps;
    int32_t bits;
    std::optional<PictureMetadata> metadata;
    bool mono, rgb, rgb8, isFloat;
  };
  const Case cases[] = {
      {"8-bit RGB", 3, 8, validFor(3), false, true, true, false},
      {"16-bit RGB", 3, 16, validFor(3), false, true, false, false},
      {"three planes of 8 bits", 3, 8, planes({"A", "B", "C"}), false, false, false, false},
      {"8-bit mono", 1, 8, validFor(1), true, false, false, false},
      {"float mono", 1, 32, validFor(1), true, false, false, true},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(std::string(c.name) + ".tqv");
    FileSpec spec;
    spec.attributes = ImageAttributes::create(8, 4, c.comps, c.bits, 1);
    // The metadata is what separates the first case from the third, whose attributes are
    // identical. Leaving it out would give both files one RGB plane.
    spec.metadata = c.metadata;
    writeTqv(path, spec);
    TqvReader r(path);
    EXPECT_EQ(r.isMono(), c.mono);
    EXPECT_EQ(r.isRgb(), c.rgb);
    EXPECT_EQ(r.is8bitRgb(), c.rgb8);
    EXPECT_EQ(r.isFloat(), c.isFloat);
  }
}

TEST(TqvReaderFlags, DataRangeIsTheBitRangeOrForFloatDataTheStoredComponentRanges) {
  TempDir dir;
  struct Case {
    int32_t bits;
    std::pair<double, double> range;
  };
  // For integer data the range follows from the significant bits alone, from 0 to 2^bits - 1: 12
  // bits give 4095 and 10 bits give 1023, though both are stored in wider elements. The pixel
  // values of the file play no part.
  for (const Case& c : {Case{12, {0, 4095}}, Case{8, {0, 255}}, Case{16, {0, 65535}}, Case{10, {0, 1023}}}) {
    SCOPED_TRACE(c.bits);
    const std::string path = dir.file("bits" + std::to_string(c.bits) + ".tqv");
    FileSpec spec;
    spec.attributes = ImageAttributes::create(8, 4, 1, c.bits, 1);
    writeTqv(path, spec);
    EXPECT_EQ(TqvReader(path).imageDataRange(), c.range);
  }

  // Two float components over two frames: per frame (minimum, maximum) as 32-bit floats.
  const std::string path = dir.file("float.tqv");
  // Packs one component's chunk: four bytes for the minimum and four for the maximum, frame after
  // frame, so two frames take 16 bytes.
  auto ranges = [](std::vector<std::pair<float, float>> perFrame) {
    std::string out;
    for (auto [lo, hi] : perFrame) {
      detail::putLE(out, lo);
      detail::putLE(out, hi);
    }
    return out;
  };
  FileSpec spec;
  spec.attributes = ImageAttributes::create(8, 4, 2, 32, 2);
  // One chunk per component, with the component index put into the name. The overall range takes
  // the smallest minimum and the largest maximum of all four pairs: -3.0 comes from component 1 in
  // frame 0 and 7.25 from component 0 in frame 1, so reading a single chunk or a single frame
  // would fail.
  spec.chunks = {
      {formatChunkName(TQV_CHUNK_FORMAT_FloatCompRangeCache_1p, {0}), ranges({{-1.5f, 2.0f}, {0.5f, 7.25f}})},
      {formatChunkName(TQV_CHUNK_FORMAT_FloatCompRangeCache_1p, {1}), ranges({{-3.0f, 1.0f}, {0.0f, 4.5f}})}};
  writeTqv(path, spec);
  TqvReader r(path);
  EXPECT_TRUE(r.isFloat());
  EXPECT_EQ(r.imageDataRange(), std::make_pair(-3.0, 7.25));
}

// ---- recorded data ---------------------------------------------------------------------------

TEST(TqvReaderRecordedData, AcquisitionTimesAreFormattedAsHoursMinutesSecondsAndMilliseconds) {
  TempDir dir;
  const std::string path = dir.file("times.tqv");
  // Times are in milliseconds. 3723456.7 is 1 h, 2 min, 3 s and 456.7 ms, printed as 1:02:03.456
  // because the fraction is cut off and not rounded. 90000000 is 25 hours, which shows that hours
  // go on counting beyond a day.
  const std::vector<double> times = {0, 60000, 3599999, 3723456.7, 90000000};
  FileSpec spec;
  spec.attributes = ImageAttributes::create(8, 4, 1, 8, 5);
  spec.chunks = {{std::string(TQV_CHUNK_NAME_AcqTimesCache), f64s(times)}};
  writeTqv(path, spec);
  TqvReader r(path);
  // Held by value, which the references to its items further down depend on. Each call builds a
  // new table, so a reference into an unnamed result would dangle.
  const RecordedData rd = r.recordedData();
  EXPECT_THAT(columnIds(rd), ElementsAre("INDEX", "ACQTIME"));
  const RecordedDataItem& t = rd[1];
  EXPECT_EQ(t.Desc, "Time");
  EXPECT_EQ(t.Unit, "h:m:s.ms");
  EXPECT_EQ(t.Type, RecordedDataType::eString);
  EXPECT_EQ(t.Size, 5);
  EXPECT_EQ(t.data(), (LVList{"0:00:00.000", "0:01:00.000", "0:59:59.999", "1:02:03.456", "25:00:00.000"}));
  const RecordedDataItem& index = rd[0];
  EXPECT_EQ(index.Desc, "Index");
  EXPECT_EQ(index.Unit, "");
  EXPECT_EQ(index.Type, RecordedDataType::eInt);
  // The index column counts from 1, while frames are addressed from 0. Row 1 of the table thus
  // belongs to image(0).
  EXPECT_EQ(index.data(), (LVList{1, 2, 3, 4, 5}));
  // Rebuilt on every call, equal each time.
  EXPECT_EQ(r.recordedData()[1].data(), t.data());
}

// Not every double can be shown as a time. Infinities, NaN and values too large to split into
// hours give an empty text and no exception, so one bad entry does not cost the whole column.
TEST(TqvReaderRecordedData, TimesWithoutATextFormAreLeftEmpty) {
  struct Case {
    double t;
    const char* text;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // 1e15 ms are 10^12 seconds, or 277777777 hours with 2800 seconds left, which is 46:40. For
  // -1500 the minutes and seconds wrap back from the full hour, 3600 - 1.5 = 3598.5 s or
  // 59:58.500, and the hour is shown as 0.
  const Case cases[] = {
      {1.0, "0:00:00.001"},
      {86399999.0, "23:59:59.999"},
      {1e15, "277777777:46:40.000"},
      {inf, ""},
      {-inf, ""},
      {std::nan(""), ""},
      {1e300, ""},
      {-1500.0, "0:59:58.500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t);
    EXPECT_EQ(_format_acq_time(c.t), c.text);
  }
  // A one-frame file keeps whatever single time it stores: an infinite one gives an empty text.
  TempDir dir;
  const std::string path = dir.file("inf.tqv");
  FileSpec spec;
  // The default one-frame specification is enough here. The stored entry takes the same route as
  // ordinary times, through the chunk and the table, and not just through the formatting function.
  spec.chunks = {{std::string(TQV_CHUNK_NAME_AcqTimesCache), f64s({inf})}};
  writeTqv(path, spec);
  EXPECT_EQ(TqvReader(path).recordedData()[1].data(), (LVList{""}));
}

// The table is assembled from two sources: the descriptions decide which columns exist, and the
// data chunks fill them. INDEX and ACQTIME come first, then the recorded columns sorted, so the
// described order TEMP, NOTE, Z comes out as Z, TEMP, NOTE.
TEST(TqvReaderRecordedData, RecordedColumnsJoinTheTimesBehindTheIndexInTheirSortOrder) {
  TempDir dir;
  const std::string path = dir.file("columns.tqv");
  FileSpec spec;
  spec.attributes = ImageAttributes::create(8, 4, 1, 8, 3);
  spec.chunks = {
      {std::string(TQV_CHUNK_NAME_CustomDataVar),
       recordedDataXml({{"TEMP", "Temperature", "°C", 3, 3}, {"NOTE", "Note", "", 1, 4}, {"Z", "Z", "µm", 3, 3}})},
      {"CustomData|TEMP!", f64s({37.0, 37.1, 37.2})},
      {"CustomData|Z!", f64s({1500.0, 1500.5, 1501.0})},
      // "NOTE" has no data chunk: the column comes from its description alone.
  };
  writeTqv(path, spec);
  const RecordedData rd = TqvReader(path).recordedData();
  EXPECT_THAT(columnIds(rd), ElementsAre("INDEX", "ACQTIME", "Z", "TEMP", "NOTE"));
  // NOTE claims four rows, more than the three frames of the file. The index is stretched to that
  // length, but the other columns keep their three values, so code that walks the rows must check
  // each column's own length.
  EXPECT_EQ(rd.rowCount(), 4);  // the largest Size
  EXPECT_EQ(rd[0].data(), (LVList{1, 2, 3, 4}));
  EXPECT_EQ(rd[0].Size, 4);
  // When no times are stored the column is still present, with made-up times 10 ms apart: frame 2
  // is given 20 ms. These texts are no evidence of when a frame was really taken.
  EXPECT_EQ(rd[1].data(), (LVList{"0:00:00.000", "0:00:00.010", "0:00:00.020"}));  // no stored times
  EXPECT_EQ(rd[2].Unit, "µm");
  EXPECT_EQ(rd[2].data(), (LVList{1500.0, 1500.5, 1501.0}));
  EXPECT_EQ(rd[3].data(), (LVList{37.0, 37.1, 37.2}));
  EXPECT_EQ(rd[4].Size, 4);
  EXPECT_TRUE(rd[4].data().empty());
}

// ---- general image information -----------------------------------------------------------------

TEST(TqvReaderSummary, GeneralImageInformationHasTwelveKeysInOrder) {
  TempDir dir;
  const std::string path = dir.file("summary.tqv");
  FileSpec spec;
  spec.attributes = ImageAttributes::create(64, 32, 2, 12, 6);
  spec.experiment = timeLevel(2, {zLevel(3)});
  spec.metadata = planes({"A", "B"}, 0.325);
  spec.chunks = {{"CustomDataVar|AppInfo_V1_0!", appInfoXml("Acquirer", "2.5")}};
  writeTqv(path, spec);
  TqvReader r(path);
  const auto& info = r.generalImageInfo();
  std::vector<std::string> keys;
  // Walks the object in its own order. A plain nlohmann::json would sort the keys by name, so this
  // check holds just while the summary uses the order-keeping type.
  for (const auto& [k, v] : info.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("filename", "path", "bit_depth", "loops", "dimension", "file_size", "frame_res",
                                "volume_size", "sizes", "calibration", "mtime", "app_created"));
  // Taken from the disk because the length of the file depends on how the writer lays it out. The
  // number is used twice, raw for file_size and formatted for the sizes text.
  const auto size = fs::file_size(path);
  EXPECT_EQ(info["filename"], "summary.tqv");
  EXPECT_EQ(info["path"], fs::absolute(path).parent_path().string());
  EXPECT_EQ(info["bit_depth"], "12bit uint");
  EXPECT_EQ(info["loops"], "T(2), Z(3)");
  EXPECT_EQ(info["dimension"], "64 x 32 (2 comps 12bit uint) x 6 frames: T(2), Z(3)");
  EXPECT_EQ(info["file_size"], size);
  EXPECT_EQ(info["frame_res"], "64 x 32");
  // Rows of 256 bytes: 8 kB a frame, 24 kB for the three planes.
  EXPECT_EQ(info["volume_size"], "24kB");
  EXPECT_EQ(info["sizes"], _size_fmt(size) + " on disk, 8kB frame, 24kB volume");
  EXPECT_EQ(info["calibration"], "0.325 µm/px");
  // Only the shape of the text is compared. The moment itself depends on when the test runs and on
  // the local time zone.
  EXPECT_THAT(info["mtime"].get<std::string>(), MatchesRegex("[0-9]{2}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"));
  EXPECT_EQ(info["app_created"], "Acquirer 2.5");
  // The same address on a second call shows that the reader owns the object, so the reference
  // stays usable while the reader lives and the work is not repeated.
  EXPECT_EQ(&r.generalImageInfo(), &info);  // computed once
}

TEST(TqvReaderSummary, AFileWithoutExperimentHasNoLoops) {
  struct Case {
    uint32_t frames;
    const char* dimension;
  };
  TempDir dir;
  // With one frame the dimension text leaves out the frame count altogether; with four it ends in
  // "x 4 frames". A frame is 16 x 8 x 1 byte, hence the 128 B in the sizes text.
  for (const Case& c : {Case{1, "16 x 8 (1 comp 8bit uint)"}, Case{4, "16 x 8 (1 comp 8bit uint) x 4 frames"}}) {
    SCOPED_TRACE(c.frames);
    const std::string path = dir.file("plain" + std::to_string(c.frames) + ".tqv");
    FileSpec spec;
    spec.attributes = ImageAttributes::create(16, 8, 1, 8, c.frames);
    writeTqv(path, spec);
    TqvReader r(path);
    EXPECT_EQ(r.experiment(), nullptr);
    EXPECT_FALSE(r.is3d());
    // No experiment means an empty table even for the file of four frames. Callers cannot use the
    // number of loop indexes as the number of frames.
    EXPECT_TRUE(r.generateLoopIndexes().empty());
    EXPECT_TRUE(r.generateLoopIndexes(true).empty());
    const auto& info = r.generalImageInfo();
    EXPECT_EQ(info["loops"], "");
    EXPECT_EQ(info["dimension"], c.dimension);
    // Without a z stack the volume is reported as 0 B, and the sizes text below drops the volume
    // part instead of printing a zero.
    EXPECT_EQ(info["volume_size"], "0 B");
    EXPECT_EQ(info["sizes"], _size_fmt(fs::file_size(path)) + " on disk, 128 B frame");
    EXPECT_EQ(info["calibration"], "Uncalibrated");
    EXPECT_EQ(info["app_created"], " ");  // an empty application record
  }
}

// Units step by 1024 and stop at TB. An exact half goes to the even neighbour: 1536 is 1.5 and
// becomes 2kB, 2560 is 2.5 and also becomes 2kB, 3584 is 3.5 and becomes 4kB.
TEST(TqvReaderSummary, SizeTextsUseWholeUnitsWithTiesToEven) {
  // The unit is chosen before rounding, so one byte less than a megabyte shows as 1024kB and not
  // 1MB. The largest 64-bit number, close to 2^64, divided by 2^40 gives 2^24 = 16777216TB, so the
  // formatting has to stay exact without overflowing.
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1kB"},
      {1536, "2kB"},
      {2560, "2kB"},
      {3584, "4kB"},
      {1024 * 1024 - 1, "1024kB"},
      {5000000, "5MB"},
      {uint64_t{3} << 29, "2GB"},  // 1.5 GB
      {uint64_t{5} << 39, "2TB"},  // 2.5 TB
      {uint64_t{1} << 50, "1024TB"},
      {std::numeric_limits<uint64_t>::max(), "16777216TB"},
  };
  for (const auto& [bytes, text] : cases) {
    SCOPED_TRACE(bytes);
    EXPECT_EQ(_size_fmt(bytes), text);
  }
}

// ---- loop indexes of plate files ---------------------------------------------------------------

std::string frameInfoJson(const std::vector<int>& wells) {
  // Writes one entry per frame: wells[i] is the well of frame i and i itself is the sequence
  // index. The well also forms the name, so well 5 is called W5. An empty list gives "[]", a valid
  // document without frames.
  std::string items;
  for (size_t i = 0; i < wells.size(); ++i) {
    if (!items.empty()) items += ", ";
    items += "{\"plateIndex\": 0, \"plateUuid\": \"p\", \"seqIndex\": " + std::to_string(i) +
             ", \"wellIndex\": " + std::to_string(wells[i]) + ", \"wellName\": \"W" + std::to_string(wells[i]) +
             "\", \"wellColIndex\": 0, \"wellRowIndex\": 0}";
  }
  return zlibText("[" + items + "]");
}

// The plate record that must accompany the frame information before the reader splits positions
// into wells. Its 8 x 12 layout is larger than the number of wells used in any of these tests.
std::string plateDesc() {
  WellplateDesc d;
  d.name = "96 well";
  d.rows = 8;
  d.columns = 12;
  d.rowNaming = "letter";
  d.columnNaming = "number";
  return d.to_lv();
}

// Twelve positions over three different wells make four positions per well. The reader divides the
// position by that number: position 6 lands in well 6 / 4 = 1 at place 6 % 4 = 2, which the last
// check of the test names.
TEST(TqvReaderLoops, PlatePositionsSplitIntoWellAndPositionWithinTheWell) {
  TempDir dir;
  const std::string path = dir.file("plate.tqv");
  FileSpec spec;
  spec.attributes = ImageAttributes::create(8, 4, 1, 8, 12);
  spec.experiment = xyLevel(12);
  spec.chunks = {{"CustomData|WellPlateDesc_0!", plateDesc()},
                 {"CustomData|WellPlateFrameInfoZJSON!", frameInfoJson({0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2})}};
  writeTqv(path, spec);
  TqvReader r(path);
  ASSERT_NE(r.wellplateDesc(), nullptr);
  EXPECT_EQ(r.wellplateDesc()->name, "96 well");
  ASSERT_NE(r.wellplateFrameInfo(), nullptr);
  EXPECT_EQ(r.wellplateFrameInfo()->nwells(), 3u);

  const LoopIndexes plain = r.generateLoopIndexes();
  ASSERT_EQ(plain.size(), 12u);
  // The experiment has one loop, but the table has two columns, as the position column is replaced
  // by a well and a position within it. Code that indexes columns must take their meaning from the
  // names and not from the experiment.
  ASSERT_EQ(plain.ndim(), 2u);
  std::vector<uint32_t> w, m;
  // Splits the rows into one list per column, so that a failure shows at once which of the two is
  // wrong.
  for (auto idx : plain) {
    w.push_back(idx[0]);
    m.push_back(idx[1]);
  }
  EXPECT_THAT(w, ElementsAre(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2));
  EXPECT_THAT(m, ElementsAre(0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3));
  const LoopIndexes named = r.generateLoopIndexes(true);
  EXPECT_THAT(named.dimnames(), ElementsAre("w", "m"));
  EXPECT_EQ(named.values(), plain.values());
  using P = std::pair<std::string, uint32_t>;
  EXPECT_THAT(named.namedAt(6), ElementsAre(P{"w", 1}, P{"m", 2}));
}

// Positions are nested in a time loop here, and the well still becomes the outermost column, ahead
// of time. With four positions and two distinct wells there are two positions per well, so frame 3
// (time 0, position 3) reads as well 1, time 0, position 1.
TEST(TqvReaderLoops, TheWellSplitAppliesToThePositionLevelWhereverItIs) {
  TempDir dir;
  const std::string path = dir.file("plate2.tqv");
  FileSpec spec;
  spec.attributes = ImageAttributes::create(8, 4, 1, 8, 8);
  spec.experiment = timeLevel(2, {xyLevel(4)});
  // The wells repeat for the second time point, since the information is given per frame and not
  // per position. Distinct wells must be counted, not entries.
  spec.chunks = {{"CustomData|WellPlateDesc_0!", plateDesc()},
                 {"CustomData|WellPlateFrameInfoZJSON!", frameInfoJson({5, 5, 9, 9, 5, 5, 9, 9})}};
  writeTqv(path, spec);
  const LoopIndexes named = TqvReader(path).generateLoopIndexes(true);
  EXPECT_THAT(named.dimnames(), ElementsAre("w", "t", "m"));
  // Two positions per well; the wells' own numbers (5, 9) are only counted.
  EXPECT_THAT(named.values(), ElementsAreArray<uint32_t>({0, 0, 0, 0, 0, 1, 1, 0, 0, 1, 0, 1,  //
                                                          0, 1, 0, 0, 1, 1, 1, 1, 0, 1, 1, 1}));
}

TEST(TqvReaderLoops, WithoutTheWholePlateDescriptionTheLoopIndexesStayAsTheExperimentMakesThem) {
  struct Case {
    const char* name;
    bool desc, info;
    std::vector<int> wells;
    // The expected well column, one value per frame. It is empty for cases in which the table must
    // equal what the experiment alone produces.
    std::optional<std::vector<uint32_t>> wellValues;  // absent: no split
  };
  // The split needs both the plate description and frame information that lists at least one well.
  // In the last case 4 positions over 6 wells give 0 positions per well by whole-number division,
  // which must not be used as a divisor; the positions then stay 0 to 3.
  const Case cases[] = {
      {"frame info only", false, true, {0, 0, 1, 1}, std::nullopt},
      {"description only", true, false, {}, std::nullopt},
      {"empty frame info", true, true, {}, std::nullopt},
      // More wells than positions: no positions per well, every frame in well 0.
      {"more wells than positions", true, true, {0, 1, 2, 3, 4, 5}, std::vector<uint32_t>{0, 0, 0, 0}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(std::string(c.name) + ".tqv");
    FileSpec spec;
    spec.attributes = ImageAttributes::create(8, 4, 1, 8, 4);
    spec.experiment = xyLevel(4);
    if (c.desc) spec.chunks.push_back({"CustomData|WellPlateDesc_0!", plateDesc()});
    if (c.info) spec.chunks.push_back({"CustomData|WellPlateFrameInfoZJSON!", frameInfoJson(c.wells)});
    writeTqv(path, spec);
    const LoopIndexes named = TqvReader(path).generateLoopIndexes(true);
    if (!c.wellValues) {
      // Compares with the table the experiment makes by itself, names included, so a partial plate
      // record must leave no trace such as an extra column of zeros.
      EXPECT_EQ(named, spec.experiment->generateLoopIndexes(true));
      continue;
    }
    EXPECT_THAT(named.dimnames(), ElementsAre("w", "m"));
    std::vector<uint32_t> w, m;
    for (auto idx : named) {
      w.push_back(idx[0]);
      m.push_back(idx[1]);
    }
    EXPECT_EQ(w, *c.wellValues);
    EXPECT_THAT(m, ElementsAre(0, 1, 2, 3));
  }
}

// ---- binary layers ---------------------------------------------------------------------------

TEST(TqvReaderBinary, RleLayersArePresentedAsRasterLayersUnlessRasterMetadataIsStored) {
  TempDir dir;
  // Its id 7 and name differ from the RLE layer's 3 and "Cells", so the case with both records
  // shows clearly which one was returned.
  const BinaryRasterMetadata raster = rasterLayer(7, "Stored", 40, 20);
  struct Case {
    const char* name;
    bool rle, raster;
  };
  for (const Case& c : {Case{"rle only", true, false}, Case{"both", true, true}, Case{"raster only", false, true},
                        Case{"none", false, false}}) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(std::string(c.name) + ".tqv");
    FileSpec spec;
    spec.attributes = ImageAttributes::create(40, 20, 1, 8, 1);
    if (c.rle) spec.chunks.push_back({std::string(TQV_CHUNK_NAME_BinaryMetadata_v1), rleMetadataXml(3, "Cells")});
    if (c.raster) spec.chunks.push_back({std::string(TQV_CHUNK_NAME_BinaryMetadata_v2), raster.to_json()});
    writeTqv(path, spec);
    TqvReader r(path);
    const BinaryRasterMetadata got = r.binaryRasterMetadata();
    if (c.raster) {
      EXPECT_EQ(got, raster);
    } else if (c.rle) {
      EXPECT_EQ(got, r.binaryRleMetadata().makeRasterMetadata(40, 20));
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].binLayerId, 3);
      EXPECT_EQ(got[0].binName, "Cells");
      // The shape is rows before columns, so a 40 x 20 image gives (20, 40). Swapping the two
      // arguments of the conversion above would show up here.
      EXPECT_EQ(got[0].shape(), std::make_pair(int64_t{20}, int64_t{40}));
      EXPECT_EQ(got[0].binTileWidth, 1024);
      EXPECT_EQ(got[0].binBitdepth, 32);
    } else {
      EXPECT_TRUE(got.empty());
    }
  }
}

// The description and the pixels of a layer are separate: the metadata goes in as an ordinary
// chunk and the labels through the chunker. The layer id 2 has to be the same in both, since it is
// what links them.
TEST(TqvReaderBinary, RasterLayersWrittenThroughTheWriterReadBack) {
  TempDir dir;
  const std::string path = dir.file("labels.tqv");
  const ImageAttributes a = ImageAttributes::create(40, 20, 1, 8, 2);
  LabelArray labels(20, 40);
  // Fills blocks 10 wide and 5 high with labels 0, 1 and 2. Pixel x = 35, y = 17 gives (3 + 3) % 3
  // = 0, while its left neighbour block holds 2. A swap of rows and columns or a shift in the
  // tiles would change the pattern.
  for (uint64_t y = 0; y < 20; ++y)
    for (uint64_t x = 0; x < 40; ++x) labels.row(y)[x] = (x / 10 + y / 5) % 3;
  {
    TqvWriter w(path);
    w.setImageAttributes(a);
    w.setPictureMetadata(validFor(1));
    w.setChunk(TQV_CHUNK_NAME_BinaryMetadata_v2, rasterLayer(2, "Blocks", 40, 20).to_json());
    w.chunker().setBinaryRasterData(2, 1, labels);
  }
  TqvReader r(path);
  EXPECT_EQ(r.binaryRasterData(2, 1), labels);
  // The layer is described for the whole file, but labels were stored for frame 1 alone. Frame 0
  // gives an array of the full size filled with zeros, not an error.
  EXPECT_EQ(r.binaryRasterData(2, 0), LabelArray(20, 40));  // frame without a layer image
}

// ---- records kept in their own chunks ------------------------------------------------------------

TEST(TqvReaderRecords, AbsentRecordsReadAsAbsentEveryTimeWithoutError) {
  TempDir dir;
  const std::string path = dir.file("bare.tqv");
  writeTqv(path, FileSpec{});
  TqvReader r(path);
  // Repeating the calls checks the remembered result as well as the first lookup. Absence is a
  // valid answer that must stay the same, and must not turn into an exception or a default object
  // the second time.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r.experiment(), nullptr);
    EXPECT_EQ(r.imageTextInfo(), nullptr);
    EXPECT_EQ(r.wellplateDesc(), nullptr);
    EXPECT_EQ(r.wellplateFrameInfo(), nullptr);
    EXPECT_EQ(r.customDescription(), nullptr);
    // Unlike its neighbours this record is never null: a default one is returned. That is also why
    // the software text is a single space, joining two empty strings.
    EXPECT_EQ(r.appInfo(), AppInfo{});
    EXPECT_EQ(r.software(), " ");
    EXPECT_EQ(r.acqTimes2(), nullptr);
    EXPECT_EQ(r.acqFrames(), nullptr);
    EXPECT_TRUE(r.binaryRasterMetadata().empty());
  }
}

TEST(TqvReaderRecords, TextInformationApplicationAndCustomDescriptionAreDecodedFromTheirChunks) {
  TempDir dir;
  const std::string path = dir.file("records.tqv");
  ImageTextInfo text;
  text.sAuthor = "Ada";
  text.sDescription = "Fixed cells";
  // The tree is put together from the inside out, because each addLevel call takes a finished
  // child. The item's common part comes first, then the item with its text, the list, the
  // description and the outermost level.
  LVNode common;
  common.add("eType", int64_t{3}, LVType::INT32)
      .add("iID", int64_t{1}, LVType::INT32)
      .add("sName", "Sample", LVType::STRING);
  LVNode item;
  item.addLevel("CQxItem", common).add("sText", "HeLa", LVType::STRING);
  LVNode data;
  // List entries are keyed by number instead of by name. Key 0 makes this the first and single
  // item, which the size check below expects.
  data.addLevel(int64_t{0}, item);
  LVNode desc;
  desc.add("sName", "Form", LVType::STRING).addLevel("vData", data);
  LVNode tree;
  tree.addLevel("CQxCustomDescription", desc);
  FileSpec spec;
  spec.chunks = {{std::string(TQV_CHUNK_NAME_ImageTextInfoLV), text.to_lv()},
                 {"CustomDataVar|AppInfo_V1_0!", appInfoXml("Scope", "5.1")},
                 {"CustomData|CustomDescriptionV1_0!", encode_lv(tree)}};
  writeTqv(path, spec);
  TqvReader r(path);
  ASSERT_NE(r.imageTextInfo(), nullptr);
  EXPECT_EQ(*r.imageTextInfo(), text);
  EXPECT_EQ(r.appInfo().m_SWNameString, "Scope");
  EXPECT_EQ(r.software(), "Scope 5.1");
  ASSERT_NE(r.customDescription(), nullptr);
  EXPECT_EQ(r.customDescription()->name, "Form");
  ASSERT_EQ(r.customDescription()->items.size(), 1u);
  EXPECT_EQ(r.customDescription()->items[0].valueAsText(), "HeLa");
  // Equal addresses show that the description is decoded once and then shared, so callers may
  // compare or hold the pointer.
  EXPECT_EQ(r.customDescription().get(), r.customDescription().get());  // kept
}

// Files may carry metadata that does not describe their components. The first read then fills in
// planes for the component count: one "RGB" plane for three, one "Mono" plane for one, and
// numbered channels for two. The flags are derived from the repaired record.
TEST(TqvReaderRecords, PictureMetadataWhosePlanesDoNotFitTheComponentsIsRepairedOnFirstRead) {
  struct Case {
    uint32_t comps;
    std::vector<std::string> names;
  };
  TempDir dir;
  for (const Case& c : {Case{3, {"RGB"}}, Case{1, {"Mono"}}, Case{2, {"Channel_1", "Channel_2"}}}) {
    SCOPED_TRACE(c.comps);
    const std::string path = dir.file("repair" + std::to_string(c.comps) + ".tqv");
    FileSpec spec;
    spec.attributes = ImageAttributes::create(8, 4, c.comps, 8, 1);
    // Set explicitly, because leaving the member absent would make writeTqv store a valid record
    // and there would be nothing to repair.
    spec.metadata = PictureMetadata{};  // no planes at all
    writeTqv(path, spec);
    TqvReader r(path);
    const PictureMetadata& pm = r.pictureMetadata();
    EXPECT_TRUE(pm.valid());
    EXPECT_EQ(pm.channelNames(), c.names);
    EXPECT_EQ(pm.sPicturePlanes.uiCompCount, c.comps);
    EXPECT_EQ(r.isRgb(), c.comps == 3);
    // The repaired record replaces the decoded one in the reader, so both calls give the same
    // object and the repair is not made anew.
    EXPECT_EQ(&r.pictureMetadata(), &pm);
  }
}

TEST(TqvReaderRecords, MissingPictureMetadataAndWritesThroughAReaderAreErrors) {
  TempDir dir;
  const std::string path = dir.file("nometa.tqv");
  FileSpec spec;
  spec.withMetadata = false;
  writeTqv(path, spec);
  TqvReader r(path);
  // The second round checks that a failed lookup is not remembered as an empty record: it must
  // raise the same error again.
  for (int i = 0; i < 2; ++i) {
    try {
      r.pictureMetadata();
      ADD_FAILURE() << "no error";
    } catch (const RuntimeError& e) {
      EXPECT_STREQ(e.what(), "Missing PictureMetadata");
    }
  }
  try {
    // The chunker belongs to a reader and is therefore read-only. The refusal is a PermissionError
    // naming the kind of record, and the experiment call below must be refused in the same manner.
    r.chunker().setPictureMetadata(validFor(1));
    ADD_FAILURE() << "no error";
  } catch (const PermissionError& e) {
    EXPECT_STREQ(e.what(), "Cannot set PictureMetadata to readonly chunker");
  }
  try {
    r.chunker().setExperiment(zLevel(2));
    ADD_FAILURE() << "no error";
  } catch (const PermissionError& e) {
    EXPECT_STREQ(e.what(), "Cannot set ExperimentLevel to readonly chunker");
  }
}

// A spectral loop does not carry its planes reliably in its own record, so the reader copies them
// from the picture metadata while it loads the experiment. That makes the experiment depend on a
// second record, which the second half of the test leaves out.
TEST(TqvReaderRecords, ASpectralLoopTakesThePicturePlanesOrKeepsItsOwnWhenThereAreNone) {
  ExperimentSpectralLoop spectral;
  // The count of 2 belongs to the components, not to frames: the files below have two components
  // and two frames, one frame for each stage position.
  spectral.uiCount = 2;
  const ExperimentLevel e = xyLevel(2, {ExperimentLevel::create(spectral)});
  TempDir dir;
  {
    const std::string path = dir.file("spectral.tqv");
    FileSpec spec;
    spec.attributes = ImageAttributes::create(8, 4, 2, 8, 2);
    spec.experiment = e;
    spec.metadata = planes({"405", "488"});
    writeTqv(path, spec);
    TqvReader r(path);
    const ExperimentLevel* level = r.experiment()->findLevel(ExperimentLoopType::eEtSpectLoop);
    ASSERT_NE(level, nullptr);
    EXPECT_EQ(level->uLoopPars.get<ExperimentSpectralLoop>()->pPlanes, r.pictureMetadata().sPicturePlanes);
  }
  {
    const std::string path = dir.file("spectral-nometa.tqv");
    FileSpec spec;
    spec.attributes = ImageAttributes::create(8, 4, 2, 8, 2);
    spec.experiment = e;
    spec.withMetadata = false;
    writeTqv(path, spec);
    TqvReader r(path);
    // The first call reports the missing metadata, but the decoded experiment has already been
    // stored. Later calls return it with the planes it came with, so the order of these two lines
    // matters.
    EXPECT_THROW(r.experiment(), RuntimeError);  // the planes are missing
    ASSERT_NE(r.experiment(), nullptr);          // then kept as decoded
    EXPECT_EQ(r.experiment()->shape(), e.shape());
  }
}

// ---- one reader, many threads ------------------------------------------------------------------

TEST(TqvReaderThreads, ConcurrentFirstUseGivesOneResultForEveryThread) {
  TempDir dir;
  const std::string path = dir.file("shared.tqv");
  FileSpec spec;
  spec.attributes = ImageAttributes::create(64, 48, 2, 12, 6);
  spec.experiment = timeLevel(2, {zLevel(3)});
  spec.metadata = planes({"A", "B"}, 0.5);
  spec.chunks = {{"CustomData|WellPlateDesc_0!", plateDesc()},
                 {"CustomDataVar|AppInfo_V1_0!", appInfoXml("Scope", "1")},
                 {std::string(TQV_CHUNK_NAME_AcqTimesCache), f64s({0, 5, 10, 15, 20, 25})}};
  writeTqv(path, spec);

  // Every round opens a new reader, because after one round all values are already computed and
  // there would be no first use left to race for.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    TqvReader r(path);
    constexpr int kThreads = 8;
    // What one thread saw. Each thread writes to its own element of a vector that is sized
    // beforehand, so no lock is needed and the comparison can wait until all have joined.
    struct Seen {
      // Addresses are kept, not contents: two threads that each computed an equal object would
      // pass a comparison by value but not this one. The reader outlives all uses of the pointers.
      const void* info = nullptr;
      const void* experiment = nullptr;
      const void* metadata = nullptr;
      const void* attributes = nullptr;
      const void* appInfo = nullptr;
      std::string infoText;
      bool is3d = false;
      std::pair<double, double> range;
      LoopIndexes loops;
      size_t recordedColumns = 0;
      bool frameOk = false;
      std::string error;
    };
    std::vector<Seen> seen(kThreads);
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Holds each thread until all eight have arrived. Without it the first threads could
        // finish before the last ones start, and the calls would rarely overlap.
        start.arrive_and_wait();
        try {
          Seen& s = seen[t];
          // Each thread asks in its own order, so that different values are first wanted at once.
          if (t % 2) s.is3d = r.is3d();
          s.info = &r.generalImageInfo();
          s.infoText = r.generalImageInfo().dump();
          s.experiment = r.experiment().get();
          s.metadata = &r.pictureMetadata();
          s.attributes = &r.imageAttributes();
          s.appInfo = &r.appInfo();
          if (!(t % 2)) s.is3d = r.is3d();
          s.range = r.imageDataRange();
          s.loops = r.generateLoopIndexes(true);
          s.recordedColumns = r.recordedData().size();
          s.frameOk = r.image(static_cast<uint64_t>(t % 6)).sameValues(makeFrame(spec.attributes, t % 6));
        } catch (const std::exception& e) {
          // An exception that left the thread function would end the whole process. Its text is
          // stored instead and reported after the join, along with the number of the thread.
          seen[t].error = e.what();
        }
      });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
      SCOPED_TRACE(t);
      const Seen& s = seen[t];
      EXPECT_EQ(s.error, "");
      EXPECT_EQ(s.info, seen[0].info);
      EXPECT_EQ(s.infoText, seen[0].infoText);
      EXPECT_NE(s.experiment, nullptr);
      EXPECT_EQ(s.experiment, seen[0].experiment);
      EXPECT_EQ(s.metadata, seen[0].metadata);
      EXPECT_EQ(s.attributes, seen[0].attributes);
      EXPECT_EQ(s.appInfo, seen[0].appInfo);
      EXPECT_TRUE(s.is3d);
      EXPECT_EQ(s.range, std::make_pair(0.0, 4095.0));
      EXPECT_EQ(s.loops, spec.experiment->generateLoopIndexes(true));
      // The file describes no recorded columns, so the table has just the index and the
      // acquisition time.
      EXPECT_EQ(s.recordedColumns, 2u);
      EXPECT_TRUE(s.frameOk);
    }
  }
}

}  // namespace

namespace {

// Frames of a mapped file are views into memory backed by that file. If the file is cut short,
// touching a page beyond its new end raises SIGBUS; the library turns that into zeros, and
// check_unchanged is how a caller learns that those zeros are not image data.
TEST(TqvReaderFileChanged, AFileThatShrinksUnderItsViewsReadsZerosAndTheReaderSaysSo) {
  TempDir dir;
  const std::string path = dir.file("shrinks.tqv");
  FileSpec spec;
  // Eight frames of 16384 bytes make more than 128 kB of pixels. After the cut to 4096 bytes the
  // last frame lies well beyond the end.
  spec.attributes = ImageAttributes::create(128, 128, 1, 8, 8);
  writeTqv(path, spec);
  TqvReader reader(path);
  ASSERT_TRUE(reader.chunker().is_mapped());
  const FrameView last = reader.image(7);
  const FrameView expected = makeFrame(spec.attributes, 7);
  // Reads one pixel while the file is whole. Its pattern value is 2037 % 251 = 29, not zero, so
  // the zeros found later must come from the cut.
  ASSERT_EQ(last.at<uint8_t>(127, 127, 0), expected.at<uint8_t>(127, 127, 0));
  EXPECT_NO_THROW(reader.check_unchanged());

  fs::resize_file(path, 4096);
  // The bytes under the view are gone: the read gives zeros instead of ending the process.
  uint64_t sum = 0;
  // One pixel from each row touches the frame from top to bottom. The frame covers several memory
  // pages, so more than one fault has to be handled and not just the first.
  for (uint64_t y = 0; y < 128; ++y) sum += last.at<uint8_t>(y, 127, 0);
  EXPECT_EQ(sum, 0u);
  try {
    reader.check_unchanged();
    ADD_FAILURE() << "no FileChangedError";
  } catch (const FileChangedError& e) {
    EXPECT_THAT(e.what(), HasSubstr("changed while open"));
    EXPECT_THAT(e.what(), HasSubstr(path));
  }
  // Another reader of the file as it is now is refused for what it is.
  EXPECT_THROW(TqvReader{path}, TqvError);
}

// Size and modification time reveal the change, not the content: the first round writes back
// exactly the same bytes and is still reported. Growth is reported too, although the old frames
// would still be readable.
TEST(TqvReaderFileChanged, AFileRewrittenInPlaceOrGrownIsSeenAsChanged) {
  TempDir dir;
  const std::string path = dir.file("rewritten.tqv");
  FileSpec spec;
  spec.attributes = ImageAttributes::create(64, 64, 1, 8, 2);
  writeTqv(path, spec);
  const std::string bytes = tqvtest::readFile(path);
  for (const bool grow : {false, true}) {
    SCOPED_TRACE(grow ? "grown" : "rewritten");
    // Opened anew in each round, so that the reader remembers the state of the file just before
    // the write that follows.
    TqvReader reader(path);
    // Past the file system's coarse clock, so the new modification time differs.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    tqvtest::writeFile(path, grow ? bytes + std::string(4096, '\0') : bytes);
    EXPECT_THROW(reader.check_unchanged(), FileChangedError);
    // Restores the original bytes, so the next round and the unmapped reader below start from a
    // well-formed file.
    tqvtest::writeFile(path, bytes);
  }
  // Files read without a mapping check their reads themselves.
  ChunkerOptions nommap;
  // Chooses ordinary file reads in place of a mapping. The assertion two lines below makes sure
  // the option took effect, since otherwise the check would say nothing about this mode.
  nommap.nommap = true;
  TqvReader unmapped(path, nommap);
  ASSERT_FALSE(unmapped.chunker().is_mapped());
  EXPECT_NO_THROW(unmapped.check_unchanged());
}

#if defined(__SANITIZE_THREAD__)
// GCC announces the thread sanitizer through a predefined macro, whereas Clang is asked through
// __has_feature. Both routes end in the same name, which the death test looks for.
#define TQV_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
// This condition is nested and not joined to the line above with &&, because a compiler without
// __has_feature could not parse the call even when the first half is false.
#define TQV_UNDER_TSAN 1
#endif
#endif

// The library's SIGBUS handler may answer for its own mappings alone. A fault in a mapping made by
// other code has to end the process as it would without the library, or real errors elsewhere in
// the program would be hidden.
TEST(TqvReaderFileChangedDeathTest, SigbusOutsideTheFilesMappingsStillEndsTheProcess) {
#ifdef TQV_UNDER_TSAN
  GTEST_SKIP() << "the thread sanitizer reports the death test's fork itself";
#endif
  TempDir dir;
  const std::string path = dir.file("plain.bin");
  tqvtest::writeFile(path, std::string(1 << 16, 'x'));
  {
    // A mapping of the library makes it handle SIGBUS from here on.
    FileSpec spec;
    writeTqv(dir.file("any.tqv"), spec);
    // The reader is closed at the end of this block, but the handler it caused to be installed
    // remains. The fault below therefore meets that handler with an address it does not own.
    TqvReader reader(dir.file("any.tqv"));
  }
  // The statement runs in a child process. It maps 65536 bytes, empties the file and reads at
  // offset 32768, where no data is left. The volatile pointer forces the read to happen. Should
  // the read succeed, the child exits with 0, which the predicate rejects because it wants death
  // by a signal.
  EXPECT_EXIT(
      {
        const int fd = ::open(path.c_str(), O_RDONLY);
        auto* p = static_cast<volatile const char*>(::mmap(nullptr, 1 << 16, PROT_READ, MAP_SHARED, fd, 0));
        fs::resize_file(path, 0);
        std::printf("%c", p[1 << 15]);
        std::exit(0);
      },
      // SIGBUS itself, or the report of the handler that was there before (a sanitizer's).
      [](int status) { return WIFSIGNALED(status) && (WTERMSIG(status) == SIGBUS || WTERMSIG(status) == SIGABRT); },
      "");
}

}  // namespace

namespace {

// The loop counts come from the file and may claim far more than it holds. The outermost loop may
// be too long, as in a stopped acquisition, and is cut to the frames present. Inner loops that
// exceed the frames, or loops of no positions, are treated as corruption, since no sensible
// position could be derived.
TEST(TqvReaderLoopClaims, LoopCountsAreCheckedAgainstTheFramesBeforeAnythingIsSizedFromThem) {
  struct Case {
    const char* what;
    // A function, so each experiment is built inside the iteration that uses it and under the
    // trace naming its case.
    std::function<ExperimentLevel()> experiment;
    uint32_t frames;
    // The smaller of the frame count and the product of the loops: 6 frames with two time points
    // list 2 indexes, and 5 x 2 loops with 6 frames list 6.
    int64_t listed;                   // loop indexes listed; -1: refused with CorruptFileError
    // Frame 5 of 5 x 2 loops is time 5 / 2 = 2, plane 5 % 2 = 1. With 4 planes it is time 1, plane
    // 1, a stack that broke off after its second plane.
    std::vector<uint32_t> last = {};  // the last frame's loop index, outermost first
  };
  // The large claims are chosen to hurt a reader that allocates first: 10^9 times 2 rows would
  // exhaust memory, and (2^32 - 1) squared no longer fits a signed 64-bit product. The listing has
  // to be limited before anything is multiplied out or reserved.
  const std::vector<Case> cases = {
      {"loops that hold the frames", [] { return timeLevel(3, {zLevel(2)}); }, 6, 6, {2, 1}},
      {"a time-lapse stopped early", [] { return timeLevel(5, {zLevel(2)}); }, 6, 6, {2, 1}},
      {"a time-lapse stopped within a stack", [] { return timeLevel(5, {zLevel(4)}); }, 6, 6, {1, 1}},
      {"8 388 614 time points claimed for 6 frames", [] { return timeLevel(8388614); }, 6, 6, {5}},
      {"10^9 time points claimed for 6 frames", [] { return timeLevel(1000000000, {zLevel(2)}); }, 6, 6, {2, 1}},
      {"more frames than the loops (the rest have no position)", [] { return timeLevel(2); }, 6, 2, {1}},
      {"inner loops larger than the file", [] { return timeLevel(2, {zLevel(1000000)}); }, 6, -1},
      {"inner loops of 2^32 - 1 each", [] { return timeLevel(1, {xyLevel(4294967295u, {zLevel(4294967295u)})}); }, 6,
       -1},
      {"a loop of no positions", [] { return timeLevel(0); }, 6, -1},
      {"an inner loop of no positions", [] { return timeLevel(3, {zLevel(0)}); }, 6, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    FileSpec spec;
    spec.attributes = ImageAttributes::create(8, 8, 1, 8, c.frames);
    spec.experiment = c.experiment();
    writeTqv(dir.file("claims.tqv"), spec);
    TqvReader r(dir.file("claims.tqv"));
    if (c.listed < 0) {
      // Both entry points must refuse, and the second call follows a failed first one. The error
      // must not leave a partly accepted experiment behind for the loop indexes to use.
      EXPECT_THROW(r.experiment(), CorruptFileError);
      EXPECT_THROW(r.generateLoopIndexes(true), CorruptFileError);
      continue;
    }
    const LoopIndexes idx = r.generateLoopIndexes(true);
    ASSERT_EQ(idx.size(), size_t(c.listed));
    // The frames keep the positions the loops give them, outermost slowest.
    EXPECT_THAT(std::vector<uint32_t>(idx[idx.size() - 1].begin(), idx[idx.size() - 1].end()),
                ElementsAreArray(c.last));
  }
}

}  // namespace
