/*
 * Exercises mask layers kept as file chunks in two forms: run-length encoded (RLE) objects and
 * zlib-compressed raster tiles. Helpers build RLE payloads field by field, with overrides that let
 * a header, record or row claim something untrue, and the tests feed these to a reading chunker
 * directly or through a temporary file. Raster tests write labels through a writing chunker,
 * finalize it, reopen the file and compare what comes back with label arrays cropped or halved in
 * memory. Writers need image attributes and layer metadata in place before raster data, and
 * finalize before the file is read. Further tests cover the reduced-size levels, the metadata
 * formats and when a chunker rereads its metadata.
 */
#include "tqvfile/binary_layers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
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

// ---- a small RLE encoder ----------------------------------------------------------------------

struct Run {
  // A run covers x up to, but not including, x + n, so {1, 4} colours x 1 to 4.
  uint32_t x, n;
};
struct Row {
  uint32_t y;
  std::vector<Run> runs;
  // Replaces only the written count; the runs themselves are still written as they are, so count
  // and data can disagree.
  std::optional<uint32_t> nsegments;  // what the row claims, when it lies
};
struct Obj {
  uint32_t id;
  std::vector<Row> rows;
  std::optional<std::array<uint32_t, 4>> bb;  // left, top, right, bottom; else from the runs
  uint32_t status = 0;
  // nbytes covers the record plus its rows. When either field is unset, rleBody writes the true
  // value.
  std::optional<uint32_t> nbytes, nrows;  // what the record claims, when it lies
};
struct Frame {
  uint32_t version = 3;
  uint32_t width = 8, height = 6;
  std::vector<Obj> objects;
  // Written in the header in place of objects.size(), which lets a frame announce more objects
  // than its body holds.
  std::optional<uint32_t> objCount;
};

// Smallest box around the runs, with right and bottom exclusive: the first object of kOverlap, x 1
// to 4 on rows 1 and 2, gives {1, 1, 5, 3}. Rows without runs do not widen it. The sum x + n is
// taken in 32 bits and can wrap, so objects with such runs set bb themselves.
std::array<uint32_t, 4> boxOf(const Obj& o) {
  uint32_t l = UINT32_MAX, t = UINT32_MAX, r = 0, b = 0;
  for (const auto& row : o.rows)
    for (const auto& run : row.runs) {
      l = std::min(l, run.x);
      r = std::max(r, run.x + run.n);
      t = std::min(t, row.y);
      b = std::max(b, row.y + 1);
    }
  // l still holds its start value when no run was seen, and l and t would then be meaningless as
  // corners.
  if (l == UINT32_MAX) return {0, 0, 0, 0};
  return {l, t, r, b};
}

// Lays out the uncompressed body: a header of seven 32-bit fields (28 bytes), then for each object
// its record followed by its rows. A row takes 8 bytes plus 8 per run. The first object of
// kOverlap has two rows of one run each, so 32 bytes of rows and an nbytes of 68 in version 3 or
// 76 in version 2.
std::string rleBody(const Frame& f) {
  using detail::putLE;
  // Nine 32-bit fields make 36 bytes; version 2 appends two more, which makes 44. This number must
  // stay in step with the fields written below, since nbytes is derived from it.
  const uint32_t record = f.version == 2 ? 44 : 36;
  std::string objects;
  for (const auto& o : f.objects) {
    // The rows are built before the record because the record, which precedes them in the body,
    // states their total size.
    std::string rows;
    for (const auto& row : o.rows) {
      putLE(rows, row.y);
      putLE(rows, row.nsegments.value_or(static_cast<uint32_t>(row.runs.size())));
      for (const auto& run : row.runs) {
        putLE(rows, run.x);
        putLE(rows, run.n);
      }
    }
    const auto bb = o.bb.value_or(boxOf(o));
    std::string rec;
    putLE(rec, o.id);
    for (uint32_t v : bb) putLE(rec, v);
    putLE(rec, o.nbytes.value_or(record + static_cast<uint32_t>(rows.size())));
    putLE(rec, o.nrows.value_or(static_cast<uint32_t>(o.rows.size())));
    putLE(rec, uint32_t{0});  // last_row_offset
    putLE(rec, o.status);
    if (f.version == 2) {
      putLE(rec, uint32_t{0});
      putLE(rec, uint32_t{0});
    }
    objects += rec + rows;
  }
  std::string body;
  putLE(body, f.version);
  putLE(body, f.width);
  putLE(body, f.height);
  putLE(body, f.objCount.value_or(static_cast<uint32_t>(f.objects.size())));
  // The size stated here is that of the real body, header included, even when a record or row
  // claims something else.
  putLE(body, static_cast<uint32_t>(28 + objects.size()));
  putLE(body, uint32_t{0});
  putLE(body, uint32_t{0});
  return body + objects;
}

// Puts the uncompressed length, as four little-endian bytes, in front of the zlib stream. Taking a
// finished body lets a test cut or pad it first while the length still agrees with what was
// compressed.
std::string rlePayload(const std::string& body) {
  std::string p;
  detail::putLE(p, static_cast<uint32_t>(body.size()));
  return p + detail::zlibDeflate(detail::asBytes(body));
}
std::string rlePayload(const Frame& f) { return rlePayload(rleBody(f)); }

// The span does not own its bytes, so the string must outlive it. A temporary passed straight into
// a call is fine, as it lives until the full expression ends.
std::span<const uint8_t> bytes(const std::string& s) { return detail::asBytes(s); }

// ---- label helpers -----------------------------------------------------------------------------

LabelArray grid(const std::vector<std::vector<uint32_t>>& rows) {
  // The first row sets the width, so no row may be longer than it.
  LabelArray a(rows.size(), rows.empty() ? 0 : rows[0].size());
  for (size_t y = 0; y < rows.size(); ++y)
    for (size_t x = 0; x < rows[y].size(); ++x) a.row(y)[x] = rows[y][x];
  return a;
}

// Cuts a window out of a, shortening it at the right and bottom edges as the chunker's reads are
// expected to do. The origin must not lie past the array, because width - x and height - y are
// unsigned and would wrap. On 1500 x 1000 labels, a 100 x 200 window at (1000, 900) comes out 100
// x 100.
LabelArray crop(const LabelArray& a, uint64_t x, uint64_t y, uint64_t w, uint64_t h) {
  w = std::min(w, a.width - x);
  h = std::min(h, a.height - y);
  LabelArray out(h, w);
  for (uint64_t r = 0; r < h; ++r)
    for (uint64_t c = 0; c < w; ++c) out.row(r)[c] = a.at(y + r, x + c);
  return out;
}

// Distinct, non-zero labels, so that every misplaced pixel shows.
LabelArray pattern(uint64_t h, uint64_t w) {
  LabelArray a(h, w);
  // Row y starts at y * 4096 + 1, so labels stay distinct while the width is at most 4096. Row 2,
  // column 3 holds 8192 + 3 + 1 = 8196.
  for (uint64_t y = 0; y < h; ++y)
    for (uint64_t x = 0; x < w; ++x) a.row(y)[x] = static_cast<uint32_t>((y << 12) + x + 1);
  return a;
}

std::string show(const LabelArray& a) {
  std::string s = std::to_string(a.height) + " x " + std::to_string(a.width) + "\n";
  // Arrays of more than 400 labels print their size alone, which keeps a failure message on a
  // large layer readable.
  if (a.height * a.width > 400) return s;
  for (uint64_t y = 0; y < a.height; ++y) {
    for (uint64_t x = 0; x < a.width; ++x) s += std::to_string(a.at(y, x)) + " ";
    s += "\n";
  }
  return s;
}
// Both arguments are evaluated a second time when the comparison fails, to build the message, so
// they should be expressions that can be repeated.
#define EXPECT_LABELS(actual, expected) \
  EXPECT_TRUE((actual) == (expected)) << show(actual) << "expected " << show(expected)

// Keeps the container's own order, so callers can check that objects are listed in the order they
// had in the payload.
std::vector<uint32_t> ids(const RleObjects& objects) {
  std::vector<uint32_t> out;
  for (const auto& [id, info] : objects) out.push_back(id);
  return out;
}

