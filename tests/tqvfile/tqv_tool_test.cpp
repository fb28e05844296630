// The tqv command-line tool, run as a process: a demo file is written, summarised, listed and
// read back through the library; broken input ends with one line on standard error.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "tqvfile/tqv.h"

#ifndef TQV_TOOL_PATH
#error "TQV_TOOL_PATH names the tqv executable"
#endif

using namespace tqv;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using tqvtest::TempDir;
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// Stays at -1 when the shell could not be started, so no expected status (0, 1 or 2) matches by
// accident.
struct ToolRun {
  int status = -1;  // exit status; 128 + signal number when the tool was killed by a signal
  std::string out, err;
};

// Wraps an argument for the POSIX shell. Inside single quotes only the quote itself is special, so
// each one closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs the tool through the shell and waits for it. The scratch directory must exist; its
// stdout.txt and stderr.txt are overwritten by each run, so the texts are copied into the result
// before returning, and two runs at the same time must not share a directory.
ToolRun runTool(const std::vector<std::string>& args, const std::string& scratch) {
  std::string cmd = quoted(TQV_TOOL_PATH);
  for (const auto& a : args) cmd += " " + quoted(a);
  const std::string out = scratch + "/stdout.txt", err = scratch + "/stderr.txt";
  // Standard input is empty, so the tool cannot block waiting for it. The two output streams go to
  // separate files because tests require one of them to be empty while the other is not.
  cmd += " </dev/null >" + quoted(out) + " 2>" + quoted(err);
  const int rc = std::system(cmd.c_str());
  ToolRun r;
  // The status word packs the exit code and the signal, so it has to be taken apart with the wait
  // macros. A tool ended by signal 11, for instance, gives 139.
  if (rc != -1 && WIFEXITED(rc))
    r.status = WEXITSTATUS(rc);
  else if (rc != -1 && WIFSIGNALED(rc))
    r.status = 128 + WTERMSIG(rc);
  r.out = tqvtest::readFile(out);
  r.err = tqvtest::readFile(err);
  return r;
}

// The line end is dropped and a final newline adds no extra element: "a\nb\n" gives two entries,
// empty text gives none, and a blank line in the middle counts as an empty entry.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

/// One small demo file for the whole suite: large enough for one stored pyramid level (512).
class TqvTool : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The tests share this demo file and must not
  // change it; those that need altered bytes work on copies in their own scratch directory. The
  // exit status is only stored here, and tests check it themselves.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    demo_ = dir_->file("demo.tqv");
    demoRun_ = new ToolRun(runTool(
        {"demo", "--width", "600", "--height", "520", "--frames-t", "2", "--planes-z", "3", demo_}, dir_->file("")));
  }
  static void TearDownTestSuite() {
    delete demoRun_;
    delete dir_;
  }
  // GoogleTest builds a new fixture object for each test, so the output files of one test never
  // mix with those of another. Within a test, a later call replaces the files but not the ToolRun
  // already returned.
  ToolRun tool(const std::vector<std::string>& args) { return runTool(args, scratch_.file("")); }

  static TempDir* dir_;
  static std::string demo_;
  static ToolRun* demoRun_;
  TempDir scratch_;
};
TempDir* TqvTool::dir_ = nullptr;
std::string TqvTool::demo_;
ToolRun* TqvTool::demoRun_ = nullptr;

TEST_F(TqvTool, DemoWritesAFileAndSaysWhat) {
  EXPECT_EQ(demoRun_->status, 0) << demoRun_->err;
  EXPECT_EQ(demoRun_->err, "");
  // Frames are the product of the loops, 2 x 3 = 6. Only the start is compared, so the tool may
  // add more after it.
  EXPECT_THAT(demoRun_->out, StartsWith("wrote " + demo_ + ": 600 x 520, 3 channels, 6 frames (T 2 x Z 3)"));
  EXPECT_TRUE(fs::exists(demo_));
}

