/*
 * Exercises the chunk container through real files in a temporary directory: chunks are written
 * with `setChunk` or, through the test access class, `appendChunk`, and the result is checked both
 * as raw bytes and through a second chunker opened for reading. A written file exists in full
 * after `finalize`, so the tests reopen or inspect it after that call, while `rollback` undoes the
 * session. Layouts and damage that need exact bytes are built by hand or patched into a good file
 * before opening. Several tests repeat the read with memory mapping on and off, because both paths
 * have to give the same results and errors.
 */
#include "tqvfile/file_chunker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/byte_reader.h"
#include "support/chunker_access.h"
#include "support/temp_dir.h"
#include "tqvfile/attributes.h"
#include "tqvfile/errors.h"
#include "tqvfile/log.h"

using namespace tqv;
using ::testing::HasSubstr;
using tqvtest::readFile;
using tqvtest::TempDir;
using tqvtest::writeFile;

namespace {

// Decodes through the library's own `ByteReader`, so a file offset can be compared as a number
// whatever the byte order of the host.
uint64_t le64(const std::string& s, size_t at) {
  detail::ByteReader r(detail::asBytes(s));
  r.seek(at);
  return r.le<uint64_t>();
}
uint32_t le32(const std::string& s, size_t at) {
  detail::ByteReader r(detail::asBytes(s));
  r.seek(at);
  return r.le<uint32_t>();
}
// Overwrites eight bytes in place. As long as `at + 8` lies within the string its length stays the
// same, so later offsets, including those counted from the end, remain valid.
void put64(std::string& s, size_t at, uint64_t v) {
  std::string b;
  detail::putLE(b, v);
  s.replace(at, 8, b);
}

// A container laid out by hand: chunks at the given positions (no alignment), then a map that
// lists the entries in the given order. Shows what the writer never produces.
struct HandChunk {
  std::string name;
  std::string payload;
  // Absolute offset of the chunk's 16-byte header. Positions must ascend and leave room for the
  // chunk before, because `handMadeFile` pads forward but never moves back; a position that is too
  // small would end up in the map without matching the real place.
  uint64_t position;
};
// `mapOrder` holds indexes into `chunks`, and `storedSizes`, if given, runs parallel to `mapOrder`
// rather than to `chunks`. It then needs one value for each map entry. Left empty, the true
// payload sizes are stored.
std::string handMadeFile(const std::vector<HandChunk>& chunks, const std::vector<size_t>& mapOrder,
                         const std::string& version = "Ver3.0", std::vector<int64_t> storedSizes = {}) {
  std::string f;
  // The file header is itself a chunk: 4 bytes of magic, 4 of name length, 8 of data length, the
  // 32-byte signature and 64 bytes of version text padded with zeros. That makes 112 bytes, so the
  // first free position is 112.
  detail::putLE(f, TQV_CHUNK_MAGIC);
  detail::putLE(f, uint32_t{32});
  detail::putLE(f, uint64_t{64});
  f += TQV_FILE_SIGNATURE;
  std::string data = version;
  data.resize(64, '\0');
  f += data;
  auto putChunk = [&](const std::string& name, const std::string& payload) {
    detail::putLE(f, TQV_CHUNK_MAGIC);
    detail::putLE(f, static_cast<uint32_t>(name.size()));
    detail::putLE(f, static_cast<uint64_t>(payload.size()));
    f += name + payload;
  };
  for (const auto& c : chunks) {
    if (f.size() < c.position) f.resize(c.position, '\0');
    putChunk(c.name, c.payload);
  }
  // Taken before the map chunk is added, since both stored copies of the position must point at
  // the start of that chunk's header.
  uint64_t mapPos = f.size();
  std::string map;
  for (size_t k = 0; k < mapOrder.size(); ++k) {
    const auto& c = chunks[mapOrder[k]];
    map += c.name;
    detail::putLE(map, c.position);
    uint64_t sz = storedSizes.empty() ? c.payload.size() : static_cast<uint64_t>(storedSizes[k]);
    detail::putLE(map, sz);
  }
  // The first signature ends the list of entries, which has no count of its own. The second one
  // with its position forms the 40-byte trailer, which a reader can find from the end of the file
  // alone.
  map += TQV_CHUNKMAP_SIGNATURE;
  detail::putLE(map, mapPos);
  map += TQV_CHUNKMAP_SIGNATURE;
  detail::putLE(map, mapPos);
  putChunk(std::string(TQV_FILEMAP_SIGNATURE), map);
  return f;
}

std::unique_ptr<OrvBinaryIOChunker> openRead(const std::string& path, bool nommap = false) {
  return OrvBinaryIOChunker::open(path, "rb", {.nommap = nommap, .filename = path});
}

void writeSmallFile(const std::string& path) {
  auto w = OrvBinaryIOChunker::open(path, "wb");
  w->setChunk("ImageTextInfoLV!", "0123456789");
  w->setChunk("CustomData|Blob!", std::string(5000, 'a'));
  w->finalize();
}

}  // namespace