// Which kind of error a call raises, or "ok".
template <class F>
std::string outcome(F&& f) {
  // Handlers are tried from top to bottom, so an error type that derives from another one listed
  // here has to stand above it; otherwise the base would catch it and the name returned would be
  // too general.
  try {
    f();
    return "ok";
  } catch (const CorruptFileError&) {
    return "corrupt";
  } catch (const NotImplementedError&) {
    return "not implemented";
  } catch (const InvalidArgumentError&) {
    return "invalid argument";
  } catch (const NameNotInChunkmapError&) {
    return "name not in map";
  } catch (const BinaryIdNotFountError&) {
    return "id not found";
  } catch (const ValueError&) {
    return "value";
  } catch (const RuntimeError&) {
    return "runtime";
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
}

// ---- files -----------------------------------------------------------------------------------

std::unique_ptr<OrvBinaryIOChunker> openRead(const std::string& path, uint64_t maxFrameBytes = uint64_t{16} << 30) {
  // maxFrameBytes bounds how much a frame may take up in memory. Its default of 16 GiB is built
  // from a 64-bit 16, since the shift would overflow an int.
  return OrvBinaryIOChunker::open(path, "rb", {.filename = path, .maxFrameBytes = maxFrameBytes});
}

// A reading chunker over a file that holds only image attributes (8 x 6 unless told).
std::unique_ptr<OrvBinaryIOChunker> emptyChunker(const TempDir& dir, uint32_t w = 8, uint32_t h = 6,
                                                 uint64_t maxFrameBytes = uint64_t{16} << 30) {
  // The size is part of the name, so chunkers of different sizes can share one directory without
  // overwriting each other's file.
  const std::string path = dir.file("empty_" + std::to_string(w) + "_" + std::to_string(h) + ".tqv");
  auto wr = OrvBinaryIOChunker::open(path, "wb");
  wr->setImageAttributes(ImageAttributes::create(w, h, 1, 16, 1));
  // Has to come before the file is opened for reading below.
  wr->finalize();
  return openRead(path, maxFrameBytes);
}

struct RleLayer {
  uint32_t id;
  // tag ends up in strFileTag, from which frame chunk names are built: "RleBin" gives
  // CustomDataSeq|RleBin|0! for frame 0.
  std::string tag, name = "Layer", uuid = "{00000000-0000-0000-0000-000000000000}";
  uint32_t color = 0;
};

// Builds the metadata document with one BinaryItem per layer, in the given order. extra goes into
// each item after the regular fields, which lets a test add a field the decoder does not know.
// Values are pasted in unescaped, so names and tags must not contain quotes or markup characters.
std::string rleMetadataXml(const std::vector<RleLayer>& layers, const std::string& extra = "") {
  auto scalar = [](const std::string& tag, const std::string& runtype, const std::string& value) {
    return "<" + tag + " runtype=\"" + runtype + "\" value=\"" + value + "\"/>";
  };
  std::string items;
  for (const auto& l : layers) {
    items += "<BinaryItem runtype=\"CLxListVariant\">" + scalar("uiBinLayerID", "qx_uint32", std::to_string(l.id)) +
             scalar("strUuid", "CQxStringW", l.uuid) + scalar("uiState", "qx_uint32", "65536") +
             scalar("uiColor", "qx_uint32", std::to_string(l.color)) + scalar("strName", "CQxStringW", l.name) +
             scalar("strCompName", "CQxStringW", "Segmentation") + scalar("uiCompOrder", "qx_uint32", "2") +
             scalar("strFileTag", "CQxStringW", l.tag) + scalar("uiColorMode", "qx_uint32", "4") + extra +
             "</BinaryItem>";
  }
  return "<variant runtype=\"CLxListVariant\"><BinaryMetadata_v1 runtype=\"CLxListVariant\">" + items +
         "</BinaryMetadata_v1></variant>";
}

// Fills in what the tests vary and leaves the rest at its defaults, among them 32 bits per label
// and zlib level 6. The uuid follows from the id, so items with different ids differ there as
// well.
BinaryRasterMetadataItem rasterItem(int64_t id, int64_t w, int64_t h, int64_t tile, const std::string& name = "Mask") {
  BinaryRasterMetadataItem r;
  r.binWidth = w;
  r.binHeight = h;
  r.binTileWidth = r.binTileHeight = tile;
  r.binLayerId = id;
  r.binName = name;
  r.binUuid = "{uuid-" + std::to_string(id) + "}";
  r.binComp = "Segmentation";
  return r;
}

// A new file of `labels`' size holding one raster layer `id` in `tile`-pixel tiles, frame 0 written;
// the caller adds what else it needs and finalizes.
std::unique_ptr<OrvBinaryIOChunker> writeRasterLayer(const std::string& path, int64_t id, const LabelArray& labels,
                                                     int64_t tile, int32_t bits) {
  const auto w = static_cast<int64_t>(labels.width), h = static_cast<int64_t>(labels.height);
  auto c = OrvBinaryIOChunker::open(path, "wb");
  // bits goes to the image attributes only. The layer's own bit depth stays at the item's default
  // of 32, which is why its tiles hold four bytes per label whatever bits says.
  c->setImageAttributes(ImageAttributes::create(static_cast<uint32_t>(w), static_cast<uint32_t>(h), 1, bits, 1));
  // The metadata must be set before the labels: writing raster data for an id that has no raster
  // item raises BinaryIdNotFountError.
  c->setChunk(TQV_CHUNK_NAME_BinaryMetadata_v2, BinaryRasterMetadata({rasterItem(id, w, h, tile)}).to_json());
  c->setBinaryRasterData(id, 0, labels);
  return c;
}

// Inflates one tile chunk and views it as 32-bit labels in row order. bytesExpected must be a
// multiple of 4, because out holds raw.size() / 4 labels while memcpy copies every raw byte.
std::vector<uint32_t> inflateTile(const std::string& payload, uint64_t bytesExpected) {
  const std::string raw = detail::zlibInflateExact(bytes(payload), bytesExpected);
  std::vector<uint32_t> out(raw.size() / 4);
  std::memcpy(out.data(), raw.data(), raw.size());
  return out;
}

// Two overlapping objects on an 8 x 6 image: 1 on rows 1-2, 2 on rows 2-3; they share x 3-4 of row 2.
const std::vector<Obj> kOverlap = {
    {1, {{1, {{1, 4}}}, {2, {{1, 4}}}}},
    {2, {{2, {{3, 3}}}, {3, {{3, 3}}}}},
};
// The image of kOverlap drawn in its own order: where the two objects meet, at x 3 and 4 of row 2,
// the later one, 2, replaces 1.
const LabelArray kOverlapLabels = grid({
    {0, 0, 0, 0, 0, 0, 0, 0},
    {0, 1, 1, 1, 1, 0, 0, 0},
    {0, 1, 1, 2, 2, 2, 0, 0},
    {0, 0, 0, 2, 2, 2, 0, 0},
    {0, 0, 0, 0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0, 0, 0, 0},
});

}  // namespace

// ---- RLE decoding ------------------------------------------------------------------------------

TEST(RleDecode, DrawsRunsInsideTheWindowAndSkipsObjectsOutsideIt) {
  TempDir dir;
  auto c = emptyChunker(dir);
  // 3 lies right of x 5; its box says so, and a window that ends before it never reads its rows.
  const Obj right = {3, {{4, {{6, 2}}}, {5, {{6, 2}}}}};
  // 4 claims a box in the bottom-right corner while its run lies top-left: the box decides.
  const Obj lyingBox = {4, {{1, {{0, 3}}}}, std::array<uint32_t, 4>{6, 4, 8, 6}};
  // 5 has a run from x 0 to 5 on row 1, one wholly left of x 3 on row 2 and one from x 1 to 4
  // on row 3.
  const Obj straddling = {5, {{1, {{0, 6}}}, {2, {{0, 2}}}, {3, {{1, 4}}}}};
  // 6 covers rows 0 and 4 whole and x 2-3 of row 5.
  const Obj rows = {6, {{0, {{0, 8}}}, {4, {{0, 8}}}, {5, {{2, 2}}}}};
  // listed gives the ids expected back, in payload order. An object skipped by the window must be
  // missing from it, not just undrawn.
  struct Case {
    const char* name;
    uint32_t version;
    std::vector<Obj> objects;
    std::optional<Rect> rect;
    LabelArray expected;
    std::vector<uint32_t> listed;
  };
  // Expected grids are in window coordinates. For the run straddling the left edge, the window
  // shows x 3 to 6 of rows 1 to 3: the run over x 0 to 5 leaves three labels at the left of the
  // first row, and the run over x 1 to 4 leaves two in the last. The window {6, 4, 10, 10} shrinks
  // to 2 x 2 on the 8 x 6 image; its second row is empty because object 6 has only x 2 and 3
  // there.
  const std::vector<Case> cases = {
      {"overlap v3: the later object wins", 3, kOverlap, std::nullopt, kOverlapLabels, {1, 2}},
      {"overlap v2: the later object wins", 2, kOverlap, std::nullopt, kOverlapLabels, {1, 2}},
      {"overlap, other order",
       3,
       {kOverlap[1], kOverlap[0]},
       std::nullopt,
       grid({{0, 0, 0, 0, 0, 0, 0, 0},
             {0, 1, 1, 1, 1, 0, 0, 0},
             {0, 1, 1, 1, 1, 2, 0, 0},
             {0, 0, 0, 2, 2, 2, 0, 0},
             {0, 0, 0, 0, 0, 0, 0, 0},
             {0, 0, 0, 0, 0, 0, 0, 0}}),
       {2, 1}},
      {"window skips the object right of it",
       3,
       {kOverlap[0], right},
       Rect{0, 0, 5, 4},
       grid({{0, 0, 0, 0, 0}, {0, 1, 1, 1, 1}, {0, 1, 1, 1, 1}, {0, 0, 0, 0, 0}}),
       {1}},
      {"without a window every object is drawn",
       3,
       {kOverlap[0], right},
       std::nullopt,
       grid({{0, 0, 0, 0, 0, 0, 0, 0},
             {0, 1, 1, 1, 1, 0, 0, 0},
             {0, 1, 1, 1, 1, 0, 0, 0},
             {0, 0, 0, 0, 0, 0, 0, 0},
             {0, 0, 0, 0, 0, 0, 3, 3},
             {0, 0, 0, 0, 0, 0, 3, 3}}),
       {1, 3}},
      {"the box decides, not the runs", 3, {lyingBox}, Rect{0, 0, 4, 3}, LabelArray(3, 4), {}},
      {"run straddling the left edge",
       3,
       {straddling},
       Rect{3, 1, 4, 3},
       grid({{5, 5, 5, 0}, {0, 0, 0, 0}, {5, 5, 0, 0}}),
       {5}},
      {"rows outside the window are left out",
       3,
       {rows},
       Rect{0, 3, 8, 2},
       grid({{0, 0, 0, 0, 0, 0, 0, 0}, {6, 6, 6, 6, 6, 6, 6, 6}}),
       {6}},
      {"far edges are clipped to the image", 2, {rows}, Rect{6, 4, 10, 10}, grid({{6, 6}, {0, 0}}), {6}},
  };
  for (const auto& k : cases) {
    const std::string payload = rlePayload(Frame{k.version, 8, 6, k.objects});
    // Leaving out the object information must change neither the labels nor the list of ids; the
    // ids then simply map to empty optionals.
    for (bool noInfo : {false, true}) {
      SCOPED_TRACE(std::string(k.name) + (noInfo ? ", no object info" : ", object info"));
      auto [labels, objects] = c->rleChunkToArray(bytes(payload), k.rect, noInfo);
      EXPECT_LABELS(labels, k.expected);
      EXPECT_EQ(ids(objects), k.listed);
      for (const auto& [id, info] : objects) EXPECT_EQ(info.has_value(), !noInfo) << "object " << id;
    }
  }
}