TEST_F(TqvTool, DemoFileHoldsPlausibleCellsAndEveryRecord) {
  // Ends the test here if the demo run failed, before a reader is opened on a file that may not
  // exist.
  ASSERT_EQ(demoRun_->status, 0);
  TqvReader r(demo_);
  const ImageAttributes& a = r.imageAttributes();
  EXPECT_EQ(a.uiWidth, 600u);
  EXPECT_EQ(a.uiHeight, 520u);
  EXPECT_EQ(a.uiComp, 3u);
  EXPECT_EQ(a.uiBpcInMemory, 16);
  EXPECT_EQ(a.uiBpcSignificant, 12);
  EXPECT_EQ(a.uiSequenceCount, 6u);
  EXPECT_TRUE(r.chunker().hasDownsampledImages());

  const PictureMetadata& pm = r.pictureMetadata();
  EXPECT_EQ(pm.channelNames(), (std::vector<std::string>{"DAPI", "FITC", "Cy5"}));
  EXPECT_TRUE(pm.bCalibrated);
  EXPECT_DOUBLE_EQ(pm.dCalibration, 0.1625);
  for (const auto& p : pm.channels()) {
    SCOPED_TRACE(p.sDescription);
    EXPECT_TRUE(p.isFluorescence());
    // The fallbacks make a missing value fail: an absent emission counts as 0 and an absent
    // excitation as 1e9, so the comparison holds only when both are stored and in the right order.
    EXPECT_GT(p.emissionWavelengthNm().value_or(0), p.excitationWavelengthNm().value_or(1e9));
    ASSERT_NE(pm.sampleSettings(p), nullptr);
    EXPECT_GT(pm.sampleSettings(p)->dExposureTime, 0);
  }

  ASSERT_NE(r.experiment(), nullptr);
  EXPECT_THAT(r.experiment()->dimnames(), ElementsAre("t", "z"));
  const auto* z = r.experiment()->findLevel(ExperimentLoopType::eEtZStackLoop)->uLoopPars.get<ExperimentZStackLoop>();
  ASSERT_NE(z, nullptr);
  EXPECT_DOUBLE_EQ(z->dZStep, 0.5);
  EXPECT_NE(z->dZHome, 0.0);
  // Three planes span two steps: (3 - 1) x 0.5 = 1.0.
  EXPECT_DOUBLE_EQ(z->dZHigh - z->dZLow, 1.0);

  // Acquisition times: stored, strictly increasing (else the reader would have put 0, 10, 20...).
  const auto times = r.acqTimes();
  ASSERT_EQ(times->size(), 6u);
  // The generated fallback would have exactly 10 as its second value, so a value above 10 can only
  // come from the file.
  EXPECT_GT((*times)[1], 10.0);
  EXPECT_TRUE(std::is_sorted(times->begin(), times->end()));

  // The stage Z column follows the planes: 0.5 µm apart within a stack.
  const RecordedData rd = r.recordedData();
  // The index is cast to an unsigned type on the next line, where a negative "not found" would
  // turn into a huge position; hence a check that stops the test.
  ASSERT_GE(rd.findById("Z"), 0);
  const LVList& zs = rd[static_cast<size_t>(rd.findById("Z"))].data();
  ASSERT_EQ(zs.size(), 6u);
  // Z is the inner loop, so rows 0 to 2 are the first stack. Row 3 starts the next stack and is
  // left out, since the stage goes back there. The tolerance is a tenth of the step.
  EXPECT_NEAR(zs[1].asDouble() - zs[0].asDouble(), 0.5, 0.05);
  EXPECT_NEAR(zs[2].asDouble() - zs[1].asDouble(), 0.5, 0.05);

  ASSERT_NE(r.imageTextInfo(), nullptr);
  EXPECT_FALSE(r.imageTextInfo()->sDescription.empty());
  ASSERT_NE(r.customDescription(), nullptr);
  EXPECT_FALSE(r.customDescription()->items.empty());

  // Nuclei: the DAPI channel is brighter where the binary layer marks a nucleus, and the
  // layer is stored at the pyramid level too.
  ASSERT_EQ(r.binaryRasterMetadata().size(), 1u);
  const int64_t binid = r.binaryRasterMetadata()[0].binLayerId;
  const uint64_t middle = 1;  // the middle plane of the first stack
  // Labels and pixels are read for the same frame and indexed by the same y and x, so the layer
  // must have the full frame size, not that of a pyramid level.
  const LabelArray labels = r.binaryRasterData(binid, middle);
  const FrameView frame = r.image(middle);
  double inside = 0, outside = 0, maxValue = 0;
  uint64_t nIn = 0, nOut = 0;
  std::set<uint32_t> ids;
  for (uint64_t y = 0; y < frame.height(); ++y)
    for (uint64_t x = 0; x < frame.width(); ++x) {
      const double v = frame.value(y, x, 0);
      // The maximum covers all three channels, while the brightness comparison below uses channel
      // 0 (DAPI) alone.
      for (uint64_t c = 0; c < 3; ++c) maxValue = std::max(maxValue, frame.value(y, x, c));
      // Label 0 is background; any other value is the number of an object, and the set counts how
      // many different ones occur.
      if (labels.at(y, x)) {
        inside += v;
        ++nIn;
        ids.insert(labels.at(y, x));
      } else {
        outside += v;
        ++nOut;
      }
    }
  // Both counts are divisors below. Requiring more than 1000 of the 312000 pixels on each side
  // also keeps the means from resting on a few pixels.
  ASSERT_GT(nIn, 1000u);
  ASSERT_GT(nOut, 1000u);
  EXPECT_GT(inside / nIn, 3 * (outside / nOut));
  EXPECT_GE(ids.size(), 3u);
  EXPECT_LE(maxValue, 4095.0);  // 12 significant bits
  EXPECT_TRUE(r.chunker().hasDownsampledBinaryRasterData());
}

