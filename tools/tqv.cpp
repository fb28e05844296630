// tqv: command-line access to TQV files.
//   tqv info [--json] FILE   the file's summary: image, loops, channels, binary layers, recorded data
//   tqv chunks FILE          the chunk map: name, position and payload size, in map order
//   tqv demo [options] OUT   writes a synthetic demo file
//   tqv export [options] FILE OUT.ome.tif   writes the file (or part of it) as an OME-TIFF
//   tqv export [options] FILE OUT.ome.zarr  ... or as OME-Zarr (NGFF 0.4)
// A failure prints one line "tqv: FILE: problem" to standard error and exits with status 1;
// a wrong command line prints the usage and exits with status 2.
#include "tqvfile/tqv.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "analysis/channel_summary.h"
#include "analysis/object_table.h"
#include "annotations/annotations.h"
#include "demo.h"
#include "export/ome_tiff.h"
#include "export/ome_zarr.h"
#include "movie/movie.h"
#include "server/models/display_settings.h"
#include "tqvfile/file_chunker.h"

namespace {

using json = nlohmann::ordered_json;

// Printed verbatim by usage(), for help as well as for a wrong command line. The ranges and
// defaults it mentions are plain text, so a change to the checks in cmdDemo, cmdExport, cmdMovie
// or cmdObjects has to be carried over here by hand.
const char* const kUsage =
    "usage: tqv info [--json] FILE\n"
    "       tqv chunks FILE\n"
    "       tqv demo [--width W] [--height H] [--frames-t T] [--planes-z Z] [--seed N] [--force] OUT.tqv\n"
    "       tqv demo --plate 96|384|1536 [--fields N] [--frames-t T] [--width W --height H] ... OUT.tqv\n"
    "       tqv export [--frames t=0-9,z=3] [--level N] [--level-of-compression 0-9] [--imagej] [--force] FILE "
    "OUT.tif\n"
    "       tqv export [--frames ...] [--level N] [--force] [--chunks 512] [--compressor "
    "blosc-zstd|blosc-lz4|zlib|none]\n"
    "                  [--level-of-compression 0-9] FILE OUT.ome.zarr   (or --format ome-zarr|ome-tiff)\n"
    "       tqv objects --layer N [--frames t=0-5,z=3] [--csv OUT.csv] FILE\n"
    "       tqv movie FILE OUT.mp4|OUT.webm --dim t [--range 0-99] [--step N] [--at z=3,m=0] [--fps 10 | --speed 60]\n"
    "                 [--level N] [--rect x,y,w,h] [--display FILE.json] [--project max|min|mean[,z=3-17]]\n"
    "                 [--annotations] [--timestamp] [--z] [--scalebar] [--legend] [--title TEXT] [--quality CRF]\n"
    "                 [--force]\n"
    "\n"
    "  info FILE     summary of a TQV file: general image information, dimensions and loops,\n"
    "                channels, binary layers, recorded data (--json: the same as one JSON object)\n"
    "  chunks FILE   the chunk map: name, position and payload size of every chunk, in map order\n"
    "  demo OUT      writes a demo file: three fluorescence channels of synthetic cells, a time x Z\n"
    "                experiment, pyramid levels, a nuclei binary layer and recorded data\n"
    "                (defaults: 2048 x 2048, 3 time points x 4 planes, seed 1; --force replaces OUT)\n"
    "                --plate: a plate screen instead, every well with N fields (default 4) at their\n"
    "                stage positions, 512 x 512, 1 time point, 1 plane unless given\n"
    "  export FILE OUT  writes an OME-TIFF: tiled, deflate-compressed, one page per channel plane\n"
    "                with the pyramid levels as sub-pages; --frames a part (loop positions or\n"
    "                ranges by dimension letter), --level N the level halved N times\n";

// The defaults serve a wrong command line: text to standard error, status 2. An explicit request
// for help passes stdout and 0 instead, so that its text can be piped and the shell sees success.
// Callers return the result directly as the exit status.
int usage(FILE* to = stderr, int status = 2) {
  std::fputs(kUsage, to);
  return status;
}

/// One line: control characters (a message may span lines) become blanks.
std::string oneLine(std::string s) {
  // The cast matters for UTF-8: where char is signed, the bytes of a letter such as "µ" are
  // negative and would otherwise count as below 0x20 and be blanked. The length of the text does
  // not change, since one byte is replaced by one blank.
  for (char& c : s)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  return s;
}

// Both parts go through oneLine(), because a path may hold a line break just as a message may. The
// returned 1 is meant to be passed on as the exit status, as in "return fail(path, ...)".
int fail(const std::string& file, const std::string& problem) {
  std::fprintf(stderr, "tqv: %s: %s\n", oneLine(file).c_str(), oneLine(problem).c_str());
  return 1;
}

/// A clearer word than the operating system's message for the usual reasons a path cannot be read.
std::optional<std::string> unreadable(const std::string& path) {
  // With an error_code the query reports trouble instead of throwing. An empty result means just
  // that neither of the two usual reasons applies: opening the file can still fail, and that
  // failure then arrives as an exception that main() or the command's own handler turns into one
  // line.
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  if (!std::filesystem::exists(st)) return std::string("no such file");
  if (std::filesystem::is_directory(st)) return std::string("is a directory, not a file");
  return std::nullopt;
}

/// Warnings the library logs while a file is read are held back: a failure then prints its one
/// line only, and a success prints them after the output.
class HeldWarnings {
 public:
  // The sink captures this, so the object has to stay where it is for as long as the sink is
  // installed. Messages of other levels than Warning are dropped meanwhile.
  HeldWarnings() {
    previous_ = tqv::setLogSink([this](tqv::LogLevel level, const std::string& m) {
      if (level == tqv::LogLevel::Warning) warnings_.push_back(m);
    });
  }
  // Puts the earlier sink back on each way out, exceptions included. The commands declare the
  // object before they open a reader, so it outlives the reader and also catches what is logged
  // while the reader closes.
  ~HeldWarnings() { tqv::setLogSink(previous_); }
  // Has to be called explicitly on the success path. When a command leaves early or throws, the
  // collected warnings vanish with the object, which keeps a failure to its single line.
  void print(const std::string& file) const {
    for (const auto& w : warnings_)
      std::fprintf(stderr, "tqv: %s: warning: %s\n", oneLine(file).c_str(), oneLine(w).c_str());
  }

 private:
  tqv::LogSink previous_;
  std::vector<std::string> warnings_;
};

// The lowest byte of the stored number is red and the third is blue, the reverse of how the web
// notation reads. For example 0xFF8000 has the bytes 00, 80, ff from the lowest up and gives
// "#0080ff". Bits above the third byte are masked away.
std::string htmlColor(int64_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", static_cast<unsigned>(c & 0xFF),
                static_cast<unsigned>((c >> 8) & 0xFF), static_cast<unsigned>((c >> 16) & 0xFF));
  return buf;
}

const char* typeText(tqv::RecordedDataType t) {
  // There is no default case, so a compiler that checks switches over enums can point out a new
  // data type here. A value outside the listed ones leaves the switch and reads as "unknown".
  switch (t) {
    case tqv::RecordedDataType::eString:
      return "string";
    case tqv::RecordedDataType::eInt:
      return "int";
    case tqv::RecordedDataType::eDouble:
      return "double";
    case tqv::RecordedDataType::eUnknown:
      break;
  }
  return "unknown";
}