// The file is four blocks of 4096 bytes: one for the header, one for the data chunk and two for
// the map chunk.
TEST(Container, OneTenByteChunkMakesA16384ByteFile) {
  TempDir dir;
  std::string path = dir.file("one.tqv");
  auto w = OrvBinaryIOChunker::open(path, "wb");
  w->setChunk("ImageTextInfoLV!", "0123456789");
  w->finalize();

  std::string f = readFile(path);
  ASSERT_EQ(f.size(), 16384u);
  EXPECT_EQ(f.substr(16, 32), TQV_FILE_SIGNATURE);
  // The explicit length of 7 keeps the terminating zero in the expected string, which shows that
  // the version text is followed by padding.
  EXPECT_EQ(f.substr(48, 7), std::string("Ver3.0\0", 7));
  // The data chunk: header at 4096, name then a 4054-byte blank, payload ending on the boundary.
  EXPECT_EQ(le32(f, 4096), TQV_CHUNK_MAGIC);
  // The padding counts as part of the name field, so a reader that adds the name length to the
  // header lands on the payload: 16 header + 16 name + 4054 blank + 10 payload = 4096.
  EXPECT_EQ(le32(f, 4096 + 4), 16u + 4054u);
  EXPECT_EQ(le64(f, 4096 + 8), 10u);
  EXPECT_EQ(f.substr(4096 + 16, 16), "ImageTextInfoLV!");
  EXPECT_EQ(f.substr(4096 + 32, 4054), std::string(4054, '\0'));
  EXPECT_EQ(f.substr(4096 + 4086, 10), "0123456789");
  // The map chunk: name field 4128 long, trailer points back at 8192.
  EXPECT_EQ(le32(f, 8192 + 4), 4128u);
  EXPECT_EQ(f.substr(f.size() - 40, 32), TQV_CHUNKMAP_SIGNATURE);
  EXPECT_EQ(le64(f, f.size() - 8), 8192u);

  for (bool nommap : {false, true}) {
    SCOPED_TRACE(nommap ? "nommap" : "mapped");
    auto r = openRead(path, nommap);
    EXPECT_EQ(r->is_mapped(), !nommap);
    EXPECT_EQ(r->fileVersion(), (FileVersion{3, 0}));
    EXPECT_EQ(r->chunk_names(), std::vector<std::string>{"ImageTextInfoLV!"});
    EXPECT_EQ(r->chunk("ImageTextInfoLV!"), "0123456789");
    EXPECT_EQ(r->filesize(), 16384u);
    EXPECT_EQ(r->chunker_name(), "file");
    EXPECT_TRUE(r->is_readonly());
  }
}