TEST_F(TqvTool, InfoSummarisesTheFileForAPerson) {
  const ToolRun r = tool({"info", demo_});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The expected texts include the column padding, so changing a column width in the tool means
  // changing them here. A leading newline ties a row to the start of its line.
  const std::string& o = r.out;
  EXPECT_THAT(o, StartsWith("demo.tqv\n"));
  EXPECT_THAT(o, HasSubstr("Dimension     600 x 520 (3 comps 12bit uint) x 6 frames: T(2), Z(3)\n"));
  // The calibration as stored, the modification time in ISO 8601.
  EXPECT_THAT(o, HasSubstr("Calibration   0.1625 µm/px\n"));
  // The time depends on when the suite ran, so only its form is checked. The newline right after
  // the seconds means that no zone suffix or fraction may follow.
  EXPECT_THAT(o, testing::ContainsRegex("Modified      [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\n"));
  EXPECT_THAT(o, HasSubstr("Created by    tqv demo 1.0\n"));
  EXPECT_THAT(o, HasSubstr("Pyramid       512 (stored)\n"));
  EXPECT_THAT(o, HasSubstr("\nLoops\n  T   Time              2  Timeloop experiment(2 frames"));
  EXPECT_THAT(o, HasSubstr("\n  Z   Z-Stack           3  Z-Stack experiment(3 frames, step: 0.5)\n"));
  EXPECT_THAT(o, HasSubstr("\n  0   DAPI         #0000ff  Fluorescence, Camera"));
  EXPECT_THAT(o, HasSubstr("\n  1   FITC         #00ff00  "));
  EXPECT_THAT(o, HasSubstr("\n  2   Cy5          #ff00ff  "));
  EXPECT_THAT(o, HasSubstr("em 461 nm"));
  EXPECT_THAT(o, HasSubstr("\nBinary layers\n  1   Nuclei       #ffff00  on DAPI, 600 x 520, raster\n"));
  EXPECT_THAT(o, HasSubstr("\nRecorded data (6 rows)\n  INDEX        Index"));
  EXPECT_THAT(o, HasSubstr("\n  Z            Z [µm]                   double\n"));
}