/// The shortest text that reads back as the same number (0.1625, not 0.163).
std::string shortNumber(double v) {
  char buf[32];
  // to_chars writes no terminating zero, so the string is built from the range up to end. The
  // shortest form of a double takes at most 24 characters, as in -1.7976931348623157e+308, and
  // fits the 32 bytes.
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc() ? std::string(buf, end) : std::to_string(v);
}

// ---- info ----------------------------------------------------------------------------------------

json summary(const tqv::TqvReader& r) {
  // Builds the complete description as one JSON object, which cmdInfo either dumps or hands to
  // printSummary(). Values that are not available are mostly stored as null rather than left out,
  // because printSummary() looks keys up without checking for them. The JSON type keeps insertion
  // order, so the order of the assignments here is the order of the output.
  json out;
  out["general"] = r.generalImageInfo();

  const tqv::ImageAttributes& a = r.imageAttributes();
  const auto [lo, hi] = r.imageDataRange();
  const auto version = r.version();
  json image;
  image["width"] = a.uiWidth;
  image["height"] = a.uiHeight;
  image["components"] = a.uiComp;
  image["bits_significant"] = a.uiBpcSignificant;
  image["bits_in_memory"] = a.uiBpcInMemory;
  image["pixel_type"] = tqv::short_name(a.ePixelType);
  image["frames"] = a.uiSequenceCount;
  image["compression"] = tqv::compressionName(a.eCompression);
  image["version"] = std::to_string(version.first) + "." + std::to_string(version.second);
  image["data_range"] = json::array({lo, hi});
  image["is3d"] = r.is3d();
  image["rgb"] = r.isRgb();
  image["float"] = r.isFloat();
  // The pyramid as the file holds it: the levels its attributes name and those stored for its
  // frames (a level is stored when every frame has it).
  std::map<uint64_t, uint64_t> storedFrames;
  // Counts, for each pyramid size, the chunks stored under it. A chunk name that continues after
  // the prefix with "1024|" adds one to storedFrames[1024]. Names without digits there, or with
  // something other than '|' right after them, are ignored.
  constexpr std::string_view kLevelPrefix = "CustomDataSeq|DownsampledColorData_";
  for (const auto& e : r.chunker().chunkmap()) {
    const std::string_view name = e.name;
    if (name.substr(0, kLevelPrefix.size()) != kLevelPrefix) continue;
    const std::string_view rest = name.substr(kLevelPrefix.size());
    uint64_t size = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), size);
    if (ec == std::errc() && end != rest.data() && *end == '|') ++storedFrames[size];
  }
  // Sorted from the largest size to the smallest, without duplicates, so a level that is both
  // named by the attributes and stored appears once. Example with 12 frames: the attributes name
  // 1024 and 512, and the file holds 12 chunks of 1024, 5 of 512 and 12 of 256. The set becomes
  // 1024, 512, 256, the 256 being added because it is complete.
  std::set<uint64_t, std::greater<>> levels;
  for (uint64_t v : a.lowerPowSizeList()) levels.insert(v);
  json stored = json::array();
  for (const auto& [size, n] : storedFrames)
    if (n >= a.uiSequenceCount && a.uiSequenceCount > 0) levels.insert(size);
  // Walks the merged set, so the stored list has the same descending order. In the example above
  // it becomes 1024, 256: the 5 chunks of 512 do not cover the 12 frames.
  for (uint64_t v : levels) {
    const auto it = storedFrames.find(v);
    if (it != storedFrames.end() && it->second >= a.uiSequenceCount) stored.push_back(v);
  }
  image["pyramid_levels"] = json(std::vector<uint64_t>(levels.begin(), levels.end()));
  // True when there is at least one level and not one of them is incomplete. With three levels
  // known and two stored, as in the example, it is false, and the list in the next key tells which
  // ones are there.
  image["pyramid_stored"] = !levels.empty() && stored.size() == levels.size();
  image["pyramid_stored_levels"] = stored;
  // The calibration as stored, and the file's modification time in ISO 8601 (local time).
  if (r.pictureMetadata().bCalibrated && r.pictureMetadata().dCalibration > 0)
    image["calibration_um"] = r.pictureMetadata().dCalibration;
  else
    image["calibration_um"] = nullptr;
  if (const auto path = r.filename()) {
    struct stat st {};
    // When the reader has no file name or stat fails, the key "modified" is left out altogether.
    // printSummary() tests for it and falls back to the time in the general information.
    if (::stat(path->c_str(), &st) == 0) {
      char buf[32];
      std::tm tm{};
      localtime_r(&st.st_mtime, &tm);
      std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
      image["modified"] = buf;
    }
  }
  out["image"] = image;

  json dims = json::object();
  json loops = json::array();
  if (auto exp = r.experiment()) {
    for (const tqv::ExperimentLevel* level : exp->chain()) {
      // Keyed by the dimension letter, so this object holds one count per letter, while the loops
      // array below keeps an entry for each level of the experiment in chain order.
      dims[level->typeName()] = level->count();
      // Many stage positions are not read on one line: their number, and the plate's size.
      std::string description = level->uLoopPars.toString();
      // Short position lists stay as they are; the replacement starts above 160 characters. For
      // 384 positions on an 8 x 12 plate the text becomes "384 stage positions on a plate of 96
      // wells (8 x 12)", and without a plate description it ends after "positions".
      if (std::string_view(level->typeName()) == "m" && description.size() > 160) {
        description = std::to_string(level->count()) + " stage positions";
        if (auto plate = r.wellplateDesc())
          description += " on a plate of " + std::to_string(plate->rows * plate->columns) + " wells (" +
                         std::to_string(plate->rows) + " x " + std::to_string(plate->columns) + ")";
      }
      loops.push_back({{"dimension", level->typeName()},
                       {"name", level->name()},
                       {"short_name", level->shortName()},
                       {"count", level->count()},
                       {"description", description}});
    }
  }
  out["dimensions"] = dims;
  out["loops"] = loops;

  out["channels"] = tqvanalysis::channelSummary(r);

  // Asks the chunker for raster metadata, while the layers below are listed through the reader. If
  // the chunker has none but run-length metadata exists, the layers are reported as "rle". The
  // answer is worked out once and applies to the whole list, not layer by layer.
  const bool rleOnly = r.chunker().binaryRasterMetadata().empty() && !r.binaryRleMetadata().empty();
  json layers = json::array();
  for (const auto& item : r.binaryRasterMetadata()) {
    layers.push_back({{"id", item.binLayerId},
                      {"name", item.binName},
                      {"color", htmlColor(item.binColor)},
                      {"component", item.binComp},
                      {"width", item.binWidth},
                      {"height", item.binHeight},
                      {"storage", rleOnly ? "rle" : "raster"}});
  }
  out["binary_layers"] = layers;

  // Held in a local variable for the loop and the row count. rowCount() is asked for only when
  // there are columns; a table without columns reports 0 rows.
  const tqv::RecordedData rd = r.recordedData();
  json columns = json::array();
  for (const auto& c : rd)
    columns.push_back(
        {{"id", c.ID}, {"description", c.Desc}, {"unit", c.Unit}, {"type", typeText(c.Type)}, {"size", c.Size}});
  out["recorded_data"] = {{"rows", rd.empty() ? 0 : rd.rowCount()}, {"columns", columns}};

  // Text information and custom description are optional and become null when absent, which is why
  // printSummary() tests them with is_object() before it reads from them.
  auto text = r.imageTextInfo();
  out["text_info"] = text ? text->to_dict() : json(nullptr);
  if (auto cd = r.customDescription()) {
    json items = json::array();
    for (const auto& it : cd->items) {
      // An item whose value has no text form keeps its name and gets a null value, which the
      // printed summary shows as an empty text.
      auto v = it.valueAsText();
      items.push_back({{"name", it.name}, {"value", v ? json(*v) : json(nullptr)}});
    }
    out["custom_description"] = {{"name", cd->name}, {"items", items}};
  } else {
    out["custom_description"] = nullptr;
  }
  return out;
}