// Checks box, status, seed, pixel count and centre. They are taken from all runs of an object, so
// a window that shows part of it must not change them.
TEST(RleDecode, ObjectInformationCountsTheWholeObject) {
  TempDir dir;
  auto c = emptyChunker(dir);
  using Info = RleObjectInfo;
  using P32 = std::pair<uint32_t, uint32_t>;
  using P64 = std::pair<uint64_t, uint64_t>;
  struct Case {
    const char* name;
    std::vector<Obj> objects;
    std::optional<Rect> rect;
    std::map<uint32_t, Info> expected;
  };
  // Centres are integer quotients. The straddling object sums to 16 in x and 10 in y over 8
  // pixels, which gives {2, 1}. An object without pixels has no centre, since there is nothing to
  // divide by. For the repeated id, the later run covers x 4 to 7 of row 5, so its centre is 22 /
  // 4 = 5 in x and 5 in y.
  const std::vector<Case> cases = {
      // seed = first run of the first row; center = ((2+3+4+0)/4, (3*4+5)/4).
      {"two rows",
       {{7, {{4, {{2, 3}}}, {5, {{0, 1}}}}, std::nullopt, 0x55}},
       std::nullopt,
       {{7, Info{{0, 4, 5, 6}, 0x55, P32{2, 4}, 4, P64{2, 4}}}}},
      // Only x 3-5 of row 1 is drawn, but all 8 pixels count: x sum 15 + 1, y sum 6 + 4.
      {"run straddling the window",
       {{5, {{1, {{0, 6}}}, {2, {{0, 2}}}}}},
       Rect{3, 1, 4, 3},
       {{5, Info{{0, 1, 6, 3}, 0, P32{0, 1}, 8, P64{2, 1}}}}},
      {"first row without runs has no seed",
       {{8, {{1, {}}, {2, {{1, 2}}}}, std::array<uint32_t, 4>{1, 1, 3, 3}}},
       std::nullopt,
       {{8, Info{{1, 1, 3, 3}, 0, std::nullopt, 2, P64{1, 2}}}}},
      {"no rows at all",
       {{9, {}, std::array<uint32_t, 4>{0, 0, 1, 1}, 3}},
       std::nullopt,
       {{9, Info{{0, 0, 1, 1}, 3, std::nullopt, 0, std::nullopt}}}},
      {"a repeated id keeps the later object",
       {{9, {{0, {{0, 1}}}}}, {9, {{5, {{4, 4}}}}}},
       std::nullopt,
       {{9, Info{{4, 5, 8, 6}, 0, P32{4, 5}, 4, P64{5, 5}}}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    for (uint32_t version : {2u, 3u}) {
      auto [labels, objects] = c->rleChunkToArray(bytes(rlePayload(Frame{version, 8, 6, k.objects})), k.rect);
      // Comparing the sizes first catches objects that should not be there, which the loop over
      // the expected ids would miss. The assertions stop the test before an absent entry is
      // dereferenced.
      ASSERT_EQ(objects.size(), k.expected.size());
      for (const auto& [id, info] : k.expected) {
        const auto* got = objects.find(id);
        ASSERT_NE(got, nullptr) << id;
        ASSERT_TRUE(got->has_value());
        // The first star follows the pointer from find, the second opens the optional.
        EXPECT_EQ(**got, info) << "object " << id << ": pixels " << (*got)->pixels;
      }
    }
  }
}

// The two supported versions differ in record size, 44 against 36 bytes. Reading one with the
// other's size would misplace the rows, so equal labels and equal object information show that the
// right size was used.
TEST(RleDecode, VersionsTwoAndThreeDecodeAlikeAndOthersAreRefused) {
  TempDir dir;
  auto c = emptyChunker(dir);
  auto v2 = c->rleChunkToArray(bytes(rlePayload(Frame{2, 8, 6, kOverlap})));
  auto v3 = c->rleChunkToArray(bytes(rlePayload(Frame{3, 8, 6, kOverlap})));
  EXPECT_LABELS(v2.first, kOverlapLabels);
  EXPECT_LABELS(v3.first, kOverlapLabels);
  for (uint32_t id : {1u, 2u}) EXPECT_EQ(*v2.second.find(id), *v3.second.find(id));
  for (uint32_t version : {0u, 1u, 4u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(version);
    std::string body;
    detail::putLE(body, version);  // nothing else: the version alone decides
    EXPECT_THROW(c->rleChunkToArray(bytes(rlePayload(body))), NotImplementedError);
    // A complete, well-formed frame is refused just as the bare version is, so the refusal does
    // not come from missing data.
    EXPECT_THROW(c->rleChunkToArray(bytes(rlePayload(Frame{version, 8, 6, kOverlap}))), NotImplementedError);
  }
}

// Fewer than four bytes cannot hold the length in front of the stream. The payload then counts as
// having no objects, and the image size comes from the file's attributes, here 8 x 6.
TEST(RleDecode, PayloadShorterThanFourBytesIsAnEmptyImageOfTheFrameSize) {
  TempDir dir;
  auto c = emptyChunker(dir);
  for (size_t n = 0; n < 4; ++n) {
    SCOPED_TRACE(n);
    const std::string payload(n, '\x78');
    auto [whole, none] = c->rleChunkToArray(bytes(payload));
    EXPECT_LABELS(whole, LabelArray(6, 8));
    EXPECT_TRUE(none.empty());
    // The window is still clipped: of 10 rows starting at row 1, only 5 exist, so the result is 5
    // rows of 3.
    auto [part, none2] = c->rleChunkToArray(bytes(payload), Rect{2, 1, 3, 10});
    EXPECT_LABELS(part, LabelArray(5, 3));
  }
}

// The body is whatever the file says: counts, sizes and coordinates that do not fit are clipped
// or refused with a typed error, never read or written past an end, never looped on.
TEST(RleDecode, HostileBodiesAreClippedOrRefused) {
  TempDir dir;
  // A limit of 1 MiB lets small payloads reach it, both through the inflated body and through the
  // label image.
  auto c = emptyChunker(dir, 8, 6, /*maxFrameBytes=*/1 << 20);
  const Obj one = {1, {{1, {{1, 2}}}, {2, {{1, 2}}}}};
  auto withObj = [](Obj o) { return Frame{3, 8, 6, {std::move(o)}}; };
  Obj nbytesSmall = one;
  // Less than the 36 bytes of the record itself; stepping by it would land inside the same record.
  nbytesSmall.nbytes = 20;
  Obj nbytesPastEnd = one;
  nbytesPastEnd.nbytes = 4000;
  Obj nbytesOverflow = one;
  nbytesOverflow.nbytes = 0xFFFFFFFF;
  Obj rowsOverrun = one;
  // 44 bytes hold the record and one row header, so the first run already lies outside the object
  // although the body goes on.
  rowsOverrun.nbytes = 36 + 8;  // the first row header only
  // A row size computed in 32 bits would come out as 8 + 8 * (2^32 - 1) = 2^35, which wraps to 0
  // and would pass a naive bounds check.
  Obj hugeSegments = {1, {{1, {{1, 2}}, 0xFFFFFFFF}}};
  // The box covers the whole image, so the object is not skipped, but its only row lies below the
  // three-row window. The segment count must be checked even when the row is merely stepped over.
  Obj hugeSegmentsOutside = {1, {{5, {{1, 2}}, 0xFFFFFFFF}}, std::array<uint32_t, 4>{0, 0, 8, 6}};
  Obj hugeRows = one;
  hugeRows.nrows = 0xFFFFFFFF;
  // The first run starts far right of the image and its end wraps to 0x10 in 32 bits, so it must
  // draw nothing. The second ends at 2^32 + 1, which wraps to 1, yet has to fill x 2 to 7.
  const Obj wrapping = {1, {{1, {{0xFFFFFFF0, 0x20}}}, {2, {{2, 0xFFFFFFFF}}}}, std::array<uint32_t, 4>{0, 0, 8, 6}};
  // Row 6 is the first one below the image. For row 2^32 - 1, adding 1 in 32 bits gives 0, so
  // comparing y + 1 with the height would let it through.
  const Obj farRows = {1, {{6, {{0, 8}}}, {0xFFFFFFFF, {{0, 8}}}}, std::array<uint32_t, 4>{0, 0, 8, 6}};
  Frame countHuge = withObj(one);
  countHuge.objCount = 0xFFFFFFFF;
  const std::string good = rlePayload(withObj(one));
  // A valid header without objects followed by zeros up to 2 MiB. It compresses to very little, so
  // only the inflated size can reveal that it is over the limit.
  std::string zeros = rleBody(Frame{3, 8, 6, {}});
  zeros.resize(2 << 20, '\0');  // inflates past the 1 MiB limit

  struct Case {
    const char* name;
    std::string payload;
    std::optional<Rect> rect;
    std::string expected;              // outcome()
    std::optional<LabelArray> labels;  // when it decodes
  };
  // The size cases: 2^31 * 2^31 * 4 is 2^64, which is 0 in 64 bits, and 1024 x 512 labels of 4
  // bytes are 2 MiB against the 1 MiB limit. The huge header is refused even though its window is
  // only 8 x 6. The cut bodies keep 10 of the 28 header bytes, and 20 of the 36 record bytes. The
  // bad stream is given its length of 21 because the literal contains zero bytes that would
  // otherwise end it.
  const std::vector<Case> cases = {
      {"nbytes smaller than the record", rlePayload(withObj(nbytesSmall)), std::nullopt, "corrupt"},
      {"nbytes past the end", rlePayload(withObj(nbytesPastEnd)), std::nullopt, "corrupt"},
      {"nbytes past the end, object skipped", rlePayload(withObj(nbytesPastEnd)), Rect{5, 4, 3, 2}, "corrupt"},
      {"nbytes 2^32 - 1", rlePayload(withObj(nbytesOverflow)), std::nullopt, "corrupt"},
      {"rows overrun the object's bytes", rlePayload(withObj(rowsOverrun)), std::nullopt, "corrupt"},
      {"nsegments huge", rlePayload(withObj(hugeSegments)), std::nullopt, "corrupt"},
      {"nsegments huge on a skipped row", rlePayload(withObj(hugeSegmentsOutside)), Rect{0, 0, 8, 3}, "corrupt"},
      {"nrows huge", rlePayload(withObj(hugeRows)), std::nullopt, "corrupt"},
      {"object count huge", rlePayload(countHuge), std::nullopt, "corrupt"},
      {"x + n past 2^32 is clipped", rlePayload(withObj(wrapping)), std::nullopt, "ok",
       grid({{0, 0, 0, 0, 0, 0, 0, 0},
             {0, 0, 0, 0, 0, 0, 0, 0},
             {0, 0, 1, 1, 1, 1, 1, 1},
             {0, 0, 0, 0, 0, 0, 0, 0},
             {0, 0, 0, 0, 0, 0, 0, 0},
             {0, 0, 0, 0, 0, 0, 0, 0}})},
      {"rows below the image are dropped", rlePayload(withObj(farRows)), std::nullopt, "ok", LabelArray(6, 8)},
      {"width x height 2^32 - 1 squared", rlePayload(Frame{3, 0xFFFFFFFF, 0xFFFFFFFF, {one}}), Rect{0, 0, 8, 6},
       "corrupt"},
      {"width x height x 4 wraps to 0", rlePayload(Frame{3, 0x80000000, 0x80000000, {one}}), std::nullopt, "corrupt"},
      {"label image over the frame limit", rlePayload(Frame{3, 1024, 512, {one}}), std::nullopt, "corrupt"},
      {"body inflates past the limit", rlePayload(zeros), std::nullopt, "runtime"},
      {"truncated stream", good.substr(0, good.size() - 6), std::nullopt, "runtime"},
      {"bad zlib", std::string("\x20\0\0\0not a zlib stream", 21), std::nullopt, "runtime"},
      {"header cut short", rlePayload(rleBody(withObj(one)).substr(0, 10)), std::nullopt, "corrupt"},
      {"record cut short", rlePayload(rleBody(withObj(one)).substr(0, 28 + 20)), std::nullopt, "corrupt"},
      {"window origin outside the image", good, Rect{8, 0, 1, 1}, "invalid argument"},
      {"negative window", good, Rect{0, 0, -1, 1}, "invalid argument"},
  };
  for (const auto& k : cases) {
    for (bool noInfo : {false, true}) {
      SCOPED_TRACE(std::string(k.name) + (noInfo ? ", no object info" : ", object info"));
      std::optional<LabelArray> got;
      // got is assigned only when the call returns, so it stays empty after an error and the label
      // comparison below is skipped.
      EXPECT_EQ(outcome([&] { got = c->rleChunkToArray(bytes(k.payload), k.rect, noInfo).first; }), k.expected);
      if (k.labels && got) {
        EXPECT_LABELS(*got, *k.labels);
      }
    }
  }
  // The clipped run still counts in full.
  auto [labels, objects] = c->rleChunkToArray(bytes(rlePayload(withObj(wrapping))));
  // 32 + 4294967295 = 4294967327 does not fit in 32 bits, so the sum is made in 64 bits and the
  // pixel count has to be as well.
  EXPECT_EQ((*objects.find(1))->pixels, uint64_t{0x20} + 0xFFFFFFFF);
}

// ---- RLE layers in a file ----------------------------------------------------------------------

namespace {

// A finished file with two RLE layers, shared by the layer tests. dir is declared before path
// because members are initialized in that order and path is made from it.
struct RleFile {
  TempDir dir;
  std::string path = dir.file("rle.tqv");
  std::string frame0 = rlePayload(Frame{3, 8, 6, kOverlap});

  // Layer 6 ("Other") comes first and has a frame 0 too short to hold a version; layer 5
  // ("RleBin") has frame 0 only.
  explicit RleFile(uint32_t version = 3) {
    // Encodes the frame again in the requested version; the member's initializer used version 3.
    frame0 = rlePayload(Frame{version, 8, 6, kOverlap});
    auto w = OrvBinaryIOChunker::open(path, "wb");
    w->setImageAttributes(ImageAttributes::create(8, 6, 1, 16, 2));
    w->setChunk(TQV_CHUNK_NAME_BinaryMetadata_v1,
                rleMetadataXml({{6, "Other", "Cells", "{u6}", 0x00FF00}, {5, "RleBin", "Nuclei", "{u5}", 0x0000FF}}));
    w->setChunk("CustomDataSeq|Other|0!", "ab");
    w->setChunk("CustomDataSeq|RleBin|0!", frame0);
    w->finalize();
  }
};

}  // namespace

// readBinaryRleData is the strict read: a missing frame and an unknown layer raise different
// errors. binaryRleData is the tolerant one and answers both with zeros of the size the window
// would have had.
TEST(RleLayers, StrictReadsRaiseAndTolerantReadsGiveEmptyImages) {
  RleFile f;
  auto c = openRead(f.path);
  auto [labels, objects] = c->readBinaryRleData(5, 0);
  EXPECT_LABELS(labels, kOverlapLabels);
  EXPECT_EQ(ids(objects), (std::vector<uint32_t>{1, 2}));
  // The window starts at row 3, where the box of object 1 ends (its bottom is exclusive), so only
  // object 2 is listed. The last argument leaves out the object information.
  auto [part, partObjects] = c->readBinaryRleData(5, 0, Rect{3, 3, 5, 3}, true);
  EXPECT_LABELS(part, crop(kOverlapLabels, 3, 3, 5, 3));
  EXPECT_EQ(ids(partObjects), (std::vector<uint32_t>{2}));
  EXPECT_FALSE(partObjects.find(2)->has_value());

  EXPECT_THROW(c->readBinaryRleData(5, 1), NameNotInChunkmapError);
  try {
    c->readBinaryRleData(99, 0);
    ADD_FAILURE() << "no error";
  } catch (const BinaryIdNotFountError& e) {
    EXPECT_STREQ(e.what(), "Binary Id not found: 99");
    // The id is also carried as a field, so callers need not parse it out of the message.
    EXPECT_EQ(e.binid, 99);
  }
  struct Case {
    int64_t id;
    uint64_t frame;
    std::optional<Rect> rect;
    LabelArray expected;
  };
  for (const auto& k : std::vector<Case>{{5, 1, std::nullopt, LabelArray(6, 8)},
                                         {5, 1, Rect{2, 1, 3, 10}, LabelArray(5, 3)},
                                         {99, 0, std::nullopt, LabelArray(6, 8)},
                                         {5, 0, Rect{1, 1, 3, 2}, crop(kOverlapLabels, 1, 1, 3, 2)}}) {
    SCOPED_TRACE(std::to_string(k.id) + "/" + std::to_string(k.frame));
    auto [l, o] = c->binaryRleData(k.id, k.frame, k.rect);
    EXPECT_LABELS(l, k.expected);
    // Only layer 5, frame 0 exists, so it alone may list objects; the tolerated failures must give
    // an empty list along with the zeros.
    EXPECT_EQ(o.empty(), k.id != 5 || k.frame != 0);
  }
}

// Layer 6 comes first in the metadata, but its frame 0 yields no version, so the search has to go
// on to layer 5. A file without RLE layers reports 0.
TEST(RleLayers, VersionComesFromTheFirstLayerWithAFrameZero) {
  for (uint32_t version : {2u, 3u}) {
    SCOPED_TRACE(version);
    RleFile f(version);
    EXPECT_EQ(openRead(f.path)->rleBinaryVersion(), version);
  }
  TempDir dir;
  EXPECT_EQ(emptyChunker(dir)->rleBinaryVersion(), 0u);
}

// ---- raster layers -------------------------------------------------------------------------------

TEST(RasterTiles, LayerOf1500By1000IsStoredAsTwo1024Tiles) {
  TempDir dir;
  const std::string path = dir.file("raster.tqv");
  const LabelArray labels = pattern(1000, 1500);
  {
    // The inner scope destroys the writer before the file is opened for reading.
    auto w = writeRasterLayer(path, 3, labels, 1024, 16);
    w->finalize();
  }
  auto c = openRead(path);
  std::vector<std::string> tileNames;
  for (const auto& e : c->chunkmap())
    if (e.name.find("RasterBinary") != std::string::npos) tileNames.push_back(e.name);
  // Names carry layer, tile row and tile column, then the frame. 1500 columns need two tiles of
  // 1024 and 1000 rows need one, hence row 0 with columns 0 and 1.
  EXPECT_THAT(tileNames, ::testing::UnorderedElementsAre("CustomDataSeq|TiledRasterBinaryData_3_0_0|0!",
                                                         "CustomDataSeq|TiledRasterBinaryData_3_0_1|0!"));
  for (uint64_t col : {0u, 1u}) {
    SCOPED_TRACE(col);
    const auto* e = c->chunkmap().find("CustomDataSeq|TiledRasterBinaryData_3_0_" + std::to_string(col) + "|0!");
    ASSERT_NE(e, nullptr);
    const std::string payload = ChunkerTestAccess::readChunk(*c, e->position);
    EXPECT_EQ(static_cast<uint64_t>(e->size), payload.size());  // the map holds the compressed length
    // Tiles at the edge are stored at full size too, so both must inflate to exactly 1024 * 1024 *
    // 4 bytes.
    const auto tile = inflateTile(payload, 1024 * 1024 * 4);
    // The second tile holds the remaining 1500 - 1024 = 476 columns; the others are padding.
    const uint64_t dataColumns = col == 0 ? 1024 : 476;
    uint64_t mismatches = 0, zeroRowsAtEnd = 0;
    for (uint64_t y = 0; y < 1024; ++y) {
      bool rowZero = true;
      for (uint64_t x = 0; x < 1024; ++x) {
        const uint32_t v = tile[y * 1024 + x];
        // Outside the layer the tile must hold 0. The pattern has no zero label, so padding cannot
        // be mistaken for data.
        const uint32_t want = (y < 1000 && x < dataColumns) ? labels.at(y, col * 1024 + x) : 0;
        mismatches += v != want;
        rowZero = rowZero && v == 0;
      }
      // Starts again at 0 after each row with a label, so what remains after the loop counts only
      // the zero rows at the bottom: 1024 - 1000 = 24.
      zeroRowsAtEnd = rowZero ? zeroRowsAtEnd + 1 : 0;
    }
    EXPECT_EQ(mismatches, 0u);
    EXPECT_EQ(zeroRowsAtEnd, 24u);
    // The last data column is 475 of tile (0, 1); 548 zero columns follow.
    EXPECT_NE(tile[999 * 1024 + dataColumns - 1], 0u);
    if (col == 1) {
      EXPECT_EQ(tile[0 * 1024 + 476], 0u);
    }
  }
  EXPECT_LABELS(c->readBinaryRasterData(3, 0), labels);
  // The window crosses the border between the tiles at x 1024 and reaches below the layer, so its
  // 200 rows are cut to 100.
  EXPECT_LABELS(c->readBinaryRasterData(3, 0, Rect{1000, 900, 100, 200}), crop(labels, 1000, 900, 100, 100));
}

TEST(RasterTiles, WindowIsAssembledFromExactlyTheTilesItOverlaps) {
  TempDir dir;
  const std::string path = dir.file("tiles.tqv");
  const LabelArray labels = pattern(150, 200);  // 64-pixel tiles: 3 rows x 4 columns
  {
    auto w = writeRasterLayer(path, 2, labels, 64, 8);
    // Every tile but the four top-left ones is replaced by bytes too few to inflate to a tile.
    for (uint64_t r = 0; r < 3; ++r)
      for (uint64_t col = 0; col < 4; ++col) {
        // Leaves rows 0 and 1 of columns 0 and 1 intact, which together cover x and y from 0 to
        // 127.
        if (r < 2 && col < 2) continue;
        const std::string name = formatChunkName(TQV_CHUNK_FORMAT_TiledRasterBinaryData_4p, {2, r, col, 0});
        ChunkerTestAccess::appendChunk(*w, name, "not a tile");
      }
    w->finalize();
  }
  auto c = openRead(path);
  struct Case {
    Rect rect;
    std::string expected;
  };
  // The damaged tiles act as a tripwire: a window that succeeds cannot have inflated one. {40, 30,
  // 50, 60} ends at x 89 and y 89, inside the intact 128 x 128 area. Widening it to 100 ends at x
  // 139, in column 2, and a height of 100 ends at y 129, in row 2.
  for (const auto& k : std::vector<Case>{{{40, 30, 50, 60}, "ok"},           // straddles (0,0) (0,1) (1,0) (1,1)
                                         {{0, 0, 128, 128}, "ok"},           // exactly the four
                                         {{64, 64, 64, 64}, "ok"},           // tile (1,1) only
                                         {{40, 30, 100, 60}, "corrupt"},     // reaches column 2
                                         {{40, 30, 50, 100}, "corrupt"}}) {  // reaches row 2
    SCOPED_TRACE(std::to_string(k.rect.x) + "," + std::to_string(k.rect.y) + "," + std::to_string(k.rect.w) + "," +
                 std::to_string(k.rect.h));
    std::optional<LabelArray> got;
    EXPECT_EQ(outcome([&] { got = c->readBinaryRasterData(2, 0, k.rect); }), k.expected);
    if (got) {
      EXPECT_LABELS(*got, crop(labels, static_cast<uint64_t>(k.rect.x), static_cast<uint64_t>(k.rect.y),
                               static_cast<uint64_t>(k.rect.w), static_cast<uint64_t>(k.rect.h)));
    }
  }
}

// A read-only file keeps inflated tiles for later windows; 130 tiles of 16 pixels are more than
// it keeps, so threads reading windows all over the layer also meet evicted and re-read tiles.
TEST(RasterTiles, ConcurrentWindowsOfOneReadOnlyFileAgreeWithTheLabels) {
  TempDir dir;
  const std::string path = dir.file("shared_tiles.tqv");
  const LabelArray labels = pattern(150, 200);
  // The temporary writer is destroyed at the end of this statement, before the file is opened for
  // reading.
  writeRasterLayer(path, 2, labels, 16, 8)->finalize();
  auto c = openRead(path);
  // Threads only count mismatches here, and the main thread asserts once after joining. The
  // counter is atomic because several threads may raise it at once.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (uint64_t t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (uint64_t i = 0; i < 60; ++i) {
        // x stays below 170 and y below 120, so a 30 x 30 window fits inside the 200 x 150 layer
        // without clipping. The offsets from t send the threads to different tiles at the same
        // time.
        const uint64_t x = (i * 37 + t * 11) % 170, y = (i * 23 + t * 7) % 120;
        const LabelArray got =
            c->readBinaryRasterData(2, 0, Rect{static_cast<int64_t>(x), static_cast<int64_t>(y), 30, 30});
        if (!(got == crop(labels, x, y, 30, 30))) ++wrong;
      }
    });
  // Joining comes before wrong is read, and before the chunker and labels the threads use by
  // reference go out of scope.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LABELS(c->readBinaryRasterData(2, 0), labels);
}