TEST_F(TqvTool, InfoJsonIsOneObjectWithTheSameContent) {
  const ToolRun r = tool({"info", "--json", demo_});
  ASSERT_EQ(r.status, 0) << r.err;
  // Parsing throws on anything after the object, so stray output fails the test. The ordered json
  // type keeps keys as printed, which lets the checks below test their order; the default type
  // would sort them.
  const json j = json::parse(r.out);
  std::vector<std::string> sections;
  for (const auto& [k, v] : j.items()) sections.push_back(k);
  EXPECT_THAT(sections, ElementsAre("general", "image", "dimensions", "loops", "channels", "binary_layers",
                                    "recorded_data", "text_info", "custom_description"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : j["general"].items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("filename", "path", "bit_depth", "loops", "dimension", "file_size", "frame_res",
                                "volume_size", "sizes", "calibration", "mtime", "app_created"));
  EXPECT_EQ(j["general"]["filename"], "demo.tqv");
  EXPECT_EQ(j["general"]["file_size"], fs::file_size(demo_));
  EXPECT_EQ(j["general"]["loops"], "T(2), Z(3)");
  EXPECT_EQ(j["image"]["width"], 600);
  EXPECT_EQ(j["image"]["bits_significant"], 12);
  EXPECT_EQ(j["image"]["data_range"], json::array({0.0, 4095.0}));
  EXPECT_EQ(j["image"]["pyramid_levels"], json::array({512}));
  EXPECT_EQ(j["image"]["pyramid_stored"], true);
  EXPECT_EQ(j["image"]["is3d"], true);
  EXPECT_EQ(j["dimensions"], json({{"t", 2}, {"z", 3}}));
  // The parsed object is const, and indexing a const array past its end is undefined, so sizes are
  // asserted before elements are read.
  ASSERT_EQ(j["loops"].size(), 2u);
  EXPECT_EQ(j["loops"][1]["name"], "Z-Stack");
  EXPECT_EQ(j["loops"][1]["count"], 3);
  ASSERT_EQ(j["channels"].size(), 3u);
  const char* names[] = {"DAPI", "FITC", "Cy5"};
  const char* colors[] = {"#0000ff", "#00ff00", "#ff00ff"};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(j["channels"][i]["name"], names[i]);
    EXPECT_EQ(j["channels"][i]["color"], colors[i]);
    EXPECT_EQ(j["channels"][i]["modalities"][0], "Fluorescence");
  }
  EXPECT_EQ(j["channels"][0]["emission_nm"], 461.0);
  ASSERT_EQ(j["binary_layers"].size(), 1u);
  EXPECT_EQ(j["binary_layers"][0]["name"], "Nuclei");
  EXPECT_EQ(j["binary_layers"][0]["component"], "DAPI");
  EXPECT_EQ(j["recorded_data"]["rows"], 6);
  std::vector<std::string> ids;
  for (const auto& c : j["recorded_data"]["columns"]) ids.push_back(c["id"]);
  EXPECT_THAT(ids, ElementsAre("INDEX", "ACQTIME", "Z", "TEMP"));
  EXPECT_EQ(j["recorded_data"]["columns"][2]["unit"], "µm");
  EXPECT_EQ(j["text_info"]["author"], "tqv demo");
  EXPECT_EQ(j["custom_description"]["items"].size(), 4u);
  // The general section is the reader's summary itself.
  TqvReader reader(demo_);
  // Comparing the dumped text also covers key order and number formatting.
  EXPECT_EQ(j["general"].dump(), reader.generalImageInfo().dump());
}

TEST_F(TqvTool, ChunksListsTheChunkMapInOrder) {
  const ToolRun r = tool({"chunks", demo_});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto out = lines(r.out);
  TqvReader reader(demo_);
  const ChunkMap& map = reader.chunker().chunkmap();
  // One header line plus one line per chunk. The loop below indexes the lines without checking, so
  // a mismatch must stop the test here.
  ASSERT_EQ(out.size(), map.size() + 1);
  EXPECT_THAT(out[0], testing::MatchesRegex("name +position +size"));
  size_t i = 1;
  for (const auto& e : map) {
    SCOPED_TRACE(e.name);
    // Extraction skips runs of blanks, so the column widths may change freely; a chunk name
    // containing a blank would break the split.
    std::istringstream fields(out[i++]);
    std::string name;
    uint64_t position = 0;
    int64_t size = 0;
    fields >> name >> position >> size;
    EXPECT_EQ(name, e.name);
    EXPECT_EQ(position, e.position);
    EXPECT_EQ(size, e.size);
  }
  // Frames count from 0, so index 5 is the last of the six: the downsampled data reaches the end
  // of the sequence.
  EXPECT_THAT(r.out, HasSubstr("CustomDataSeq|DownsampledColorData_512|5!"));
  EXPECT_THAT(r.out, HasSubstr("CustomData|AcqTimesCache!"));
}