// Turns one JSON value into the text of a table cell. Strings come back without quotes and null
// becomes empty, so callers can test for "nothing to show" with empty().
std::string text(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  if (v.is_number_float()) {
    char buf[64];
    // %g keeps six significant digits: 0.1625 stays as it is, but 1234567.0 would read
    // 1.23457e+06. Integers do not come this way; they are dumped below with their full digits.
    // The calibration goes through shortNumber() for the same reason.
    std::snprintf(buf, sizeof buf, "%g", v.get<double>());
    return buf;
  }
  // The replace handler substitutes bytes that are not valid UTF-8. The default handler would
  // throw, and one damaged string in a file would then end the whole command.
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

/// s followed by blanks up to width characters (UTF-8 aware, so "µm" lines up like "um").
std::string pad(const std::string& s, size_t width) {
  size_t chars = 0;
  // Counts the bytes that start a character; UTF-8 continuation bytes have the form 10xxxxxx. "µm"
  // is three bytes but two characters, so pad("µm", 4) adds two blanks. A printf width would count
  // bytes and add one. Text longer than the width is returned whole, not cut.
  for (unsigned char c : s) chars += (c & 0xC0) != 0x80;
  return chars >= width ? s : s + std::string(width - chars, ' ');
}

// Separators are added once something has been written, so empty texts at the front of the list
// leave no leading separator. An empty list gives an empty string.
std::string joined(const json& list, const char* sep = ", ") {
  std::string out;
  for (const auto& v : list) {
    if (!out.empty()) out += sep;
    out += text(v);
  }
  return out;
}

void printSummary(const json& s) {
  // These are const references, and operator[] on a const JSON object must not be used with a key
  // that is absent: the library does not insert one there, it treats the access as a programming
  // error. A key read in this function therefore has to be written by the code that fills the
  // object, or be tested with contains() first as "modified" is.
  const json& g = s["general"];
  const json& im = s["image"];
  auto row = [](const char* label, const std::string& value) { std::printf("  %-13s %s\n", label, value.c_str()); };
  std::printf("%s\n", text(g["filename"]).c_str());
  row("Folder", text(g["path"]));
  row("Dimension", text(g["dimension"]));
  row("Bit depth", text(g["bit_depth"]));
  row("Sizes", text(g["sizes"]));
  row("Calibration", im["calibration_um"].is_number() ? shortNumber(im["calibration_um"].get<double>()) + " µm/px"
                                                      : std::string("uncalibrated"));
  row("Modified", im.contains("modified") ? text(im["modified"]) : text(g["mtime"]));
  row("Created by", text(g["app_created"]));
  row("File size", text(g["file_size"]) + " bytes");
  row("Version", text(im["version"]));
  row("Data range", text(im["data_range"][0]) + " - " + text(im["data_range"][1]));
  // Three endings follow the list of sizes. With levels 1024, 512 the line reads "1024, 512
  // (stored)" if both are complete in the file, "1024, 512 (computed when read)" if neither is,
  // and "1024, 512 (stored: 1024)" if only the first is.
  std::string pyramid = im["pyramid_levels"].empty() ? "none" : joined(im["pyramid_levels"]);
  if (!im["pyramid_levels"].empty())
    pyramid += im["pyramid_stored"].get<bool>()      ? " (stored)"
               : im["pyramid_stored_levels"].empty() ? " (computed when read)"
                                                     : " (stored: " + joined(im["pyramid_stored_levels"]) + ")";
  row("Pyramid", pyramid);

  std::printf("\nLoops\n");
  if (s["loops"].empty()) std::printf("  none\n");
  for (const auto& l : s["loops"])
    std::printf("  %s %s %6s  %s\n", pad(text(l["short_name"]), 3).c_str(), pad(text(l["name"]), 12).c_str(),
                text(l["count"]).c_str(), text(l["description"]).c_str());

  std::printf("\nChannels\n");
  for (const auto& c : s["channels"]) {
    // Collects the parts that are known, each ending in a comma and a blank. The is_number() tests
    // come before get<double>() because reading a null as a number would throw.
    std::string optics;
    if (!text(c["probe"]).empty()) optics += "probe " + text(c["probe"]) + ", ";
    if (c["excitation_nm"].is_number() && c["excitation_nm"].get<double>() > 0)
      optics += "ex " + text(c["excitation_nm"]) + " nm, ";
    if (c["emission_nm"].is_number() && c["emission_nm"].get<double>() > 0)
      optics += "em " + text(c["emission_nm"]) + " nm, ";
    if (c["exposure_ms"].is_number() && c["exposure_ms"].get<double>() > 0)
      optics += "exposure " + text(c["exposure_ms"]) + " ms, ";
    // Cuts the last ", " off. The check for empty comes first, since the size is unsigned and
    // subtracting 2 from 0 would ask for an enormous string.
    if (!optics.empty()) optics.resize(optics.size() - 2);
    std::printf("  %-3s %s %s  %s %s\n", text(c["index"]).c_str(), pad(text(c["name"]), 12).c_str(),
                text(c["color"]).c_str(), pad(joined(c["modalities"]), 28).c_str(), optics.c_str());
  }

  std::printf("\nBinary layers\n");
  if (s["binary_layers"].empty()) std::printf("  none\n");
  for (const auto& b : s["binary_layers"])
    std::printf("  %-3s %s %s  on %s, %s x %s, %s\n", text(b["id"]).c_str(), pad(text(b["name"]), 12).c_str(),
                text(b["color"]).c_str(), text(b["component"]).c_str(), text(b["width"]).c_str(),
                text(b["height"]).c_str(), text(b["storage"]).c_str());

  const json& rd = s["recorded_data"];
  std::printf("\nRecorded data (%s rows)\n", text(rd["rows"]).c_str());
  if (rd["columns"].empty()) std::printf("  none\n");
  for (const auto& c : rd["columns"]) {
    std::string title = text(c["description"]);
    if (!text(c["unit"]).empty()) title += " [" + text(c["unit"]) + "]";
    std::printf("  %s %s %s\n", pad(text(c["id"]), 12).c_str(), pad(title, 24).c_str(), text(c["type"]).c_str());
  }

  if (s["text_info"].is_object()) {
    // The heading is printed with the first entry that has text, so a file whose entries are all
    // empty shows no section at all.
    bool any = false;
    for (const auto& [k, v] : s["text_info"].items()) {
      if (text(v).empty()) continue;
      if (!any) std::printf("\nText information\n");
      any = true;
      std::printf("  %-13s %s\n", k.c_str(), text(v).c_str());
    }
  }
  if (s["custom_description"].is_object()) {
    const json& cd = s["custom_description"];
    std::printf("\nCustom description: %s\n", text(cd["name"]).c_str());
    for (const auto& it : cd["items"])
      std::printf("  %s %s\n", pad(text(it["name"]), 20).c_str(), text(it["value"]).c_str());
  }
}

// Collects first and prints afterwards: if reading fails halfway, the exception leaves before
// anything has gone to standard output, and a script sees either a complete summary or none.
int cmdInfo(const std::string& path, bool asJson) {
  if (auto why = unreadable(path)) return fail(path, *why);
  HeldWarnings warnings;
  json s;
  {
    // The inner block ends the reader's life before printing starts. The summary holds its own
    // values, and warnings logged while the reader closes are still collected for the print at the
    // end.
    tqv::TqvReader reader(path);
    s = summary(reader);
  }
  if (asJson)
    std::printf("%s\n", s.dump(2, ' ', false, json::error_handler_t::replace).c_str());
  else
    printSummary(s);
  warnings.print(path);
  return 0;
}

int cmdChunks(const std::string& path) {
  if (auto why = unreadable(path)) return fail(path, *why);
  HeldWarnings warnings;
  // Opening comes before the heading is printed, so a file that cannot be opened as a chunk file
  // gives an error line without a stray table head.
  auto c = tqv::OrvBinaryIOChunker::open(path, "rb");
  std::printf("%-60s %14s %14s\n", "name", "position", "size");
  for (const auto& e : c->chunkmap())
    std::printf("%-60s %14llu %14lld\n", tqv::chunkNameText(e.name).c_str(),
                static_cast<unsigned long long>(e.position), static_cast<long long>(e.size));
  c->finalize();
  warnings.print(path);
  return 0;
}

// ---- demo ----------------------------------------------------------------------------------------

std::optional<uint64_t> wholeNumber(const std::string& s, uint64_t lo, uint64_t hi) {
  // The character check refuses signs, blanks and suffixes, which strtoull would accept or skip:
  // "-5", " 5" and "5x" give no value. Nineteen digits at most reach 9999999999999999999, still
  // below 2^64 (about 1.8e19), so the conversion cannot overflow. Both bounds are inclusive.
  if (s.empty() || s.size() > 19 || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const uint64_t v = std::strtoull(s.c_str(), nullptr, 10);
  if (v < lo || v > hi) return std::nullopt;
  return v;
}

int cmdDemo(const std::vector<std::string>& args) {
  tqvtool::DemoOptions o;
  std::optional<std::string> out;
  using O = tqvtool::DemoOptions;
  // One row per option that takes a number, with its inclusive range and the setter for the field.
  // The setters refer to the local o, and their narrowing casts rely on the range having been
  // checked before set is called.
  struct Numeric {
    const char* flag;
    uint64_t lo, hi;
    std::function<void(uint64_t)> set;
  };
  const std::vector<Numeric> numeric = {
      {"--width", O::kMinSide, O::kMaxSide, [&](uint64_t v) { o.width = static_cast<uint32_t>(v); }},
      {"--height", O::kMinSide, O::kMaxSide, [&](uint64_t v) { o.height = static_cast<uint32_t>(v); }},
      {"--frames-t", 1, O::kMaxLoop, [&](uint64_t v) { o.framesT = static_cast<uint32_t>(v); }},
      {"--planes-z", 1, O::kMaxLoop, [&](uint64_t v) { o.planesZ = static_cast<uint32_t>(v); }},
      {"--seed", 0, 999999999999999999ull, [&](uint64_t v) { o.seed = v; }},
      {"--plate", 96, 1536, [&](uint64_t v) { o.plateWells = static_cast<uint32_t>(v); }},
      {"--fields", 1, O::kMaxFields, [&](uint64_t v) { o.fields = static_cast<uint32_t>(v); }},
  };
  // Remembers which options were typed. The value alone cannot tell: --width 2048 equals the
  // default, yet must not be replaced by the plate's smaller width further down.
  std::vector<std::string> given;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--force") {
      o.force = true;
      continue;
    }
    const Numeric* n = nullptr;
    for (const auto& cand : numeric)
      if (a == cand.flag) n = &cand;
    if (n) {
      // A missing value and an unacceptable one both end up as an empty optional and get the same
      // message with the permitted range.
      std::optional<uint64_t> v = i + 1 < args.size() ? wholeNumber(args[i + 1], n->lo, n->hi) : std::nullopt;
      if (!v) {
        std::fprintf(stderr, "tqv: %s: expected a whole number from %llu to %llu\n", n->flag,
                     static_cast<unsigned long long>(n->lo), static_cast<unsigned long long>(n->hi));
        return 2;
      }
      n->set(*v);
      given.push_back(n->flag);
      // Steps over the value, which would otherwise be taken for the output path in the next
      // round.
      ++i;
      continue;
    }
    // Reached for unknown options and for a second path. An output name that starts with '-' needs
    // a leading "./" to get past this test.
    if (a.starts_with("-") || out) return usage();
    out = a;
  }
  if (!out) return usage();
  const auto isGiven = [&](const char* flag) { return std::find(given.begin(), given.end(), flag) != given.end(); };
  if (o.plateWells) {
    // The numeric range lets through counts such as 100, which lie between 96 and 1536 but are no
    // plate format. plateGeometry() answers {0, 0} for those, so zero rows is the sign of a wrong
    // count.
    if (tqvtool::plateGeometry(o.plateWells).first == 0) {
      std::fprintf(stderr, "tqv: --plate: expected 96, 384 or 1536\n");
      return 2;
    }
    // A plate's frames are smaller and fewer per well than the time x Z demo's.
    if (!isGiven("--width")) o.width = 512;
    if (!isGiven("--height")) o.height = 512;
    if (!isGiven("--frames-t")) o.framesT = 1;
    if (!isGiven("--planes-z")) o.planesZ = 1;
    if (!isGiven("--fields")) o.fields = 4;
  } else if (isGiven("--fields")) {
    return usage();
  }
  // Bytes of the uncompressed frames, at 6 bytes per pixel. The defaults give 2048 x 2048 x 6 x 3
  // x 4, which is 288 MiB. A plate of 96 wells with the default 4 fields of 512 x 512 comes to 576
  // MiB. A plate of 1536 wells with the same defaults would need 9216 MiB and is refused at the
  // 4096 MiB limit; with --fields 1 it takes 2304 MiB.
  const uint64_t raw =
      uint64_t{o.width} * o.height * 6 * o.framesT * o.planesZ * (o.plateWells ? uint64_t{o.plateWells} * o.fields : 1);
  if (raw > O::kMaxRawBytes)
    return fail(*out, "a demo of " + std::to_string(raw >> 20) + " MiB of frames is too large (at most " +
                          std::to_string(O::kMaxRawBytes >> 20) + " MiB)");
  const auto start = std::chrono::steady_clock::now();
  tqvtool::DemoResult res;
  // Caught here rather than in main() so that the message names the output path: main() does not
  // set its file name for this command.
  try {
    res = tqvtool::writeDemo(*out, o);
  } catch (const std::exception& e) {
    return fail(*out, e.what());
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::error_code ec;
  // The error_code form does not throw. The file has been written by now, so a failing size query
  // must not turn success into an error; the report then shows 0.0 MiB.
  const auto size = std::filesystem::file_size(*out, ec);
  if (o.plateWells)
    std::printf(
        "wrote %s: plate of %llu wells x %u fields, %u x %u, 3 channels, %llu frames (T %u x Z %u), %llu "
        "cells, %.1f MiB in %.1f s\n",
        out->c_str(), static_cast<unsigned long long>(res.wells), o.fields, o.width, o.height,
        static_cast<unsigned long long>(res.frames), o.framesT, o.planesZ, static_cast<unsigned long long>(res.cells),
        ec ? 0.0 : static_cast<double>(size) / (1 << 20), seconds);
  else
    std::printf("wrote %s: %u x %u, 3 channels, %llu frames (T %u x Z %u), %llu cells, %.1f MiB in %.1f s\n",
                out->c_str(), o.width, o.height, static_cast<unsigned long long>(res.frames), o.framesT, o.planesZ,
                static_cast<unsigned long long>(res.cells), ec ? 0.0 : static_cast<double>(size) / (1 << 20), seconds);
  return 0;
}

// ---- export --------------------------------------------------------------------------------------

int cmdExport(const std::vector<std::string>& args) {
  // Both option sets are filled side by side, because the format may follow from the output name,
  // which can come last on the command line.
  tqvexport::ExportOptions o;
  tqvexport::ZarrOptions z;
  std::vector<std::string> paths;
  std::optional<std::string> format;
  bool framesGiven = false, levelGiven = false, zarrOnly = false;
  try {
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      // Reads the argument after the current one and moves i past it only on success. It prints
      // its own message on failure, so the callers merely return 2.
      auto number = [&](const char* name, int64_t lo, int64_t hi) -> std::optional<int64_t> {
        const auto v = i + 1 < args.size() ? wholeNumber(args[i + 1], lo, hi) : std::nullopt;
        if (!v)
          std::fprintf(stderr, "tqv: %s: expected a whole number from %lld to %lld\n", name, static_cast<long long>(lo),
                       static_cast<long long>(hi));
        else
          ++i;
        return v;
      };
      // The test for "not given yet" makes a repeated option miss its branch and run into the
      // check for a leading '-' below, which prints the usage. The same pattern guards --frames,
      // --level, --imagej and --format.
      if (a == "--force" && !o.force) {
        o.force = true;
      } else if (a == "--frames" && !framesGiven) {
        if (i + 1 >= args.size()) return usage();
        // A selection that cannot be parsed is reported through ExportOptionError, caught after
        // the loop. The handler prints the message without a file name, since the fault lies in
        // the command line.
        o.frames = tqvexport::parseFrameSelection(args[++i]);
        framesGiven = true;
      } else if (a == "--level" && !levelGiven) {
        const auto v = number("--level", 0, 62);
        if (!v) return 2;
        o.level = static_cast<uint32_t>(*v);
        levelGiven = true;
      } else if (a == "--imagej" && !o.imagej) {
        o.imagej = true;
      } else if (a == "--format" && !format && i + 1 < args.size()) {
        format = args[++i];
        if (*format != "ome-tiff" && *format != "ome-zarr") {
          std::fprintf(stderr, "tqv: --format: expected ome-tiff or ome-zarr\n");
          return 2;
        }
      } else if (a == "--chunks" && i + 1 < args.size()) {
        const auto v = number("--chunks", 16, 8192);
        if (!v) return 2;
        z.chunk = static_cast<uint32_t>(*v);
        // Noted rather than judged here: whether the output is OME-Zarr is known after the loop,
        // when --format and the output name have both been seen.
        zarrOnly = true;
      } else if (a == "--compressor" && i + 1 < args.size()) {
        z.compressor = tqvexport::parseZarrCompressor(args[++i]);
        zarrOnly = true;
      } else if (a == "--level-of-compression" && i + 1 < args.size()) {
        const auto v = number("--level-of-compression", 0, 9);
        if (!v) return 2;
        // Goes to both writers, so unlike --chunks and --compressor this option does not tie the
        // command to OME-Zarr.
        z.compressionLevel = static_cast<int>(*v);
        o.deflateLevel = static_cast<int>(*v);
      } else if (a.starts_with("-") || paths.size() == 2) {
        return usage();
      } else {
        paths.push_back(a);
      }
    }
  } catch (const tqvexport::ExportOptionError& e) {
    std::fprintf(stderr, "tqv: %s\n", oneLine(e.what()).c_str());
    return 2;
  }
  if (paths.size() != 2) return usage();
  const std::string& in = paths[0];
  std::string out = paths[1];
  // The format: as asked, else from the output's name (a folder ending in .zarr is OME-Zarr).
  std::string trimmed = out;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  // An explicit --format outranks the name. Trailing slashes are ignored for the test, so
  // "out.ome.zarr/" counts as OME-Zarr and is then written as "out.ome.zarr". For a TIFF the path
  // stays exactly as typed.
  const bool zarr = format ? *format == "ome-zarr" : trimmed.ends_with(".zarr");
  if (zarr) out = trimmed;
  if (o.imagej && zarr) {
    std::fprintf(stderr, "tqv: --imagej writes a TIFF, not OME-Zarr\n");
    return 2;
  }
  if (zarrOnly && !zarr) {
    std::fprintf(stderr, "tqv: --chunks and --compressor are OME-Zarr options\n");
    return 2;
  }
  // Checked after the options, so a wrong command line is reported as such even when the input
  // does not exist.
  if (auto why = unreadable(in)) return fail(in, *why);

  // A progress line for a person watching: on a terminal, once the export has run for a second.
  const auto start = std::chrono::steady_clock::now();
  auto lastShown = start;
  bool shown = false;
  const char* unit = zarr ? "frames" : "planes";
  // Stays empty when standard error is not a terminal, so logs and pipes get no carriage returns.
  // The lambda refers to local variables of this function, which live until the export has
  // returned.
  std::function<void(uint64_t, uint64_t)> progress;
  if (::isatty(STDERR_FILENO)) {
    progress = [&](uint64_t done, uint64_t total) {
      const auto now = std::chrono::steady_clock::now();
      // Silent during the first second, then at most one update per 200 ms. The last call, with
      // done equal to total, skips the 200 ms rule so that the line ends at 100 %, but a job done
      // within a second shows nothing.
      if (now - start < std::chrono::seconds(1) || (now - lastShown < std::chrono::milliseconds(200) && done < total))
        return;
      lastShown = now;
      shown = true;
      std::fprintf(stderr, "\rtqv export: %llu of %llu %s (%.0f %%)", static_cast<unsigned long long>(done),
                   static_cast<unsigned long long>(total), unit, 100.0 * static_cast<double>(done) / total);
      std::fflush(stderr);
    };
  }
  // Returns to the start of the line and erases it, so the result or error message does not land
  // behind the remains of the progress text. Without a progress line nothing is written.
  auto endLine = [&] {
    if (shown) std::fputs("\r\033[K", stderr);
  };
  HeldWarnings warnings;
  tqvexport::ExportResult res;
  tqvexport::ZarrResult zres;
  try {
    if (zarr) {
      // The shared options were parsed into o; the Zarr writer reads them from its own structure,
      // so a new shared option has to be copied here as well.
      z.frames = o.frames;
      z.level = o.level;
      z.force = o.force;
      z.progress = progress;
      // The display the viewer shows the file with goes into the rendering metadata.
      try {
        // The display is an extra: a failure to read it is swallowed here and the export goes on.
        // The reader is a temporary that is gone before the export opens the file itself.
        z.storedDisplay = tqvserver::storedDisplayOf(tqv::TqvReader(in));
      } catch (const std::exception&) {
        // no stored display readable: the windows come from the data
      }
      zres = tqvexport::exportOmeZarr(in, out, z);
    } else {
      o.progress = progress;
      // The annotations kept with the file travel as OME ROIs.
      if (!o.imagej) {
        try {
          o.annotations = tqvserver::storedAnnotationsOf(tqv::TqvReader(in), tqvannotations::kMaxTextBytes);
        } catch (const std::exception&) {
          // none readable: the export carries none
        }
      }
      res = tqvexport::exportOmeTiff(in, out, o);
    }
  } catch (const tqvexport::ExportOptionError& e) {
    endLine();
    std::fprintf(stderr, "tqv: %s: %s\n", oneLine(in).c_str(), oneLine(e.what()).c_str());
    return 2;
  } catch (const tqvexport::ExportOutputError& e) {
    endLine();
    return fail(out, e.what());
  } catch (const std::exception& e) {
    endLine();
    return fail(in, e.what());
  }
  endLine();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (zarr) {
    // Optional parts of the sentence are built as complete pieces with their own leading comma, or
    // left empty, so the format string below fits both cases.
    const std::string absent =
        zres.absent ? ", " + std::to_string(zres.absent) + " frames the file does not hold left out" : "";
    const std::string labels = zres.labels ? ", " + std::to_string(zres.labels) + " label images each" : "";
    std::printf("wrote %s: OME-Zarr (%s), %llu series, %llu frames%s, %llu levels%s, %llu chunks, %.1f MiB in %.1f s\n",
                out.c_str(), zres.layout.c_str(), static_cast<unsigned long long>(zres.series),
                static_cast<unsigned long long>(zres.frames), absent.c_str(),
                static_cast<unsigned long long>(zres.levels), labels.c_str(),
                static_cast<unsigned long long>(zres.chunks), static_cast<double>(zres.bytes) / (1 << 20), seconds);
    warnings.print(in);
    return 0;
  }
  std::string series = res.series > 1 ? " in " + std::to_string(res.series) + " series" : "";
  if (res.labelImages) series += " and " + std::to_string(res.labelImages) + " label images";
  const std::string levels = res.levels == 1 ? "1 level" : std::to_string(res.levels) + " levels each";
  std::printf("wrote %s: %llu planes%s, %s, %s, %.1f MiB in %.1f s\n", out.c_str(),
              static_cast<unsigned long long>(res.planes), series.c_str(), levels.c_str(),
              res.bigTiff ? "BigTIFF" : "TIFF", static_cast<double>(res.bytes) / (1 << 20), seconds);
  warnings.print(in);
  return 0;
}