// Names compare as text, not by number: `9!` sorts above `10!` because '9' is greater than '1'.
// The frames are appended as 10 and then 9, so the order by position is the exact reverse of the
// order in the map, and the two cannot be confused.
TEST(Container, MapIsWrittenInDescendingNameOrderAndReadByPosition) {
  TempDir dir;
  std::string path = dir.file("order.tqv");
  auto w = OrvBinaryIOChunker::open(path, "wb");
  w->setChunk("ImageAttributesLV!", ImageAttributes::create(4, 4, 1, 8, 11).to_lv());
  for (const char* name : {"ImageDataSeq|10!", "ImageDataSeq|9!"}) {
    ChunkerTestAccess::appendChunk(*w, name, "frame-bytes");
  }
  w->finalize();

  std::string f = readFile(path);
  uint64_t mapPos = le64(f, f.size() - 8);
  // Searching from the map onwards matters because the same names also stand in the data chunks
  // earlier in the file.
  std::string mapChunk = f.substr(mapPos);
  size_t p9 = mapChunk.find("ImageDataSeq|9!"), p10 = mapChunk.find("ImageDataSeq|10!"),
         pa = mapChunk.find("ImageAttributesLV!");
  ASSERT_NE(p9, std::string::npos);
  EXPECT_LT(p9, p10);
  EXPECT_LT(p10, pa);

  auto r = openRead(path);
  EXPECT_EQ(r->chunk_names(), (std::vector<std::string>{"ImageAttributesLV!", "ImageDataSeq|10!", "ImageDataSeq|9!"}));
  for (const auto& e : r->chunkmap()) EXPECT_EQ(e.position % 4096, 0u) << e.name;
  EXPECT_EQ(ChunkerTestAccess::readChunk(*r, ChunkerTestAccess::chunkPos(*r, "ImageDataSeq|9!")), "frame-bytes");
}