TEST_F(TqvTool, DemoIsTheSameForTheSameSeedAndRefusesToOverwriteUnlessForced) {
  const std::string a = scratch_.file("a.tqv"), b = scratch_.file("b.tqv"), c = scratch_.file("c.tqv");
  const std::vector<std::string> small = {"--width", "64", "--height", "48", "--frames-t", "1", "--planes-z", "2"};
  // The output path goes last, after the common size options and the extra ones of each call.
  auto demo = [&](const std::string& out, std::vector<std::string> extra) {
    std::vector<std::string> args = {"demo"};
    args.insert(args.end(), small.begin(), small.end());
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(out);
    return tool(args);
  };
  ASSERT_EQ(demo(a, {"--seed", "7"}).status, 0);
  ASSERT_EQ(demo(b, {"--seed", "7"}).status, 0);
  ASSERT_EQ(demo(c, {"--seed", "8"}).status, 0);
  // The whole files are compared, so nothing that differs between runs, such as the output path,
  // may get into the bytes.
  EXPECT_EQ(tqvtest::readFile(a), tqvtest::readFile(b));
  EXPECT_NE(tqvtest::readFile(a), tqvtest::readFile(c));

  // Seed 8 is used on purpose: with seed 7 an unwanted overwrite would produce the same bytes and
  // go unnoticed.
  const ToolRun again = demo(a, {"--seed", "8"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "tqv: " + a + ": This file already exists, can not open for writing.\n");
  EXPECT_EQ(tqvtest::readFile(a), tqvtest::readFile(b));  // untouched
  ASSERT_EQ(demo(a, {"--seed", "8", "--force"}).status, 0);
  // A forced overwrite must equal a fresh file with that seed, so nothing of the old content may
  // remain.
  EXPECT_EQ(tqvtest::readFile(a), tqvtest::readFile(c));
  // One frame only: no experiment at all.
  const std::string single = scratch_.file("single.tqv");
  ASSERT_EQ(tool({"demo", "--width", "32", "--height", "32", "--frames-t", "1", "--planes-z", "1", single}).status, 0);
  EXPECT_EQ(TqvReader(single).experiment(), nullptr);
}

TEST_F(TqvTool, AWrongCommandLineShowsTheUsage) {
  // Covers a missing or unknown command, a missing or surplus file, an unknown option, and option
  // values that are refused. In the --frames-t case the path stands where the number belongs.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"nonsense"},
      {"info"},
      {"info", "--yaml", demo_},
      {"info", demo_, demo_},
      {"chunks"},
      {"demo"},
      {"demo", "--width", "5", scratch_.file("x.tqv")},
      {"demo", "--width", "abc", scratch_.file("x.tqv")},
      {"demo", "--frames-t", scratch_.file("x.tqv")},
      {"demo", "--bogus", scratch_.file("x.tqv")},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const ToolRun r = tool(args);
    // Status 2 is for a wrong command line; a file that cannot be read or written gives 1.
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err, "");
    EXPECT_EQ(r.out, "");
  }
  // Several cases name this output file, so the options must be checked before it is created.
  EXPECT_FALSE(fs::exists(scratch_.file("x.tqv")));
  const ToolRun help = tool({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, HasSubstr("tqv info [--json] FILE"));
}