// binaryRasterData tries to serve an id from either kind of layer and falls back to zeros.
// readBinaryRasterData knows raster layers only, so the same ids raise errors there.
TEST(RasterTiles, CombinedReadServesRasterAndRleLayersAndZerosOtherwise) {
  TempDir dir;
  const std::string path = dir.file("combined.tqv");
  const LabelArray raster = pattern(6, 8);
  const std::string rle = rlePayload(Frame{2, 8, 6, kOverlap});
  {
    auto w = OrvBinaryIOChunker::open(path, "wb");
    w->setImageAttributes(ImageAttributes::create(8, 6, 1, 16, 2));
    // Layer 7 is listed in the metadata but has no frame chunk, which tests a known layer without
    // data as opposed to an unknown id.
    w->setChunk(TQV_CHUNK_NAME_BinaryMetadata_v1, rleMetadataXml({{5, "RleBin"}, {7, "NoFrames"}}));
    w->setChunk("CustomDataSeq|RleBin|0!", rle);
    w->setChunk(TQV_CHUNK_NAME_BinaryMetadata_v2, BinaryRasterMetadata({rasterItem(9, 8, 6, 4)}).to_json());
    w->setBinaryRasterData(9, 0, raster);
    EXPECT_THROW(w->setBinaryRasterData(5, 0, raster), BinaryIdNotFountError);  // an RLE layer is not a raster one
    w->finalize();
  }
  auto c = openRead(path);
  struct Case {
    const char* name;
    int64_t id;
    uint64_t frame;
    std::optional<Rect> rect;
    LabelArray expected;
  };
  // Ids 5 and 7 are RLE layers, 9 is a raster layer and 42 exists nowhere. Zeros come back in the
  // clipped window size: {6, 4, 9, 9} leaves 2 x 2 of the 8 x 6 image.
  const std::vector<Case> cases = {
      {"raster layer", 9, 0, std::nullopt, raster},
      {"raster layer, window", 9, 0, Rect{3, 2, 4, 3}, crop(raster, 3, 2, 4, 3)},
      {"RLE-only layer", 5, 0, std::nullopt, kOverlapLabels},
      {"RLE-only layer, window", 5, 0, Rect{2, 1, 3, 2}, crop(kOverlapLabels, 2, 1, 3, 2)},
      {"RLE layer without the frame", 7, 0, Rect{1, 1, 2, 2}, LabelArray(2, 2)},
      {"raster layer without the frame", 9, 1, std::nullopt, LabelArray(6, 8)},
      {"unknown id", 42, 0, std::nullopt, LabelArray(6, 8)},
      {"unknown id, window", 42, 0, Rect{6, 4, 9, 9}, LabelArray(2, 2)},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_LABELS(c->binaryRasterData(k.id, k.frame, k.rect), k.expected);
  }
  // An RLE layer counts as an unknown id for the strict raster read, while a known raster layer
  // without that frame or level fails on the chunk name.
  EXPECT_EQ(outcome([&] { c->readBinaryRasterData(5, 0); }), "id not found");
  EXPECT_EQ(outcome([&] { c->readBinaryRasterData(42, 0); }), "id not found");
  EXPECT_EQ(outcome([&] { c->readBinaryRasterData(9, 1); }), "name not in map");
  EXPECT_EQ(outcome([&] { c->readDownsampledBinaryRasterData(9, 0, 4); }), "name not in map");
  // Level 4 of an 8-pixel image: no stored level, so the RLE decode halved once.
  EXPECT_LABELS(c->downsampledBinaryRasterData(5, 0, 4), BaseChunker::scale_2xN_down_00(kOverlapLabels, 1));
  // An 8-pixel image has no levels to store, so the raster layer's pyramid is complete.
  EXPECT_TRUE(c->hasDownsampledBinaryRasterData());
  // A level of 0 is an invalid argument, not missing data, so even the tolerant read raises an
  // error.
  EXPECT_THROW(c->downsampledBinaryRasterData(5, 0, 0), ValueError);
}