// Names of image and raster data are rejected by their form before any lookup: `ImageDataSeq|0!`
// is not in this file, yet it raises an error, while an absent ordinary name gives an empty
// result. `chunkPos` is stricter and throws for an absent name.
TEST(Container, DataNamesAreRefusedByTheGenericCalls) {
  TempDir dir;
  std::string path = dir.file("names.tqv");
  writeSmallFile(path);
  auto r = openRead(path);
  try {
    r->chunk("ImageDataSeq|0!");
    FAIL() << "no error";
  } catch (const UnexpectedCallError& e) {
    EXPECT_EQ(e.function_name, "chunk");
    EXPECT_EQ(e.chunk_name, "ImageDataSeq|0!");
    EXPECT_STREQ(e.what(), "Unexpected call (chunk): ImageDataSeq|0!");
  }
  EXPECT_EQ(r->chunk("ImageMetadataLV!"), std::nullopt);
  EXPECT_THAT([&] { ChunkerTestAccess::chunkPos(*r, "Nope!"); },
              ::testing::ThrowsMessage<NameNotInChunkmapError>(::testing::StrEq("Name not in Chunk Map: Nope!")));
  EXPECT_THROW(r->setChunk("ImageTextInfoLV!", "x"), PermissionError);

  auto w = OrvBinaryIOChunker::open(dir.file("w.tqv"), "wb");
  // One name for each recognised kind of data, with and without tile numbers, so that loosening
  // one pattern shows up here.
  for (const char* name :
       {"ImageDataSeq|3!", "CustomDataSeq|DownsampledColorData_2|0!", "CustomDataSeq|TiledRasterBinaryData_1_0_0|0!",
        "CustomDataSeq|TiledRasterBinaryData_1|0!", "CustomDataSeq|DownsampledTiledRasterBinaryData_1_2_0_0|0!",
        "CustomDataSeq|DownsampledTiledRasterBinaryData_1_2|0!"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(w->setChunk(name, "x"), UnexpectedCallError);
  }
  // Names that only look similar are ordinary chunks.
  EXPECT_NO_THROW(w->setChunk("ImageDataSeq|x!", "x"));
  EXPECT_NO_THROW(w->setChunk("ImageDataSeq|1!!", "x"));
  w->rollback();
}

TEST(Container, AppendThenRollbackRestoresTheFileByteForByte) {
  TempDir dir;
  std::string path = dir.file("append.tqv");
  writeSmallFile(path);
  const std::string before = readFile(path);

  auto a = OrvBinaryIOChunker::open(path, "rb+");
  EXPECT_TRUE(a->is_appending());
  // 9000 bytes span more than two blocks, and the second call replaces a name already in the file,
  // so the rollback has to undo both growth and a changed map entry.
  a->setChunk("ImageMetadataLV!", std::string(9000, 'm'));
  a->setChunk("ImageTextInfoLV!", "replaced");
  a->rollback();
  EXPECT_EQ(readFile(path), before);

  // An append session that adds nothing must not write a new map on `finalize`, or the file would
  // grow each time it is opened this way.
  auto nothing = OrvBinaryIOChunker::open(path, "rb+");
  nothing->finalize();
  EXPECT_EQ(readFile(path), before);
}

TEST(Container, AppendThenFinalizeLeavesTheOldMapUnreferenced) {
  TempDir dir;
  std::string path = dir.file("append.tqv");
  writeSmallFile(path);
  const std::string before = readFile(path);
  // The last eight bytes of a finished file hold the position of its current map.
  const uint64_t oldMap = le64(before, before.size() - 8);

  auto a = OrvBinaryIOChunker::open(path, "rb+");
  a->setChunk("ImageTextInfoLV!", "newer text");
  a->finalize();

  std::string after = readFile(path);
  EXPECT_EQ(after.substr(0, before.size()), before);  // nothing already written moves
  EXPECT_GT(le64(after, after.size() - 8), oldMap);
  auto r = openRead(path);
  EXPECT_EQ(r->chunk("ImageTextInfoLV!"), "newer text");
  EXPECT_EQ(r->chunk("CustomData|Blob!"), std::string(5000, 'a'));
  // The names come in file order. The new text lies behind the blob, so `ImageTextInfoLV!` moves
  // from first to last place.
  EXPECT_EQ(r->chunk_names(), (std::vector<std::string>{"CustomData|Blob!", "ImageTextInfoLV!"}));
}

TEST(Container, RollbackOfANewFileDeletesIt) {
  TempDir dir;
  std::string path = dir.file("gone.tqv");
  auto w = OrvBinaryIOChunker::open(path, "wb");
  w->setChunk("ImageTextInfoLV!", "x");
  w->rollback();
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(Container, SecondPartStartsOnABlockBoundary) {
  TempDir dir;
  std::string path = dir.file("two.tqv");
  auto w = OrvBinaryIOChunker::open(path, "wb");
  // The first part is padded in front so that it ends at 8192, where the second begins. The 5000
  // bytes then end at 13192, so the write position has to be moved on to reach a multiple of 4096.
  ChunkerTestAccess::appendChunk(*w, "ImageDataSeq|0!", "12345678", std::string(5000, 'p'));
  EXPECT_EQ(ChunkerTestAccess::currpos(*w) % 4096, 0u);
  w->finalize();
  std::string f = readFile(path);
  EXPECT_EQ(f.substr(8192, 5000), std::string(5000, 'p'));
  auto r = openRead(path);
  // Reading from the chunk's header returns both parts joined, with no padding between or after
  // them.
  EXPECT_EQ(ChunkerTestAccess::readChunk(*r, 4096), "12345678" + std::string(5000, 'p'));
}

TEST(Container, HandMadeLayoutsTheWriterNeverProduces) {
  TempDir dir;
  std::string path = dir.file("hand.tqv");
  // Unaligned chunks, listed in descending position order, one with size == position, and a
  // header version 2.1.
  std::vector<HandChunk> chunks = {{"A!", "alpha", 113}, {"B!", "bravo!", 150}, {"C!", "c", 201}};
  // The sizes follow the map order, so 201 belongs to `C!`, which also sits at 201. A stored size
  // equal to the position is reported as -1, and the payload is still read correctly.
  writeFile(path, handMadeFile(chunks, {2, 1, 0}, "Ver2.1", {201, 6, 5}));
  for (bool nommap : {false, true}) {
    auto r = openRead(path, nommap);
    EXPECT_EQ(r->fileVersion(), (FileVersion{2, 1}));
    EXPECT_EQ(r->chunk_names(), (std::vector<std::string>{"A!", "B!", "C!"}));
    EXPECT_EQ(r->chunkmap().find("C!")->size, -1);
    EXPECT_EQ(r->chunk("C!"), "c");
    EXPECT_EQ(r->chunk("A!"), "alpha");
  }
  // Appending to it and writing the map again keeps the stored size of C! as it was.
  auto a = OrvBinaryIOChunker::open(path, "rb+");
  a->setChunk("D!", "d");
  a->finalize();
  auto r = openRead(path);
  EXPECT_EQ(r->chunkmap().find("C!")->size, -1);
  EXPECT_EQ(r->chunk("D!"), "d");
}

TEST(Container, ANameListedTwiceKeepsItsFirstPlaceAndItsLastValue) {
  TempDir dir;
  std::string path = dir.file("twice.tqv");
  // The map lists B!, then A! at 150, then A! at 113: in file order A! comes first, and the later
  // of its two chunks is the one read.
  std::vector<HandChunk> chunks = {{"A!", "first", 113}, {"A!", "second", 150}, {"B!", "b", 201}};
  // Had the order of the map decided, the entry listed last, at 113, would win and `first` would
  // be read.
  writeFile(path, handMadeFile(chunks, {2, 1, 0}));
  for (bool nommap : {false, true}) {
    auto r = openRead(path, nommap);
    EXPECT_EQ(r->chunk_names(), (std::vector<std::string>{"A!", "B!"}));
    ASSERT_NE(r->chunkmap().find("A!"), nullptr);
    EXPECT_EQ(r->chunkmap().find("A!")->position, 150u);
    EXPECT_EQ(r->chunk("A!"), "second");
    EXPECT_EQ(r->chunk("B!"), "b");
    // Lookup needs the whole name, including the closing exclamation mark.
    EXPECT_EQ(r->chunkmap().find("A"), nullptr);
  }
}

TEST(Container, Jpeg2000FileIsVersion1AndUnsupported) {
  TempDir dir;
  std::string path = dir.file("old.jp2");
  std::string f(200, 'x');
  // The length is given because the text starts with zero bytes and would otherwise be taken as
  // empty.
  f.replace(0, 4, std::string("\x00\x00\x00\x0C", 4));
  // Exactly 32 characters, placed where the map signature is expected, so the error message can
  // quote them in full.
  f.replace(f.size() - 40, 32, "jP2 trailer bytes that are text!");
  writeFile(path, f);
  try {
    openRead(path);
    FAIL() << "no error";
  } catch (const UnsupportedChunkmapError& e) {
    EXPECT_EQ(e.file_version, (FileVersion{1, 0}));
    EXPECT_STREQ(e.what(),
                 "File version (1, 0) with unsupported Chunk Map signature: jP2 trailer bytes that are text!");
  }
}

TEST(Container, DamagedFilesFailWithATypedErrorAndAUsefulMessage) {
  // `damage` is a plain function pointer, so the lambdas cannot capture anything. `message` need
  // only be a part of the error text.
  struct DamageCase {
    const char* name;
    void (*damage)(std::string&);
    const char* message;
  };
  // Some offsets follow from the layout: byte 20 is inside the signature that starts at 16, and 48
  // + 3 is the major digit in `Ver3.0`. Position 8 holds the header's data length, 64, which is
  // the hexadecimal 40 in the message. `UINT64_MAX - 3` is chosen near the limit, where adding a
  // 16-byte header would wrap round to 12 and slip past a simple bounds check.
  const DamageCase cases[] = {
      {"trailer signature overwritten", [](std::string& f) { f[f.size() - 40] = 'X'; },
       "unsupported Chunk Map signature: XQV CHUNK MAP"},
      {"map position points into the header", [](std::string& f) { put64(f, f.size() - 8, 8); },
       "Invalid tqv chunk header '40' at pos 8"},
      {"map position past the end", [](std::string& f) { put64(f, f.size() - 8, UINT64_MAX - 3); }, "past the end"},
      {"file cut inside the header", [](std::string& f) { f.resize(100); }, "Not a valid TQV file format"},
      {"empty file", [](std::string& f) { f.clear(); }, "Not a valid TQV file format"},
      {"wrong header magic", [](std::string& f) { f[0] = 'Z'; }, "Not a valid TQV file format"},
      {"wrong signature", [](std::string& f) { f[20] = 'z'; }, "Not a valid TQV file format"},
      {"version not a digit", [](std::string& f) { f[48 + 3] = 'x'; }, "version is not a digit"},
      {"map payload length runs past the end", [](std::string& f) { put64(f, le64(f, f.size() - 8) + 8, UINT64_MAX); },
       "runs past the end"},
      {"map without terminating signature",
       [](std::string& f) {
         uint64_t p = le64(f, f.size() - 8);
         // The payload length sits 8 bytes into the chunk header, behind the magic and the name
         // length.
         put64(f, p + 8, 10);  // the payload now ends inside the first name
       },
       "chunk map ends before its terminating signature"},
  };
  TempDir dir;
  std::string good = dir.file("good.tqv");
  writeSmallFile(good);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Read afresh for each case, so that damage does not add up.
    std::string bytes = readFile(good);
    c.damage(bytes);
    std::string path = dir.file("damaged.tqv");
    writeFile(path, bytes);
    for (bool nommap : {false, true}) {
      EXPECT_THAT([&] { openRead(path, nommap); }, ::testing::ThrowsMessage<TqvError>(HasSubstr(c.message)));
    }
  }
}

TEST(Container, MapEntryCutShortFailsAtOpen) {
  TempDir dir;
  std::string path = dir.file("short-map.tqv");
  std::string f = handMadeFile({}, {});
  const uint64_t p = 112;  // the map chunk follows the header directly
  std::string payload = "A!" + std::string("\x01\x02\x03\x04", 4);
  // Keeps the map chunk's header and 32-byte name, up to offset 160, and drops the payload so that
  // a shorter one can take its place.
  f.resize(p + 16 + 32);
  // The payload is 6 bytes: the complete name `A!` and then 4 of the 8 bytes of its position. The
  // name can be parsed, so the failure comes from the number.
  put64(f, p + 8, payload.size());
  f += payload;
  f += std::string(TQV_CHUNKMAP_SIGNATURE) + std::string(8, '\0');
  // The trailer is intact and points at 112, so opening gets as far as the entries.
  put64(f, f.size() - 8, p);
  writeFile(path, f);
  EXPECT_THAT([&] { openRead(path); }, ::testing::ThrowsMessage<CorruptFileError>(HasSubstr("need 8 bytes")));
}

TEST(Container, EntryPointingOutsideTheFileFailsOnRead) {
  TempDir dir;
  std::string path = dir.file("bad-entry.tqv");
  std::vector<HandChunk> chunks = {{"A!", "alpha", 113}};
  std::string f = handMadeFile(chunks, {0});
  // The chunk's own name starts at 129, so a search from 130 skips it and finds the one in the
  // map. Its position field follows two bytes later.
  size_t at = f.find("A!", 130);
  put64(f, at + 2, 1ull << 40);
  writeFile(path, f);
  // Opening succeeds, since the position is checked when the chunk is read.
  auto r = openRead(path);
  EXPECT_THROW(r->chunk("A!"), CorruptFileError);
}

// The view has to keep its bytes alive by itself: the chunker is finalized and destroyed before
// the view is used. The size of 5000 also shows that it starts after the padded name.
TEST(Container, ViewsOutliveTheChunkerThatMadeThem) {
  TempDir dir;
  std::string path = dir.file("view.tqv");
  writeSmallFile(path);
  ByteView view;
  {
    auto r = openRead(path);
    view = ChunkerTestAccess::chunkBufferAndOffset(*r, ChunkerTestAccess::chunkPos(*r, "CustomData|Blob!"));
    r->finalize();
  }
  ASSERT_EQ(view.size(), 5000u);
  EXPECT_EQ(view.str(), std::string(5000, 'a'));
}

// A file of zero length cannot be mapped, so this reaches the fallback. The open still fails
// afterwards because there is no header to read.
TEST(Container, EmptyFileReportsTheMappingFailureAndFallsBack) {
  TempDir dir;
  std::string path = dir.file("empty.tqv");
  writeFile(path, "");
  // Capturing has to start before the open, as the message is printed during it.
  testing::internal::CaptureStdout();
  EXPECT_THROW(openRead(path), RuntimeError);
  EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("Debug: could not mmap file "));
}