// ---- movie -----------------------------------------------------------------------------------

int cmdMovie(const std::vector<std::string>& args) {
  tqvmovie::MovieOptions o;
  std::vector<std::string> paths;
  std::optional<std::string> displayPath;
  bool dimGiven = false;
  try {
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      const bool more = i + 1 < args.size();
      // Takes fractions, as --fps and --speed need them; whole numbers are checked for separately
      // by the caller. As with the export helper, i moves on only when the value is accepted.
      auto number = [&](const char* name, double lo, double hi) -> std::optional<double> {
        if (!more) return std::nullopt;
        char* end = nullptr;
        const double v = std::strtod(args[i + 1].c_str(), &end);
        // end equal to the start means that no digits were read, and a remaining character means
        // trailing text such as "10fps". The range test is written as a negated "inside" so that
        // "nan", which strtod accepts, fails it too: comparisons with NaN are false.
        if (end == args[i + 1].c_str() || *end || !(v >= lo && v <= hi)) {
          std::fprintf(stderr, "tqv: %s: expected a number from %g to %g\n", name, lo, hi);
          return std::nullopt;
        }
        ++i;
        return v;
      };
      if (a == "--dim" && more && !dimGiven) {
        o.dim = args[++i];
        dimGiven = true;
      } else if (a == "--range" && more) {
        // The selection parser expects DIM=FROM-TO, so the movie dimension is put in front: "0-99"
        // with dimension t is parsed as "t=0-99". Just the range is kept from the result.
        const auto sel = tqvexport::parseFrameSelection(o.dim + "=" + args[++i]);
        o.range = sel.begin()->second;
      } else if (a == "--at" && more) {
        o.at = tqvexport::parseFrameSelection(args[++i]);
      } else if (a == "--step" || a == "--fps" || a == "--speed" || a == "--level" || a == "--quality") {
        const bool whole = a == "--step" || a == "--level" || a == "--quality";
        const auto v = a == "--step"    ? number("--step", 1, 100000)
                       : a == "--fps"   ? number("--fps", 0.01, 240)
                       : a == "--speed" ? number("--speed", 1e-6, 1e9)
                       : a == "--level" ? number("--level", 0, 19)
                                        : number("--quality", 0, 63);
        // --quality 22.5 lies within its range but is refused here, because the cast to an integer
        // below would silently drop the half.
        if (!v || (whole && *v != std::floor(*v))) {
          if (v) std::fprintf(stderr, "tqv: %s: expected a whole number\n", a.c_str());
          return 2;
        }
        if (a == "--step") o.step = static_cast<uint32_t>(*v);
        if (a == "--fps") o.fps = *v;
        if (a == "--speed") o.speed = *v;
        if (a == "--level") o.level = static_cast<uint32_t>(*v);
        if (a == "--quality") o.quality = static_cast<int>(*v);
      } else if (a == "--display" && more) {
        displayPath = args[++i];
      } else if (a == "--rect" && more) {
        std::array<int64_t, 4> r{};
        const std::string& t = args[++i];
        size_t at = 0;
        for (size_t k = 0; k < 4; ++k) {
          // The first three parts end at a comma, the fourth at the end of the text. For
          // "10,20,300,200" the parts are 10, 20, 300 and 200. A missing comma yields an empty
          // part, and a fifth number leaves "200,5" as the last part, where strtoll stops at the
          // comma. Both are refused.
          const size_t comma = k < 3 ? t.find(',', at) : t.size();
          const std::string part = comma == std::string::npos ? "" : t.substr(at, comma - at);
          char* end = nullptr;
          const long long v = part.empty() ? -1 : std::strtoll(part.c_str(), &end, 10);
          // The empty test comes first because end is still null in that case and must not be
          // dereferenced. Position x,y may be 0; width and height, at k 2 and 3, may not.
          if (part.empty() || *end || v < 0 || (k >= 2 && v == 0)) {
            std::fprintf(stderr, "tqv: --rect: expected x,y,width,height in pixels\n");
            return 2;
          }
          r[k] = v;
          at = comma + 1;
        }
        o.rect = r;
      } else if (a == "--project" && more) {
        // METHOD, or METHOD,DIM=FROM-TO (without a range: every position of Z)
        const std::string& t = args[++i];
        const size_t comma = t.find(',');
        tqvmovie::MovieOptions::Projection pj;
        pj.method = t.substr(0, comma);
        // The largest value stands for "to the end", so a method given without a range covers the
        // whole dimension. A range after the comma replaces it: "max,z=3-17" sets dimension z,
        // from 3, to 17.
        pj.to = std::numeric_limits<int32_t>::max();
        if (comma != std::string::npos) {
          const auto sel = tqvexport::parseFrameSelection(t.substr(comma + 1));
          if (sel.size() != 1) {
            std::fprintf(stderr, "tqv: --project: one dimension, as in max,z=3-17\n");
            return 2;
          }
          pj.dim = sel.begin()->first;
          pj.from = sel.begin()->second.first;
          pj.to = sel.begin()->second.second;
        }
        o.projection = pj;
      } else if (a == "--annotations") {
        o.annotations = true;
      } else if (a == "--timestamp") {
        o.timestamp = true;
      } else if (a == "--z") {
        o.zPosition = true;
      } else if (a == "--scalebar") {
        o.scaleBar = true;
      } else if (a == "--legend") {
        o.legend = true;
      } else if (a == "--title" && more) {
        o.title = args[++i];
      } else if (a == "--force") {
        o.force = true;
      } else if (a.starts_with("-") || paths.size() == 2) {
        return usage();
      } else {
        paths.push_back(a);
      }
    }
  } catch (const tqvexport::ExportOptionError& e) {
    std::fprintf(stderr, "tqv: %s\n", oneLine(e.what()).c_str());
    return 2;
  }
  if (paths.size() != 2) return usage();
  const std::string& in = paths[0];
  const std::string& out = paths[1];
  if (auto why = unreadable(in)) return fail(in, *why);
  // The display: the one given, else the one the viewer shows the file with.
  if (displayPath) {
    // The text is read through the stream buffer and parsed without exceptions, so a malformed
    // file yields a discarded value. The stream is checked before the JSON: a file that could not
    // be opened leaves empty text as well, and would otherwise be reported as bad JSON.
    std::ifstream f(*displayPath, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    nlohmann::json d = nlohmann::json::parse(text, nullptr, false);
    if (!f.good() && !f.eof()) return fail(*displayPath, "cannot be read");
    if (d.is_discarded() || !d.is_object()) return fail(*displayPath, "is not a display (a JSON object)");
    o.display = std::move(d);
  } else {
    try {
      o.display = tqvserver::storedDisplayOf(tqv::TqvReader(in));
    } catch (const std::exception&) {
      // none readable: the automatic windows
    }
  }
  const auto start = std::chrono::steady_clock::now();
  bool shown = false;
  if (::isatty(STDERR_FILENO)) {
    auto last = start;
    // last is captured by copy, since the variable belongs to this block and is gone when
    // writeMovie() calls the function; mutable lets the copy advance from call to call. start and
    // shown are declared outside the block and may be used by reference.
    o.progress = [&, last](uint64_t done, uint64_t total) mutable {
      const auto now = std::chrono::steady_clock::now();
      if (now - last < std::chrono::milliseconds(200) && done < total) return;
      last = now;
      shown = true;
      // The bar has 30 cells: 45 of 90 frames fill 30 * 45 / 90 = 15 of them. The lower bound of 1
      // avoids a division by zero when the total is 0.
      const int width = 30, filled = static_cast<int>(width * done / std::max<uint64_t>(total, 1));
      std::fprintf(stderr, "\rtqv movie: [%s%s] %llu of %llu frames", std::string(filled, '#').c_str(),
                   std::string(width - filled, ' ').c_str(), static_cast<unsigned long long>(done),
                   static_cast<unsigned long long>(total));
      std::fflush(stderr);
    };
  }
  tqvmovie::MovieResult res;
  // Erasing the progress line comes first in each handler, and again after success. An option
  // error keeps status 2 although it shows only once the file is being read.
  try {
    res = tqvmovie::writeMovie(in, out, o);
  } catch (const tqvmovie::MovieOptionError& e) {
    if (shown) std::fputs("\r\033[K", stderr);
    std::fprintf(stderr, "tqv: %s: %s\n", oneLine(in).c_str(), oneLine(e.what()).c_str());
    return 2;
  } catch (const tqvexport::ExportOutputError& e) {
    if (shown) std::fputs("\r\033[K", stderr);
    return fail(out, e.what());
  } catch (const std::exception& e) {
    if (shown) std::fputs("\r\033[K", stderr);
    return fail(in, e.what());
  }
  if (shown) std::fputs("\r\033[K", stderr);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("wrote %s: %s, %u x %u, %llu frames at %g fps (%llu frames of the file), %.1f MiB in %.1f s\n",
              out.c_str(), res.codec.c_str(), res.width, res.height, static_cast<unsigned long long>(res.frames),
              res.fps, static_cast<unsigned long long>(res.sourceFrames), static_cast<double>(res.bytes) / (1 << 20),
              seconds);
  return 0;
}