// ---- binary pyramid ------------------------------------------------------------------------------

TEST(BinaryPyramid, HalvingTakesTheTopLeftLabelOfEachBlock) {
  // Halving n times keeps the labels at multiples of 2^n and rounds the size down. From 5 x 5,
  // columns 0 and 2 of rows 0 and 2 remain, and 1 x 1 shrinks to nothing.
  const LabelArray four = grid({{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}, {13, 14, 15, 16}});
  const LabelArray five =
      grid({{1, 2, 3, 4, 5}, {6, 7, 8, 9, 10}, {11, 12, 13, 14, 15}, {16, 17, 18, 19, 20}, {21, 22, 23, 24, 25}});
  struct Case {
    const char* name;
    LabelArray in;
    int n;
    LabelArray expected;
  };
  const std::vector<Case> cases = {
      {"4 x 4 once", four, 1, grid({{1, 3}, {9, 11}})},
      {"4 x 4 twice", four, 2, grid({{1}})},
      {"5 x 5 once: last row and column unused", five, 1, grid({{1, 3}, {11, 13}})},
      {"zero times", four, 0, four},
      {"1 x 1 once", grid({{7}}), 1, LabelArray(0, 0)},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_LABELS(BaseChunker::scale_2xN_down_00(k.in, k.n), k.expected);
  }
  LabelArray big(3, 3);
  // The first argument is the target. Half of 4 x 4 is 2 x 2, so a 3 x 3 target is refused.
  EXPECT_THROW(BaseChunker::_downsample_2x_00(big, four), ValueError);
}