TEST_F(TqvTool, BrokenInputGivesOneLineNamingTheFile) {
  const std::string demoBytes = tqvtest::readFile(demo_);
  // The header of the image attributes chunk, overwritten: the map still points at it.
  std::string damaged = demoBytes;
  {
    TqvReader reader(demo_);
    const uint64_t at = reader.chunker().chunkmap().find("ImageAttributesLV!")->position;
    // Keeps the four overwritten bytes inside the buffer. Only the copy in memory is changed; the
    // shared demo file stays whole.
    ASSERT_LT(at + 4, damaged.size());
    std::fill(damaged.begin() + static_cast<ptrdiff_t>(at), damaged.begin() + static_cast<ptrdiff_t>(at + 4), '\xff');
  }
  struct Case {
    const char* name;
    // Called only when the case runs, so its input file is created just before use. The lambdas
    // hold references to the local strings above, which must outlive the list.
    std::function<std::string()> make;  // the path
    std::string problem;
  };
  const std::vector<Case> cases = {
      {"missing file", [&] { return scratch_.file("missing.tqv"); }, "no such file"},
      {"directory", [&] { return scratch_.file(""); }, "is a directory"},
      {"not a TQV file",
       [&] {
         tqvtest::writeFile(scratch_.file("text.tqv"), "hello, this is text\n");
         return scratch_.file("text.tqv");
       },
       "Not a valid TQV file format"},
      {"empty file",
       [&] {
         tqvtest::writeFile(scratch_.file("empty.tqv"), "");
         return scratch_.file("empty.tqv");
       },
       "Not a valid TQV file format"},
      {"damaged chunk",
       [&] {
         tqvtest::writeFile(scratch_.file("damaged.tqv"), damaged);
         return scratch_.file("damaged.tqv");
       },
       "Invalid tqv chunk header"},
      {"cut in half",
       [&] {
         tqvtest::writeFile(scratch_.file("half.tqv"), demoBytes.substr(0, demoBytes.size() / 2));
         return scratch_.file("half.tqv");
       },
       ""},
  };
  // Six inputs with three commands each, less the one skipped pair, make 17 runs.
  for (const auto& c : cases) {
    const std::string path = c.make();
    for (const std::vector<std::string>& cmd :
         {std::vector<std::string>{"info"}, std::vector<std::string>{"info", "--json"},
          std::vector<std::string>{"chunks"}}) {
      if (std::string(c.name) == "damaged chunk" && cmd[0] == "chunks") continue;  // the map itself is sound
      SCOPED_TRACE(std::string(c.name) + " / " + ::testing::PrintToString(cmd));
      std::vector<std::string> args = cmd;
      args.push_back(path);
      const ToolRun r = tool(args);
      EXPECT_EQ(r.status, 1);
      const auto err = lines(r.err);
      // Must stop the test on a mismatch, because the first line is read next.
      ASSERT_EQ(err.size(), 1u) << r.err;
      EXPECT_THAT(err[0], StartsWith("tqv: " + path + ": "));
      EXPECT_THAT(err[0], HasSubstr(c.problem));
      // An opening brace would be the start of the --json object, so the tool must not begin
      // printing it before the file has been read successfully.
      EXPECT_EQ(r.out.find('{'), std::string::npos);  // no partial summary
    }
  }
}

}  // namespace

namespace {

// A plate file: its positions in brief with the plate, and the pyramid as the file holds it.
TEST(TqvToolPlate, InfoNamesThePlateAndTheStoredLevels) {
  tqvtest::TempDir dir;
  const std::string path = dir.file("plate.tqv");
  // No fixture here, so the test passes its own directory for both the plate file and the captured
  // output.
  const auto made =
      runTool({"demo", "--plate", "96", "--fields", "2", "--width", "64", "--height", "64", path}, dir.file(""));
  ASSERT_EQ(made.status, 0) << made.err;
  const auto info = runTool({"info", path}, dir.file(""));
  ASSERT_EQ(info.status, 0);
  // The count is wells times fields: 8 x 12 = 96 wells with 2 fields each give 192 positions.
  EXPECT_THAT(info.out, HasSubstr("192 stage positions on a plate of 96 wells (8 x 12)\n"));
  EXPECT_THAT(info.out, HasSubstr("Pyramid       none\n"));  // 64-pixel frames: no level below
  // With a plate the positions are summed up in the line above, not described by their
  // coordinates.
  EXPECT_THAT(info.out, testing::Not(HasSubstr("point coordinates")));
}

}  // namespace