TEST(Container, LogsWhatItReadsAndWritesWhenEnabled) {
  TempDir dir;
  std::string path = dir.file("log.tqv");
  std::vector<std::string> lines;
  // The sink and the enabled flag are global. Both are put back before `lines` goes out of scope,
  // because the sink refers to it.
  auto old = setLogSink([&](LogLevel, const std::string& m) { lines.push_back(m); });
  TqvLoggerEnabled = true;
  writeSmallFile(path);
  openRead(path)->finalize();
  TqvLoggerEnabled = false;
  setLogSink(old);
  auto has = [&](const std::string& prefix) {
    // Searching backwards from position 0 can match at the start of the line alone, which makes
    // this a prefix test.
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  };
  EXPECT_TRUE(has("Opening " + path + " Chunker for WRITING."));
  EXPECT_TRUE(has("HEADER written: magic=0abeceda, name=TQV FILE SIGNATURE CHUNK NAME01!, data=Ver3.0"));
  EXPECT_TRUE(has("Finalizing " + path));
  EXPECT_TRUE(has("CHUNKMAP written: itemcount=2"));
  EXPECT_TRUE(has("Opening " + path + " Chunker for READING."));
  EXPECT_TRUE(has("HEADER read: magic=0abeceda, name=TQV FILE SIGNATURE CHUNK NAME01!, data=Ver3.0"));
  EXPECT_TRUE(has("CHUNKMAP read: itemcount=2"));
}