// A level is named after the size the power size shrinks to. With 2048, level 1024 halves the
// layer once, 512 twice, 256 three times and 64 five times. Strict reads need the stored level;
// tolerant reads derive it when it is missing.
TEST(BinaryPyramid, GeneratedLevelsAreReadAndMissingOnesFallBack) {
  TempDir dir;
  const LabelArray labels = pattern(700, 1200);  // power size 2048: levels 1024 and 512
  const LabelArray half = BaseChunker::scale_2xN_down_00(labels, 1);
  const LabelArray quarter = BaseChunker::scale_2xN_down_00(labels, 2);
  enum class Stored { All, Only1024, None };
  // Writes the same layer with all, one or none of its levels stored and returns a reader for it.
  // The variant is part of the file name, so the three files do not collide.
  auto write = [&](Stored stored) {
    const std::string path = dir.file("pyramid" + std::to_string(static_cast<int>(stored)) + ".tqv");
    auto w = writeRasterLayer(path, 4, labels, 256, 16);
    EXPECT_FALSE(w->hasDownsampledBinaryRasterData());
    if (stored == Stored::All) w->generateAndSetDownsampledBinaryRasterData(4, 0, labels);
    if (stored == Stored::Only1024) w->setDownsampledBinaryRasterData(4, 0, 1024, half);
    // One level out of two is not enough: the pyramid counts as present only when both are stored.
    EXPECT_EQ(w->hasDownsampledBinaryRasterData(), stored == Stored::All);
    w->finalize();
    return openRead(path);
  };
  {
    auto c = write(Stored::All);
    EXPECT_TRUE(c->hasDownsampledBinaryRasterData());
    EXPECT_LABELS(c->readDownsampledBinaryRasterData(4, 0, 1024), half);
    EXPECT_LABELS(c->readDownsampledBinaryRasterData(4, 0, 512), quarter);
    EXPECT_EQ(quarter.height, 175u);
    EXPECT_EQ(quarter.width, 300u);
    // Level 256 is not stored: level 512 at the doubled window, halved once.
    EXPECT_LABELS(c->downsampledBinaryRasterData(4, 0, 256, Rect{10, 5, 40, 30}),
                  crop(BaseChunker::scale_2xN_down_00(labels, 3), 10, 5, 40, 30));
    EXPECT_LABELS(c->downsampledBinaryRasterData(4, 0, 512, Rect{100, 50, 30, 20}), crop(quarter, 100, 50, 30, 20));
  }
  {
    auto c = write(Stored::Only1024);
    EXPECT_FALSE(c->hasDownsampledBinaryRasterData());
    EXPECT_EQ(outcome([&] { c->readDownsampledBinaryRasterData(4, 0, 512); }), "name not in map");
    // Level 512 is derived here. Starting from the stored 1024 level or from the full layer gives
    // the same labels, since halving twice keeps exactly the labels at multiples of 4.
    EXPECT_LABELS(c->downsampledBinaryRasterData(4, 0, 512), quarter);
  }
  {
    auto c = write(Stored::None);
    // With no level stored, this window corresponds to x 400 to 519 and y 200 to 279 of the full
    // layer, of which one label in each 4 x 4 block is kept.
    EXPECT_LABELS(c->downsampledBinaryRasterData(4, 0, 512, Rect{100, 50, 30, 20}), crop(quarter, 100, 50, 30, 20));
    EXPECT_LABELS(c->downsampledBinaryRasterData(4, 0, 1024), half);
    EXPECT_LABELS(c->downsampledBinaryRasterData(77, 0, 512), LabelArray(175, 300));  // unknown id: zeros
  }
  {
    // Levels made from the full layer keep one label of every 2^k x 2^k block; with blocks larger
    // than the 16-pixel tiles, only the tiles holding kept labels are read.
    const std::string path = dir.file("small_tiles.tqv");
    writeRasterLayer(path, 4, labels, 16, 16)->finalize();
    auto c = openRead(path);
    // 2048 / 64 = 32, so one label of each 32 x 32 block is kept and blocks span two 16-pixel
    // tiles each way. The result has 1200 / 32 = 37 columns and 700 / 32 = 21 rows, rounded down.
    EXPECT_LABELS(c->downsampledBinaryRasterData(4, 0, 64), BaseChunker::scale_2xN_down_00(labels, 5));
    EXPECT_LABELS(c->downsampledBinaryRasterData(4, 0, 64, Rect{3, 2, 11, 9}),
                  crop(BaseChunker::scale_2xN_down_00(labels, 5), 3, 2, 11, 9));
    // Level 256 is 150 columns by 87 rows, so the window, asked for at 500 x 500 from (7, 1), is
    // clipped to 143 x 86 on both sides.
    EXPECT_LABELS(c->downsampledBinaryRasterData(4, 0, 256, Rect{7, 1, 500, 500}),
                  crop(BaseChunker::scale_2xN_down_00(labels, 3), 7, 1, 500, 500));
  }
}

// ---- metadata -------------------------------------------------------------------------------------