// ---- objects ---------------------------------------------------------------------------------

int cmdObjects(const std::vector<std::string>& args) {
  // Each of these can be set once. A second --layer, --csv or --frames fails its branch and ends
  // in the usage text, as does a second path.
  std::optional<std::string> layerText, csvPath, path;
  tqvexport::FrameSelection selection;
  bool framesGiven = false;
  try {
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      if (a == "--layer" && !layerText && i + 1 < args.size()) {
        layerText = args[++i];
      } else if (a == "--csv" && !csvPath && i + 1 < args.size()) {
        csvPath = args[++i];
      } else if (a == "--frames" && !framesGiven && i + 1 < args.size()) {
        selection = tqvexport::parseFrameSelection(args[++i]);
        framesGiven = true;
      } else if (a.starts_with("-") || path) {
        return usage();
      } else {
        path = a;
      }
    }
  } catch (const tqvexport::ExportOptionError& e) {
    std::fprintf(stderr, "tqv: %s\n", oneLine(e.what()).c_str());
    return 2;
  }
  if (!path || !layerText) return usage();
  if (auto why = unreadable(*path)) return fail(*path, *why);
  HeldWarnings warnings;
  tqv::TqvReader r(*path);

  // The layer by position, or else by name.
  const tqv::BinaryRasterMetadata meta = r.binaryRasterMetadata();
  std::optional<size_t> layer;
  // A number counts as a position if the file has that many layers, starting at 0. Otherwise it is
  // tried as a name: in a file with 3 layers, --layer 12 finds a layer that is called "12". The
  // loop below stops at the first match, so of two layers with the same name the earlier one is
  // taken.
  if (const auto n = wholeNumber(*layerText, 0, 1u << 20); n && *n < meta.size()) layer = static_cast<size_t>(*n);
  for (size_t i = 0; !layer && i < meta.size(); ++i)
    if (meta[i].name() == *layerText) layer = i;
  if (!layer) {
    // Lists position and name together, as "0 nuclei, 1 cells", which are the two forms that
    // --layer accepts.
    std::string names;
    for (size_t i = 0; i < meta.size(); ++i) names += (i ? ", " : "") + std::to_string(i) + " " + meta[i].name();
    std::fprintf(stderr, "tqv: %s: --layer %s: no such binary layer (the file has %s)\n", oneLine(*path).c_str(),
                 oneLine(*layerText).c_str(), meta.size() ? names.c_str() : "none");
    return 2;
  }

  // The frames and their loop positions.
  const uint64_t frames = r.chunker().checkedFrameCount();
  const tqv::LoopIndexes li = r.generateLoopIndexes(true);
  // The names are asked for only when there are loop positions. Without them the list is empty,
  // and a --frames selection on such a file is refused below for lack of the dimension.
  std::vector<std::string> dims = li.empty() ? std::vector<std::string>{} : li.dimnames();
  for (const auto& [name, range] : selection) {
    if (std::find(dims.begin(), dims.end(), name) == dims.end()) {
      std::string have;
      for (const auto& d : dims) have += (have.empty() ? "" : ", ") + d;
      std::fprintf(stderr, "tqv: --frames: the file has no dimension %s (it has %s)\n", name.c_str(),
                   have.empty() ? "none" : have.c_str());
      return 2;
    }
  }
  // Column names that precede the object columns: the frame index, then one per dimension. The
  // values built for each frame below have to follow the same order and count.
  std::vector<std::string> leading = {"seqindex"};
  leading.insert(leading.end(), dims.begin(), dims.end());

  // Written beside the output under a temporary name and renamed when complete.
  std::ofstream file;
  std::string temporary;
  if (csvPath) {
    // In the same directory, so the rename stays within one file system and replaces the target in
    // a single step. The process id keeps two runs with the same output from sharing a temporary
    // file.
    temporary = *csvPath + ".tmp-" + std::to_string(::getpid());
    file.open(temporary, std::ios::binary | std::ios::trunc);
    if (!file) return fail(*csvPath, std::string("cannot write: ") + std::strerror(errno));
  }
  std::ostream& out = csvPath ? static_cast<std::ostream&>(file) : std::cout;
  size_t written = 0, objects = 0;
  try {
    for (uint64_t s = 0; s < frames; ++s) {
      std::vector<std::string> values = {std::to_string(s)};
      bool inside = true;
      for (size_t d = 0; d < dims.size(); ++d) {
        // Frames beyond the list of loop positions count as position 0 in each dimension. For a
        // file with 3 time points around 4 planes, frame 5 has t=1, z=1 and the values 5, 1, 1.
        // The selection bounds are inclusive, and a frame must satisfy the ranges of all selected
        // dimensions.
        const uint32_t at = s < li.size() ? li[s][d] : 0;
        values.push_back(std::to_string(at));
        if (const auto it = selection.find(dims[d]); it != selection.end())
          inside = inside && at >= it->second.first && at <= it->second.second;
      }
      if (!inside) continue;
      const tqvanalysis::ObjectTable t =
          tqvanalysis::objectTable(r, static_cast<int64_t>(s), static_cast<int64_t>(*layer));
      // Comes between computing the table and writing it, so that rows are not written from a file
      // that changed while it was being read.
      r.check_unchanged();
      // The third argument is true for the first frame that is written, which need not be frame 0:
      // with a selection the earlier frames may have been skipped.
      tqvanalysis::writeObjectCsv(out, t, written == 0, leading, values);
      ++written;
      objects += t.count();
    }
    // Thrown inside the try block on purpose, so that the handler below removes the temporary file
    // and an existing output stays as it was.
    if (written == 0) throw std::runtime_error("--frames: no frame of the file is selected");
    // Writes are buffered, so a full disk may show only when the buffer is emptied. Testing the
    // stream after the flush catches that for the file and for standard output alike.
    out.flush();
    if (!out) throw std::runtime_error("the table could not be written");
  } catch (...) {
    // Removes the unfinished file and passes the exception on to main(), which prints it with the
    // input's name.
    if (csvPath) {
      file.close();
      ::unlink(temporary.c_str());
    }
    throw;
  }
  if (csvPath) {
    file.close();
    // Closing can fail as well and marks the stream, so it is tested before the rename. If either
    // step fails, the temporary file is deleted and the previous output is left in place.
    if (!file || ::rename(temporary.c_str(), csvPath->c_str()) != 0) {
      ::unlink(temporary.c_str());
      return fail(*csvPath, std::string("cannot write: ") + std::strerror(errno));
    }
    // Goes to standard error, and only with --csv. Without that option the table itself is the
    // output and no closing line is printed.
    std::fprintf(stderr, "wrote %s: %zu objects in %zu frames of layer %s\n", csvPath->c_str(), objects, written,
                 meta[*layer].name().c_str());
  }
  warnings.print(*path);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  const std::string cmd = args[0];
  if (cmd == "-h" || cmd == "--help" || cmd == "help") return usage(stdout, 0);
  // Used by the handlers at the end to name the file. It has to be set before a command can throw;
  // demo, export and movie leave it empty and report the failures of their main work themselves.
  std::string file;
  try {
    if (cmd == "info") {
      bool asJson = false;
      std::optional<std::string> path;
      for (size_t i = 1; i < args.size(); ++i) {
        // A second --json misses this branch and, as it starts with '-', also the next one, so it
        // ends in the usage text.
        if (args[i] == "--json" && !asJson)
          asJson = true;
        else if (!args[i].starts_with("-") && !path)
          path = args[i];
        else
          return usage();
      }
      if (!path) return usage();
      file = *path;
      return cmdInfo(file, asJson);
    }
    if (cmd == "chunks") {
      if (args.size() != 2 || args[1].starts_with("-")) return usage();
      file = args[1];
      return cmdChunks(file);
    }
    if (cmd == "demo") return cmdDemo(std::vector<std::string>(args.begin() + 1, args.end()));
    if (cmd == "export") return cmdExport(std::vector<std::string>(args.begin() + 1, args.end()));
    if (cmd == "movie") return cmdMovie(std::vector<std::string>(args.begin() + 1, args.end()));
    if (cmd == "objects") {
      // cmdObjects parses its arguments itself, so the path is looked up here in advance, just for
      // the error message. Arguments right after --layer, --csv or --frames are values and are
      // skipped: in "--layer 0 a.tqv" the 0 is passed over and a.tqv is taken.
      for (size_t i = 1; i < args.size(); ++i)
        if (!args[i].starts_with("-") &&
            (i == 1 || (args[i - 1] != "--layer" && args[i - 1] != "--csv" && args[i - 1] != "--frames")))
          file = args[i];
      return cmdObjects(std::vector<std::string>(args.begin() + 1, args.end()));
    }
  } catch (const std::exception& e) {
    return fail(file, e.what());
  } catch (...) {
    return fail(file, "unexpected failure");
  }
  // Reached when the first argument matches none of the commands above.
  return usage();
}