TEST(Container, NameClassification) {
  // The frame number after the bar comes first in the result and the factor from the name second.
  EXPECT_EQ(BaseChunker::isDownsampledImageChunk("CustomDataSeq|DownsampledColorData_1024|7!"),
            (std::pair<uint64_t, uint64_t>{7, 1024}));
  // The fields are the number after the prefix, the number after the bar, the downsampling factor
  // and two tile numbers. A name without a factor gives 1, and one without tile numbers gives 0
  // and 0.
  EXPECT_EQ(BaseChunker::isBinaryRasterData("CustomDataSeq|TiledRasterBinaryData_3_1_2|5!"),
            (BaseChunker::RasterTileName{3, 5, 1, 1, 2}));
  EXPECT_EQ(BaseChunker::isBinaryRasterData("CustomDataSeq|TiledRasterBinaryData_3|5!"),
            (BaseChunker::RasterTileName{3, 5, 1, 0, 0}));
  EXPECT_EQ(BaseChunker::isDownsampledBinaryRasterData("CustomDataSeq|DownsampledTiledRasterBinaryData_3_4_1_2|5!"),
            (BaseChunker::RasterTileName{3, 5, 4, 1, 2}));
  EXPECT_EQ(BaseChunker::isImageChunk("ImageDataSeq|12!"), 12u);
  // The whole name must match: a missing exclamation mark or an extra leading character is enough
  // to reject it.
  EXPECT_EQ(BaseChunker::isImageChunk("ImageDataSeq|12"), std::nullopt);
  EXPECT_EQ(BaseChunker::isImageChunk("xImageDataSeq|12!"), std::nullopt);
  EXPECT_TRUE(BaseChunker::isSkipChunk(TQV_FILEMAP_SIGNATURE));
  // True here means a name for the generic calls, so image data gives false despite the method's
  // name.
  EXPECT_FALSE(BaseChunker::_is_chunk_data("ImageDataSeq|0!"));
  EXPECT_TRUE(BaseChunker::_is_chunk_data("ImageAttributesLV!"));
}