TEST(BinaryRleMetadata, DecodesTheVariantDocument) {
  const std::string xml = rleMetadataXml({{5, "RleBin", "Nuclei", "{u5}", 0x0000FF}, {6, "Other", "Cells"}});
  const auto meta = BinaryRleMetadata::from_var(xml);
  ASSERT_EQ(meta.size(), 2u);
  EXPECT_EQ(meta.binIdList(), (std::vector<int64_t>{5, 6}));
  const auto& a = meta[0];
  EXPECT_EQ(a.id(), 5);
  EXPECT_EQ(a.strUuid, "{u5}");
  EXPECT_EQ(a.uiState, BinaryItemStateFlags::eBinLayerSel);
  EXPECT_EQ(a.uiColor, 255);
  EXPECT_EQ(a.strName, "Nuclei");
  EXPECT_EQ(a.strCompName, "Segmentation");
  EXPECT_EQ(a.uiCompOrder, 2);
  EXPECT_EQ(a.strFileTag, "RleBin");
  EXPECT_EQ(a.uiColorMode, BinaryItemColorMode::eObjectsBinObjColors);
  EXPECT_EQ(a.dataChunkName(7), "CustomDataSeq|RleBin|7!");

  // An empty item is left out; a document without the sequence has no layers.
  std::string withEmpty = xml;
  withEmpty.insert(withEmpty.find("</BinaryMetadata_v1>"), "<BinaryItem runtype=\"CLxListVariant\"></BinaryItem>");
  EXPECT_EQ(BinaryRleMetadata::from_var(withEmpty).size(), 2u);
  EXPECT_TRUE(BinaryRleMetadata::from_var(std::string("<variant runtype=\"CLxListVariant\"></variant>")).empty());
  EXPECT_EQ(BinaryRleMetadata::from_var(rleMetadataXml({{3, "T"}})).binIdList(), std::vector<int64_t>{3});

  // An item field the decoder does not know makes the whole document fail instead of being
  // ignored.
  EXPECT_THROW(BinaryRleMetadata::from_var(rleMetadataXml({{3, "T"}}, "<uiExtra runtype=\"qx_uint32\" value=\"1\"/>")),
               ValueError);
  BinaryRleMetadataItem nonAscii = a;
  nonAscii.strFileTag = "Kern\xc3\xa9";
  // Chunk names are built from ASCII tags only, so a tag with an accented letter is refused when
  // the name is requested.
  EXPECT_THROW(nonAscii.dataChunkName(0), ValueError);
}

TEST(BinaryRleMetadata, FindsTheFirstItemOfAnIdAndDerivesRasterLayers) {
  // Items 0 and 2 share id 1 on purpose. Lookup by id returns the first of them, whereas the
  // matcher table ends up with the last.
  std::vector<BinaryRleMetadataItem> items(3);
  items[0].uiBinLayerID = 1;
  items[0].strName = "first";
  items[0].strFileTag = "A";
  items[1].uiBinLayerID = 2;
  items[1].strName = "Nuclei";
  items[1].strUuid = "{u2}";
  items[1].uiColor = 0x00FF00;
  items[1].uiState = 17;
  items[1].uiColorMode = 32;
  items[1].uiCompOrder = 4;
  items[1].strCompName = "Comp";
  items[1].strFileTag = "B";
  items[2].uiBinLayerID = 1;
  items[2].strName = "second";
  items[2].strFileTag = "C";
  const BinaryRleMetadata meta(items);
  ASSERT_NE(meta.findItemById(1), nullptr);
  EXPECT_EQ(meta.findItemById(1)->strName, "first");
  EXPECT_EQ(meta.findItemById(3), nullptr);

  // A later item with the same id replaces the earlier matcher and keeps its place.
  const auto dict = meta.dataChunkNameRegexDict();
  // Three items leave two entries, because the repeated id replaces a matcher and does not add
  // one.
  ASSERT_EQ(dict.size(), 2u);
  EXPECT_EQ(dict[0].first, 1);
  EXPECT_EQ(dict[1].first, 2);
  EXPECT_EQ(dict[0].second.match("CustomDataSeq|C|4!"), 4u);
  // The tag of the replaced first item no longer matches under id 1.
  EXPECT_EQ(dict[0].second.match("CustomDataSeq|A|4!"), std::nullopt);
  // Gives the layer id and the frame number of a chunk name, or nothing when no layer's matcher
  // accepts it.
  EXPECT_EQ(BaseChunker::isBinaryRleDataChunk(dict, "CustomDataSeq|B|12!"), (std::pair<int64_t, uint64_t>(2, 12)));
  EXPECT_EQ(BaseChunker::isBinaryRleDataChunk(dict, "CustomDataSeq|Z|12!"), std::nullopt);

  const BinaryRasterMetadata raster = meta.makeRasterMetadata(1500, 1000);
  ASSERT_EQ(raster.size(), 3u);
  // Conversion goes item by item and keeps order and duplicates, unlike the matcher table above.
  EXPECT_EQ(raster.binIdList(), (std::vector<int64_t>{1, 2, 1}));
  EXPECT_EQ(raster.binNameList(), (std::vector<std::string>{"first", "Nuclei", "second"}));
  BinaryRasterMetadataItem want;
  want.binWidth = 1500;
  want.binHeight = 1000;
  want.binTileWidth = want.binTileHeight = 1024;
  want.binLayerId = 2;
  want.binName = "Nuclei";
  want.binUuid = "{u2}";
  want.binComp = "Comp";
  want.binCompOrder = 4;
  want.binState = 17;
  want.binColor = 0x00FF00;
  want.binColorMode = 32;
  EXPECT_EQ(raster[1], want);
  EXPECT_EQ(raster[1].binCompressionId, "zlib");
  EXPECT_EQ(raster[1].binCompressionLevel, 6);
  EXPECT_EQ(raster[1].binBitdepth, 32);
  // The arguments are width, height, tile size and bit depth; without the last two, the defaults
  // are 1024 and 32.
  const auto custom = items[1].makeRasterMetadata(10, 20, 256, 8);
  EXPECT_EQ(custom.tileShape(), (std::pair<int64_t, int64_t>(256, 256)));
  EXPECT_EQ(custom.binBitdepth, 8);
}

TEST(BinaryRleMetadata, ChunkNameMatcherTakesTheTagLiterally) {
  struct Case {
    std::string tag, name;
    std::optional<uint64_t> frame;
  };
  // The name has to match from start to end, and the frame must be one or more digits, with no
  // sign or letter. Characters special to regular expressions stand for themselves, so "a.b" does
  // not accept "aXb". A number too large for 64 bits is no match and must not wrap to some other
  // frame.
  const std::vector<Case> cases = {
      {"T", "CustomDataSeq|T|0!", 0},
      {"T", "CustomDataSeq|T|123!", 123},
      {"T", "CustomDataSeq|T|!", std::nullopt},
      {"T", "CustomDataSeq|T|1!x", std::nullopt},
      {"T", "CustomDataSeq|U|1!", std::nullopt},
      {"T", "CustomDataSeq|T|1a!", std::nullopt},
      {"T", "CustomDataSeq|T|-1!", std::nullopt},
      {"T", "xCustomDataSeq|T|1!", std::nullopt},
      {"T", "CustomDataSeq|TT|1!", std::nullopt},
      {"T", "CustomDataSeq|T|99999999999999999999999!", std::nullopt},  // no frame index that large
      {"a.b", "CustomDataSeq|a.b|4!", 4},
      {"a.b", "CustomDataSeq|aXb|4!", std::nullopt},
      {"(x)+[y]*", "CustomDataSeq|(x)+[y]*|2!", 2},
      {"(x)+[y]*", "CustomDataSeq|xx[y]|2!", std::nullopt},
      {"", "CustomDataSeq||5!", 5},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.tag + " / " + k.name);
    BinaryRleMetadataItem item;
    item.uiBinLayerID = 5;
    item.strFileTag = k.tag;
    EXPECT_EQ(item.dataChunkNameRegex().match(k.name), k.frame);
    // Checks the opposite direction: the name built from the extracted frame must be the one that
    // was parsed.
    if (k.frame) {
      EXPECT_EQ(item.dataChunkName(*k.frame), k.name);
    }
  }
}

TEST(BinaryRasterMetadata, ToJsonIsByteExactAndReadsBack) {
  BinaryRasterMetadataItem a = rasterItem(3, 1000, 600, 1024, "Nuclei \xc3\xa9");
  a.binUuid = "{0A1B}";
  a.binComp = "Seg \"A\"\\";
  a.binCompOrder = 2;
  a.binState = 65536;
  a.binColor = 255;
  a.binColorMode = 32;
  BinaryRasterMetadataItem b = rasterItem(4, 8, 6, 4, "\xf0\x9f\x99\x82");
  b.binCompressionLevel = 9;
  const BinaryRasterMetadata meta({a, b});
  const std::string expected =
      R"([{"binWidth": 1000, "binHeight": 600, "binTileWidth": 1024, "binTileHeight": 1024, )"
      R"("binCompressionId": "zlib", "binCompressionLevel": 6, "binBitdepth": 32, "binLayerId": 3, )"
      R"("binName": "Nuclei \u00e9", "binUuid": "{0A1B}", "binComp": "Seg \"A\"\\", "binCompOrder": 2, )"
      R"("binState": 65536, "binColor": 255, "binColorMode": 32}, )"
      R"({"binWidth": 8, "binHeight": 6, "binTileWidth": 4, "binTileHeight": 4, )"
      R"("binCompressionId": "zlib", "binCompressionLevel": 9, "binBitdepth": 32, "binLayerId": 4, )"
      R"("binName": "\ud83d\ude42", "binUuid": "{uuid-4}", "binComp": "Segmentation", "binCompOrder": 0, )"
      R"("binState": 0, "binColor": 0, "binColorMode": 0}])";
  EXPECT_EQ(meta.to_json(), expected);
  EXPECT_EQ(BinaryRasterMetadata().to_json(), "[]");
  EXPECT_EQ(BinaryRasterMetadata::from_json(expected), meta);
  EXPECT_EQ(BinaryRasterMetadata::from_json(bytes(expected)), meta);
  // Key order does not matter; missing optional keys take their defaults.
  const auto reordered = BinaryRasterMetadata::from_json(
      std::string(R"([{"binComp": "C", "binUuid": "U", "binLayerId": 7, "binName": "N"}])"));
  ASSERT_EQ(reordered.size(), 1u);
  EXPECT_EQ(reordered[0].binLayerId, 7);
  EXPECT_EQ(reordered[0].binCompressionId, "zlib");
  EXPECT_EQ(reordered[0].binCompressionLevel, 6);
  EXPECT_EQ(reordered[0].binBitdepth, 32);
  // Sizes have no sensible default, so a missing one reads as 0 and is not reported as an error.
  EXPECT_EQ(reordered[0].binTileWidth, 0);
}

TEST(BinaryRasterMetadata, MalformedJsonFails) {
  // The three required keys, which form a valid item by themselves. A case that adds to them
  // therefore fails because of the addition or the broken structure around them.
  const std::string ok = R"("binName": "N", "binUuid": "U", "binComp": "C")";
  struct Case {
    const char* name;
    std::string json;
  };
  // One bad item fails the whole array, even when the item before it is good. Wrong value types
  // are refused and not converted.
  const std::vector<Case> cases = {
      {"binName missing", R"([{"binUuid": "U", "binComp": "C"}])"},
      {"binUuid missing", R"([{"binName": "N", "binComp": "C"}])"},
      {"binComp missing", R"([{"binName": "N", "binUuid": "U"}])"},
      {"unknown key", "[{" + ok + R"(, "binOpacity": 1}])"},
      {"second item bad", "[{" + ok + "}, {" + R"("binName": "N"}])"},
      {"not JSON", "[{" + ok},
      {"not an array", "{" + ok + "}"},
      {"element not an object", "[1]"},
      {"width is text", "[{" + ok + R"(, "binWidth": "wide"}])"},
      {"name is a number", R"([{"binName": 1, "binUuid": "U", "binComp": "C"}])"},
      {"not UTF-8", "[{" + ok + R"(, "binCompressionId": "z)" + std::string("\xff") + "\"}]"},
      {"empty", ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_THROW(BinaryRasterMetadata::from_json(k.json), ValueError);
  }
}

TEST(BinaryRasterMetadata, GeometryColoursAndDownsampledLayers) {
  BinaryRasterMetadataItem a = rasterItem(1, 1000, 600, 512, "A");
  a.binColor = 255;
  BinaryRasterMetadataItem b = rasterItem(2, 1000, 600, 512, "B");
  b.binColor = 0x80FF00;
  BinaryRasterMetadataItem c = rasterItem(1, 10, 10, 4, "C");
  const BinaryRasterMetadata meta({a, b, c});
  // The third item never had a colour set and reports 0.
  EXPECT_EQ(meta.binColorList(), (std::vector<int64_t>{255, 0x80FF00, 0}));
  EXPECT_EQ(meta.binNameList(), (std::vector<std::string>{"A", "B", "C"}));
  // Items 0 and 2 both have id 1; the first one wins here as well.
  EXPECT_EQ(meta.findItemById(1)->name(), "A");
  EXPECT_EQ(meta.findItemById(3), nullptr);
  EXPECT_EQ(a.color(), (std::array<double, 3>{1.0, 0.0, 0.0}));
  // Red sits in the lowest byte and blue in the highest: 0x80FF00 splits into red 0x00, green 0xFF
  // and blue 0x80, each divided by 255.
  EXPECT_EQ(b.color(), (std::array<double, 3>{0.0, 1.0, 128.0 / 255.0}));

  // Pairs put height or row step first. With 4 bytes per label, a row of 1000 labels is 4000 bytes
  // and a tile row of 512 is 2048; 600 rows of 4000 make the 2400000 bytes of the image.
  EXPECT_EQ(a.shape(), (std::pair<int64_t, int64_t>(600, 1000)));
  EXPECT_EQ(a.tileShape(), (std::pair<int64_t, int64_t>(512, 512)));
  EXPECT_EQ(a.strides(), (std::pair<int64_t, int64_t>(4000, 4)));
  EXPECT_EQ(a.tileStrides(), (std::pair<int64_t, int64_t>(2048, 4)));
  EXPECT_EQ(a.imageBytes(), 2400000);
  EXPECT_EQ(a.tileBytes(), 512 * 512 * 4);

  struct Case {
    int64_t w, h;
    uint64_t downsize;
    int64_t ew, eh;
  };
  // Both sides are divided by the power size over the requested size and rounded down. For 1000 x
  // 600 the power size is 1024, so 256 divides by 4 and gives 250 x 150. For 1024 x 3 at 2 the
  // divisor is 512, which leaves a height of 0. In the last case the power size is 2^63, one more
  // than int64_t can hold, so it has to be worked out unsigned.
  for (const auto& k : std::vector<Case>{{1000, 600, 256, 250, 150},
                                         {1000, 600, 512, 500, 300},
                                         {1500, 1000, 1024, 750, 500},
                                         {1024, 3, 2, 2, 0},
                                         {1, 1, 1, 1, 1},
                                         {INT64_MAX, 8, uint64_t{1} << 62, INT64_MAX / 2, 4}}) {
    SCOPED_TRACE(std::to_string(k.w) + " x " + std::to_string(k.h) + " at " + std::to_string(k.downsize));
    BinaryRasterMetadataItem item = rasterItem(1, k.w, k.h, 1024, "A");
    // A value other than the default, so that the comparison below would notice if the state were
    // not copied.
    item.binState = 16;
    const auto d = item.makeDownsampled(k.downsize);
    EXPECT_EQ(d.binWidth, k.ew);
    EXPECT_EQ(d.binHeight, k.eh);
    BinaryRasterMetadataItem rest = d;
    rest.binWidth = item.binWidth;
    rest.binHeight = item.binHeight;
    EXPECT_EQ(rest, item);  // everything else, tile size included, is copied
  }
}

// Metadata is decoded on first use and kept, so writing its chunk has to replace what was kept.
// The writer is therefore asked between the writes and not only at the end.
TEST(BinaryMetadataCache, ChunkerReadsOnFirstUseAndRefreshesWhenTheChunkIsWritten) {
  TempDir dir;
  const std::string path = dir.file("meta.tqv");
  const BinaryRasterMetadata first({rasterItem(1, 8, 6, 4, "first")});
  const BinaryRasterMetadata second({rasterItem(2, 8, 6, 4, "second"), rasterItem(3, 8, 6, 4, "third")});
  {
    auto w = OrvBinaryIOChunker::open(path, "wb");
    w->setImageAttributes(ImageAttributes::create(8, 6, 1, 16, 1));
    EXPECT_TRUE(w->binaryRasterMetadata().empty());
    EXPECT_TRUE(w->binaryRleMetadata().empty());
    w->setChunk(TQV_CHUNK_NAME_BinaryMetadata_v2, first.to_json());
    EXPECT_EQ(w->binaryRasterMetadata(), first);
    w->setChunk(TQV_CHUNK_NAME_BinaryMetadata_v2, second.to_json());
    // The first version was already read above, so a stale copy would show up here.
    EXPECT_EQ(w->binaryRasterMetadata(), second);
    w->setChunk(TQV_CHUNK_NAME_BinaryMetadata_v1, rleMetadataXml({{4, "T"}}));
    EXPECT_EQ(w->binaryRleMetadata().binIdList(), std::vector<int64_t>{4});
    w->finalize();
  }
  auto r = openRead(path);
  EXPECT_EQ(r->binaryRasterMetadata(), second);
  // Comparing addresses shows that the second call returns the same object and does not decode the
  // chunk again.
  EXPECT_EQ(&r->binaryRasterMetadata(), &r->binaryRasterMetadata());  // kept
  EXPECT_EQ(r->binaryRleMetadata().binIdList(), std::vector<int64_t>{4});

  // Metadata passed to the constructor stands in for the chunks.
  auto seeded = OrvBinaryIOChunker::open(
      path, "rb", {.with_binary_raster_metadata = std::make_shared<const BinaryRasterMetadata>(first)});
  // The file itself holds second, so getting first shows that the passed metadata takes precedence
  // over the chunk.
  EXPECT_EQ(seeded->binaryRasterMetadata(), first);

  // A chunk that does not decode fails every time; nothing is cached.
  const std::string bad = dir.file("bad.tqv");
  {
    auto w = OrvBinaryIOChunker::open(bad, "wb");
    ChunkerTestAccess::appendChunk(*w, TQV_CHUNK_NAME_BinaryMetadata_v2, R"([{"binName": "x"}])");
    w->finalize();
  }
  auto b = openRead(bad);
  EXPECT_THROW(b->binaryRasterMetadata(), ValueError);
  EXPECT_THROW(b->binaryRasterMetadata(), ValueError);
}
