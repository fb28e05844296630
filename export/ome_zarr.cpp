/*
 * Exports a TQV file as an OME-Zarr (0.4) folder tree of Zarr v2 arrays. exportOmeZarr plans the
 * series, levels, axes and folder layout first, then writes pixel and label chunks frame by frame
 * on several threads, and last the JSON metadata and group files. Everything goes into a
 * TemporaryFolder beside the output, which is renamed to the final name by commit as the last
 * step, so an exception before that removes it. ArrayGeometry is the shared rule for shapes, chunk
 * sizes and chunk paths, and Codec for compression and its description; the chunk files and the
 * .zarray files must agree on both.
 */
#include "export/ome_zarr.h"

#include <blosc.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "analysis/plate_layout.h"
#include "export/export_plan.h"
#include "export/stored_display.h"
#include "tqvfile/binary_layers.h"
#include "tqvfile/errors.h"
#include "tqvfile/experiment/experiment_level.h"
#include "tqvfile/experiment/loop_parameters.h"
#include "tqvfile/file_chunker.h"
#include "tqvfile/reader.h"

#ifndef TQV_VERSION
// Goes into the writer entry of each image's multiscales metadata when the build defines no
// version of its own.
#define TQV_VERSION "0"
#endif

namespace tqvexport {

namespace {

using namespace detail;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// The levels go down to the first that fits one chunk of this size, as other writers do.
constexpr uint64_t kSmallestLevel = 256;
// A label image lists the colour of each of its ids up to this many (beyond, the layer's colour
// is given once, in the group's own attributes).
constexpr size_t kMaxListedLabels = 65536;
// What the frames being written at once may hold (their levels, labels and chunk buffers).
constexpr uint64_t kMemoryBudget = uint64_t{1} << 30;

// ---- element types ---------------------------------------------------------------------------

struct ZarrType {
  const char* dtype;  // Zarr v2's "<u2" and so on
  // The type of the samples both in the loaded levels and in the chunk files. Element sizes must
  // be taken from this one, not from the file's type: a half float takes 2 bytes in the file but 4
  // here.
  tqv::DType written;
};

// Maps an element type to its Zarr v2 name. Single bytes have no byte order and take "|"; the rest
// are declared little-endian, and since the chunks are copied from memory without swapping, the
// host must be little-endian too.
ZarrType zarrTypeOf(tqv::DType t) {
  using tqv::DType;
  switch (t) {
    case DType::u8:
      return {"|u1", t};
    case DType::i8:
      return {"|i1", t};
    case DType::u16:
      return {"<u2", t};
    case DType::i16:
      return {"<i2", t};
    case DType::u32:
      return {"<u4", t};
    case DType::i32:
      return {"<i4", t};
    case DType::i64:
      return {"<i8", t};
    case DType::f16:
    case DType::f32:
      return {"<f4", DType::f32};  // half floats are widened, as in the OME-TIFF export
    case DType::f64:
      return {"<f8", t};
  }
  // The switch has no default, so a compiler can warn when an enumerator is added; this line
  // catches values outside the enumeration.
  throw tqv::ValueError("unknown element type");
}

// Six lower-case hex digits without "#", from components of 0 to 1. Values outside are clamped and
// a non-finite one counts as 1, so (1, 0.5, 0) gives ff8000: 0.5 * 255 = 127.5, which lround takes
// up to 128.
std::string hexColor(const std::array<double, 3>& rgb) {
  char buf[8];
  auto byte = [](double f) {
    return static_cast<int>(std::lround(std::clamp(std::isfinite(f) ? f : 1.0, 0.0, 1.0) * 255));
  };
  std::snprintf(buf, sizeof buf, "%02x%02x%02x", byte(rgb[0]), byte(rgb[1]), byte(rgb[2]));
  return buf;
}

// Takes red, green and blue from the three upper bytes and drops the alpha in the lowest:
// 0xFF8000FF gives ff8000. The cast to unsigned comes first so that the shifts do not work on a
// negative number.
std::string hexOfOmeColor(int32_t c) {
  const auto v = static_cast<uint32_t>(c);
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02x%02x%02x", (v >> 24) & 0xFF, (v >> 16) & 0xFF, (v >> 8) & 0xFF);
  return buf;
}

// ---- files -----------------------------------------------------------------------------------

void writeFile(const fs::path& path, const void* data, size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw ExportOutputError("cannot create " + path.string() + ": " + std::strerror(errno));
  const auto* p = static_cast<const uint8_t*>(data);
  // write may store less than it was asked to, so the loop goes on from where it stopped, and a
  // call interrupted by a signal is repeated.
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = errno;
      ::close(fd);
      // A write that returns 0 need not have set errno; where it is 0 the message falls back to
      // the text of a general I/O error.
      throw ExportOutputError("cannot write " + path.string() + ": " + std::strerror(e ? e : EIO));
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts as well.
  if (::close(fd) != 0) throw ExportOutputError("cannot write " + path.string() + ": " + std::strerror(errno));
}

void writeJson(const fs::path& path, const json& j) {
  // Names from the input may hold invalid UTF-8, on which dump would throw by default; with the
  // replace handler those bytes become U+FFFD. Valid text beyond ASCII is kept as UTF-8.
  const std::string text = j.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
  writeFile(path, text.data(), text.size());
}

void makeDirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  // Workers can create the same parent folders at the same moment, so an error does not matter as
  // long as the folder is there afterwards.
  if (ec && !fs::is_directory(dir)) throw ExportOutputError("cannot create " + dir.string() + ": " + ec.message());
}

// Makes a folder a Zarr group. Null attributes mean that no .zattrs file is written, as for the
// row folders of a plate; calling it again for the same folder just rewrites the files.
void writeGroup(const fs::path& dir, const json& attrs) {
  makeDirs(dir);
  writeJson(dir / ".zgroup", {{"zarr_format", 2}});
  if (!attrs.is_null()) writeJson(dir / ".zattrs", attrs);
}

// Folders of earlier exports to `name` whose process is gone: ".NAME.tmp-PID-XXXXXX" and
// ".NAME.old-PID-XXXXXX".
void removeStaleFolders(const fs::path& dir, const std::string& name) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string file = e.path().filename().string();
    for (const char* kind : {".tmp-", ".old-"}) {
      const std::string prefix = "." + name + kind;
      if (file.size() <= prefix.size() || file.compare(0, prefix.size(), prefix) != 0) continue;
      const std::string rest = file.substr(prefix.size());
      const size_t dash = rest.find('-');
      // Accepts digits, a dash and exactly six characters, so that other folders sharing the
      // prefix are left alone. For "4711-Ab3dE9" the dash is at 4, the first non-digit is also at
      // 4, and 11 - 4 - 1 = 6.
      if (dash == std::string::npos || dash == 0 || rest.size() - dash - 1 != 6 ||
          rest.find_first_not_of("0123456789") != dash)
        continue;
      const long pid = std::strtol(rest.substr(0, dash).c_str(), nullptr, 10);
      std::error_code ignored;
      // Signal 0 sends nothing and only asks whether the process exists. Just ESRCH counts as
      // gone: a running process of another user gives EPERM, and its folder has to stay. Symbolic
      // links are skipped, as is_directory would follow them.
      if ((pid <= 0 || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)) && e.is_directory(ignored) &&
          !e.is_symlink(ignored))
        fs::remove_all(e.path(), ignored);
    }
  }
}

/// The folder the export is written into, removed unless committed.
class TemporaryFolder {
 public:
  explicit TemporaryFolder(const std::string& out) : target_(out) {
    dir_ = target_.parent_path();
    // A bare name has no parent path; the current folder stands in for it. The temporary folder
    // must share the target's parent so that the final step can be a rename within one file
    // system.
    if (dir_.empty()) dir_ = ".";
    name_ = target_.filename().string();
    // A path ending in a slash has an empty file name and is refused here too.
    if (name_.empty() || name_ == "." || name_ == "..") throw ExportOutputError("is not a folder name to write");
    removeStaleFolders(dir_, name_);
    std::string tmpl = (dir_ / ("." + name_ + ".tmp-" + std::to_string(::getpid()) + "-XXXXXX")).string();
    if (!::mkdtemp(tmpl.data()))
      throw ExportOutputError("cannot create a folder in " + dir_.string() + ": " + std::strerror(errno));
    // mkdtemp has replaced the six X's inside tmpl, so this is the folder's real name. It creates
    // the folder with access for the owner alone, which is why the mode is set next.
    path_ = tmpl;
    // A finished export is an ordinary folder: the permissions a new one gets under the umask.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    (void)::chmod(path_.c_str(), 0777 & ~mask);
  }
  ~TemporaryFolder() {
    // Reached with kept_ still false whenever an exception leaves the export. The error code
    // overload is used because a destructor must not throw.
    if (!kept_) {
      std::error_code ignored;
      fs::remove_all(path_, ignored);
    }
  }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  const fs::path& path() const { return path_; }

  void commit(bool replace) {
    // RENAME_NOREPLACE makes the check for an existing target and the rename one atomic step, so
    // an output that appeared while the export was running is noticed here and not overwritten
    // unasked.
    if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE) == 0) {
      kept_ = true;
      return;
    }
    if (errno != EEXIST && errno != ENOTEMPTY)
      throw ExportOutputError(std::string("cannot rename the finished folder: ") + std::strerror(errno));
    if (!replace) throw ExportOutputError("already exists (--force replaces it)");
    // The old output steps aside first, so that the name never holds a half of either.
    std::string old = (dir_ / ("." + name_ + ".old-" + std::to_string(::getpid()) + "-XXXXXX")).string();
    // The old output gets a fresh empty folder as its destination, since rename can put a
    // directory in the place of an empty one. The name follows the pattern that removeStaleFolders
    // looks for.
    if (!::mkdtemp(old.data())) throw ExportOutputError(std::string("cannot replace it: ") + std::strerror(errno));
    if (::rename(target_.c_str(), old.c_str()) != 0 || ::rename(path_.c_str(), target_.c_str()) != 0)
      throw ExportOutputError(std::string("cannot replace it: ") + std::strerror(errno));
    kept_ = true;
    std::error_code ignored;
    fs::remove_all(old, ignored);
  }

 private:
  fs::path target_, dir_, path_;
  std::string name_;
  bool kept_ = false;
};

// ---- chunks ----------------------------------------------------------------------------------

struct Codec {
  ZarrCompressor kind;
  int level;

  // Describes the compressor as encode applies it, so a change in one belongs in the other.
  // Shuffling regroups the bytes of multi-byte elements and brings nothing for single bytes, hence
  // 0 there. No compression gives a JSON null, which is how Zarr v2 writes it.
  json metadata(size_t typesize) const {
    switch (kind) {
      case ZarrCompressor::BloscZstd:
      case ZarrCompressor::BloscLz4:
        return {{"id", "blosc"},
                {"cname", kind == ZarrCompressor::BloscZstd ? "zstd" : "lz4"},
                {"clevel", level},
                {"shuffle", typesize > 1 ? 1 : 0},
                {"blocksize", 0}};
      case ZarrCompressor::Zlib:
        return {{"id", "zlib"}, {"level", level}};
      case ZarrCompressor::None:
        break;
    }
    return nullptr;
  }

  /// The stored bytes of a chunk; `out` is reused between calls.
  void encode(const std::vector<uint8_t>& raw, size_t typesize, std::vector<uint8_t>& out) const {
    switch (kind) {
      case ZarrCompressor::BloscZstd:
      case ZarrCompressor::BloscLz4: {
        // With this much room Blosc can store even incompressible data, so running out of space is
        // not an expected outcome. The _ctx call keeps no global state and may run on several
        // threads at once; it uses one thread itself because the frames are already spread over
        // workers.
        out.resize(raw.size() + BLOSC_MAX_OVERHEAD);
        const int n =
            blosc_compress_ctx(level, typesize > 1 ? BLOSC_SHUFFLE : BLOSC_NOSHUFFLE, typesize, raw.size(), raw.data(),
                               out.data(), out.size(), kind == ZarrCompressor::BloscZstd ? "zstd" : "lz4", 0, 1);
        if (n <= 0) throw ExportOutputError("Blosc could not compress a chunk");
        out.resize(static_cast<size_t>(n));
        return;
      }
      case ZarrCompressor::Zlib: {
        // size goes in as the capacity of the buffer and comes back as the compressed length, to
        // which the buffer is then cut.
        uLongf size = compressBound(static_cast<uLong>(raw.size()));
        out.resize(size);
        if (compress2(out.data(), &size, raw.data(), static_cast<uLong>(raw.size()), level) != Z_OK)
          throw ExportOutputError("zlib could not compress a chunk");
        out.resize(size);
        return;
      }
      case ZarrCompressor::None:
        out = raw;
        return;
    }
  }
};

/// An array of one image: its folder, its shape's axes and the chunk grid.
struct ArrayGeometry {
  // An axis whose flag is false is left out of the shape, the chunk grid and the chunk paths
  // alike, so the three stay in step; the index passed for it to planeDir is ignored.
  bool hasT, hasC, hasZ;
  uint64_t sizeT, sizeC, sizeZ, height, width;
  uint32_t chunk;

  std::vector<uint64_t> shape() const {
    std::vector<uint64_t> s;
    if (hasT) s.push_back(sizeT);
    if (hasC) s.push_back(sizeC);
    if (hasZ) s.push_back(sizeZ);
    s.push_back(height);
    s.push_back(width);
    return s;
  }
  // One chunk holds a single t, c and z. In y and x a level smaller than the chunk size gets
  // chunks of its own size: 200 x 300 pixels (height x width) with chunk 256 gives 200 x 256.
  // writePlaneChunks derives the same numbers, and readers would misplace the pixels if the two
  // differed.
  std::vector<uint64_t> chunks() const {
    std::vector<uint64_t> s;
    if (hasT) s.push_back(1);
    if (hasC) s.push_back(1);
    if (hasZ) s.push_back(1);
    s.push_back(std::min<uint64_t>(chunk, std::max<uint64_t>(height, 1)));
    s.push_back(std::min<uint64_t>(chunk, std::max<uint64_t>(width, 1)));
    return s;
  }
  /// The folder of a plane's chunks, relative to the array ("3/0/2" for t 3, c 0, z 2).
  fs::path planeDir(uint64_t t, uint64_t c, uint64_t z) const {
    fs::path p;
    if (hasT) p /= std::to_string(t);
    if (hasC) p /= std::to_string(c);
    if (hasZ) p /= std::to_string(z);
    return p;
  }
};

// The "/" separator matches the nested folders made by planeDir and writePlaneChunks, and order C
// their row-by-row layout. A fill value of 0 is what readers return for chunks that do not exist,
// which is how absent frames appear.
json zarray(const ArrayGeometry& g, const char* dtype, const json& compressor) {
  return {{"zarr_format", 2}, {"shape", g.shape()},       {"chunks", g.chunks()},
          {"dtype", dtype},   {"compressor", compressor}, {"fill_value", 0},
          {"order", "C"},     {"filters", nullptr},       {"dimension_separator", "/"}};
}

/// Writes every chunk of one plane: `at(y, x)` gives the address of the element (y, x).
template <class At>
uint64_t writePlaneChunks(const fs::path& planeDir, uint64_t height, uint64_t width, uint32_t chunk, size_t elem,
                          const Codec& codec, At&& at, std::atomic<uint64_t>& bytes) {
  // Height, width and chunk must be at least 1, since ch and cw are divisors. The counts round up:
  // a height of 600 with chunks of 256 gives (600 + 255) / 256 = 3 rows of chunks.
  const uint64_t ch = std::min<uint64_t>(chunk, height), cw = std::min<uint64_t>(chunk, width);
  const uint64_t down = (height + ch - 1) / ch, across = (width + cw - 1) / cw;
  thread_local std::vector<uint8_t> raw, packed;
  uint64_t written = 0;
  for (uint64_t yi = 0; yi < down; ++yi) {
    const fs::path rowDir = planeDir / std::to_string(yi);
    makeDirs(rowDir);
    for (uint64_t xi = 0; xi < across; ++xi) {
      // Zarr chunks at the edge have full size as well, so the buffer is zeroed and only the part
      // inside the image filled. In the third row of a height of 600, h = 600 - 512 = 88 lines are
      // copied and the other 168 stay 0.
      raw.assign(ch * cw * elem, 0);
      const uint64_t y0 = yi * ch, x0 = xi * cw;
      const uint64_t h = std::min(ch, height - y0), w = std::min(cw, width - x0);
      for (uint64_t y = 0; y < h; ++y) {
        uint8_t* dst = raw.data() + y * cw * elem;
        // The address is asked for each element because neighbours in x need not be adjacent in
        // memory, as when the channels of a pixel are interleaved.
        for (uint64_t x = 0; x < w; ++x) std::memcpy(dst + x * elem, at(y0 + y, x0 + x), elem);
      }
      codec.encode(raw, elem, packed);
      writeFile(rowDir / std::to_string(xi), packed.data(), packed.size());
      bytes += packed.size();
      ++written;
    }
  }
  return written;
}

// ---- names and places ------------------------------------------------------------------------

/// A path element of letters and digits only (the well and field paths must be).
std::string alnum(const std::string& s) {
  std::string out;
  // The cast matters: passing a negative char to isalnum is undefined behaviour.
  for (char c : s)
    if (std::isalnum(static_cast<unsigned char>(c))) out += c;
  return out;
}

/// A label image's folder name: the layer's name where it is a plain one, else "layerN".
std::vector<std::string> labelPaths(const tqv::BinaryRasterMetadata& layers) {
  std::vector<std::string> out;
  std::set<std::string> used;
  for (size_t i = 0; i < layers.size(); ++i) {
    std::string n = layers[i].name();
    const bool plain =
        !n.empty() && n.size() <= 64 && n != "." && n != ".." && std::all_of(n.begin(), n.end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' || c == ' ';
        });
    // A leading dot is refused because Zarr keeps its own files, such as .zgroup and .zattrs,
    // under such names in the same folder.
    if (!plain || n[0] == '.' || used.count(n)) n = "layer" + std::to_string(i);
    used.insert(n);
    out.push_back(n);
  }
  return out;
}

// One entry per series, in the plan's order. An empty path puts the image at the root of the
// output, as for a single series outside a plate.
struct ImagePlace {
  fs::path path;     // relative to the output folder
  std::string name;  // of the image
};

// plate points into the PlateLayout given to platePlan, so that layout has to outlive this plan.
// Only wells that hold a series are in the map, ordered by row and then column, while the row and
// column paths cover the whole plate.
struct PlatePlan {
  const tqvanalysis::Plate* plate = nullptr;
  std::vector<std::string> rowPaths, columnPaths;
  std::map<std::pair<int64_t, int64_t>, std::vector<std::pair<int64_t, size_t>>> wells;  // (row, col) → (field, series)
};

/// Places the series as the wells and fields of the file's one plate; none when they are not
/// exactly that (several plates, series beside the wells, two series on one field).
std::optional<PlatePlan> platePlan(const Plan& plan, const tqvanalysis::PlateLayout& layout,
                                   std::vector<ImagePlace>& places) {
  if (layout.plates.size() != 1) return std::nullopt;
  PlatePlan pp;
  pp.plate = &layout.plates[0];
  const auto& plate = *pp.plate;
  for (int64_t r = 0; r < plate.rows; ++r) {
    // Names that are missing or have no letter or digit left fall back to the position: letters
    // for rows, numbers from 1 for columns.
    std::string n = r < static_cast<int64_t>(plate.rowNames.size()) ? alnum(plate.rowNames[r]) : "";
    pp.rowPaths.push_back(n.empty() ? tqvanalysis::letterName(r) : n);
  }
  for (int64_t c = 0; c < plate.columns; ++c) {
    std::string n = c < static_cast<int64_t>(plate.columnNames.size()) ? alnum(plate.columnNames[c]) : "";
    pp.columnPaths.push_back(n.empty() ? std::to_string(c + 1) : n);
  }
  // Filtering can make two names equal, as "A-1" and "A1" both become A1. Two wells would then
  // share a folder, so the plate layout is given up. Up to this point places is untouched and the
  // caller fills it itself.
  if (std::set<std::string>(pp.rowPaths.begin(), pp.rowPaths.end()).size() != pp.rowPaths.size() ||
      std::set<std::string>(pp.columnPaths.begin(), pp.columnPaths.end()).size() != pp.columnPaths.size())
    return std::nullopt;
  const auto series = plateSeries(plan, layout);
  if (!series) return std::nullopt;
  places.assign(plan.series.size(), {});
  for (size_t s = 0; s < plan.series.size(); ++s) {
    const auto& well = plate.wells[static_cast<size_t>((*series)[s].well)];
    const int64_t field = (*series)[s].field;
    // With fallback names, row 1, column 2 and field 0 give the path B/3/0. The path counts fields
    // from 0, while the image's name counts them from 1.
    pp.wells[{well.row, well.column}].push_back({field, s});
    places[s].path = fs::path(pp.rowPaths[well.row]) / pp.columnPaths[well.column] / std::to_string(field);
    places[s].name = well.name + " field " + std::to_string(field + 1);
  }
  return pp;
}

// ---- the display -----------------------------------------------------------------------------

/// Windows from the data where no display is given: per channel the 0.1 and 99.9 percentiles of
/// the samples of the smallest level of the first frame written.
std::vector<ChannelDisplay> automaticDisplay(const tqv::FrameView& v, const std::vector<ChannelInfo>& channels) {
  std::vector<ChannelDisplay> out;
  for (uint64_t c = 0; c < channels.size(); ++c) {
    std::vector<double> values;
    values.reserve(v.width() * v.height());
    for (uint64_t y = 0; y < v.height(); ++y)
      for (uint64_t x = 0; x < v.width(); ++x) {
        // Non-finite samples are left out; besides being useless as limits, a NaN would break the
        // ordering nth_element relies on.
        const double d = v.value(y, x, c);
        if (std::isfinite(d)) values.push_back(d);
      }
    ChannelDisplay d;
    d.color = hexOfOmeColor(channels[c].color);
    if (!values.empty()) {
      auto q = [&](double f) {
        // The position is rounded down and kept inside the list: of 65536 values, 0.001 picks
        // index 65 and 0.999 index 65469. nth_element reorders the values, which does no harm to
        // the second call because it depends only on which values are there.
        const size_t k = std::min(values.size() - 1, static_cast<size_t>(f * static_cast<double>(values.size() - 1)));
        std::nth_element(values.begin(), values.begin() + static_cast<ptrdiff_t>(k), values.end());
        return values[k];
      };
      d.low = q(0.001);
      d.high = q(0.999);
      // A constant image has equal percentiles; the window is widened by 1 so that it has a width.
      if (!(d.high > d.low)) d.high = d.low + 1;
    } else {
      d.high = 1;
    }
    out.push_back(d);
  }
  return out;
}

json omeroOf(const std::string& name, const std::vector<ChannelInfo>& channels,
             const std::vector<ChannelDisplay>& display, double typeMin, double typeMax, uint64_t defaultZ) {
  json chans = json::array();
  for (size_t c = 0; c < channels.size(); ++c) {
    // display needs an entry for every channel. The window's min and max are the range of the
    // type, its start and end the part that is displayed.
    const ChannelDisplay& d = display[c];
    chans.push_back({{"label", channels[c].name},
                     {"color", d.color},
                     {"window", {{"min", typeMin}, {"max", typeMax}, {"start", d.low}, {"end", d.high}}},
                     {"active", d.active},
                     {"coefficient", 1},
                     {"family", "linear"},
                     {"inverted", false}});
  }
  return {{"name", name},
          {"version", "0.4"},
          {"channels", std::move(chans)},
          {"rdefs", {{"defaultT", 0}, {"defaultZ", defaultZ}, {"model", channels.size() > 1 ? "color" : "greyscale"}}}};
}

std::pair<double, double> typeRange(tqv::DType t, const tqv::ImageAttributes& a) {
  using tqv::DType;
  const uint32_t bits = a.uiBpcSignificant;
  switch (t) {
    case DType::u8:
    case DType::u16:
    case DType::u32: {
      // The significant bits count only when they fit the type: 12 bits in a u16 give 0 to 4095,
      // while 0 or 20 bits fall back to all 16 and 65535. Signed types up to 32 bits use their
      // full range.
      const uint32_t b =
          bits > 0 && bits <= tqv::dtypeSize(t) * 8 ? bits : static_cast<uint32_t>(tqv::dtypeSize(t) * 8);
      return {0, std::ldexp(1.0, static_cast<int>(b)) - 1};
    }
    case DType::i8:
      return {-128, 127};
    case DType::i16:
      return {-32768, 32767};
    case DType::i32:
      return {-2147483648.0, 2147483647.0};
    default:
      break;
  }
  // Types without a case above, floating point among them, get 0 to 1; the displayed window is
  // separate and may lie outside it.
  return {0, 1};
}

}  // namespace

// ---- public ------------------------------------------------------------------------------------

ZarrCompressor parseZarrCompressor(const std::string& name) {
  if (name == "blosc-zstd") return ZarrCompressor::BloscZstd;
  if (name == "blosc-lz4") return ZarrCompressor::BloscLz4;
  if (name == "zlib") return ZarrCompressor::Zlib;
  if (name == "none") return ZarrCompressor::None;
  throw ExportOptionError("--compressor: expected blosc-zstd, blosc-lz4, zlib or none, not " + name);
}

std::optional<std::vector<ChannelDisplay>> channelDisplayFromStored(const nlohmann::json& stored, size_t comps,
                                                                    const std::vector<std::string>& fileColors) {
  const auto d = readStoredDisplay(stored, comps);
  if (!d) return std::nullopt;
  std::vector<ChannelDisplay> out(comps);
  for (size_t c = 0; c < comps; ++c) {
    const StoredChannel& s = d->channels[c];
    // All or nothing: one channel without a finite, non-empty window rejects the stored display as
    // a whole, and exportOmeZarr then takes the windows of all channels from the data.
    if (!s.low || !s.high || !std::isfinite(*s.low) || !std::isfinite(*s.high) || !(*s.high > *s.low))
      return std::nullopt;
    out[c].low = *s.low;
    out[c].high = *s.high;
    // The file's colour is the default, white where it has none. A stored colour replaces it only
    // in the form #rrggbb, and loses the "#" because the metadata carries bare digits.
    out[c].color = c < fileColors.size() ? fileColors[c] : "ffffff";
    if (s.color && s.color->size() == 7 && (*s.color)[0] == '#' &&
        std::all_of(s.color->begin() + 1, s.color->end(),
                    [](char x) { return std::isxdigit(static_cast<unsigned char>(x)); }))
      out[c].color = s.color->substr(1);
    out[c].active = s.visible;
  }
  return out;
}

ZarrResult exportOmeZarr(const std::string& in, const std::string& out, const ZarrOptions& options) {
  if (options.chunk < 16 || options.chunk > 8192) throw ExportOptionError("--chunks: expected 16 to 8192 pixels");
  if (options.compressionLevel < 0 || options.compressionLevel > 9)
    throw ExportOptionError("--level-of-compression: expected 0 to 9");
  std::error_code ec;
  // These checks come before the input is read, so a long export does not fail at its end for a
  // reason known at the start. The comparison with the input matters with force, where commit
  // would otherwise replace the source by its own export.
  const bool outExists = fs::exists(out, ec);
  if (outExists && !options.force) throw ExportOutputError("already exists (--force replaces it)");
  if (outExists && fs::equivalent(in, out, ec)) throw ExportOutputError("is the file being exported");

  tqv::TqvReader r(in);
  const tqv::ImageAttributes& a = r.imageAttributes();
  (void)r.chunker().frameGeometry();  // a damaged layout stops here, before anything is written
  const ZarrType type = zarrTypeOf(a.dtype());
  const size_t elem = tqv::dtypeSize(type.written);
  const Plan plan = makePlan(r, options.frames);
  const std::vector<LevelSize> levels = levelSizes(a, options.level, kSmallestLevel);
  const uint64_t comps = a.uiComp;
  const Metadata meta = metadataOf(r, in, levels[0].width, levels[0].height);
  const Codec codec{options.compressor, options.compressionLevel};
  const json compressor = codec.metadata(elem);

  // Axes: time and Z where the file has those loops, channels where it has more than one.
  const bool hasT = plan.tDim >= 0 && plan.sizes[plan.tDim] > 1;
  const bool hasZ = plan.zDim >= 0 && plan.sizes[plan.zDim] > 1;
  const bool hasC = comps > 1;

  // The scales: the level's pixel size, the Z step, the time step.
  std::optional<double> timeStep;
  if (hasT && plan.sizeT > 1 && meta.timesMs) {
    const Series& first = plan.series[0];
    // A series stores its frames as t * sizeZ + z, so these are the first and last time point at z
    // 0. Their distance is averaged: 5 time points from 0 to 8000 ms give 8000 / 1000 / 4 = 2 s.
    // If either frame is absent or has no recorded time, the loop's period is tried next.
    const int64_t s0 = first.seq[0], s1 = first.seq[uint64_t{plan.sizeT - 1} * plan.sizeZ];
    if (s0 >= 0 && s1 >= 0 && static_cast<uint64_t>(std::max(s0, s1)) < meta.timesMs->size()) {
      const double dt = ((*meta.timesMs)[s1] - (*meta.timesMs)[s0]) / 1000.0 / (plan.sizeT - 1);
      if (std::isfinite(dt) && dt > 0) timeStep = dt;
    }
  }
  if (hasT && !timeStep)
    if (auto exp = r.experiment())
      if (const tqv::ExperimentLevel* t = exp->findLevel(tqv::ExperimentLoopType::eEtTimeLoop))
        if (const auto* tl = t->uLoopPars.get<tqv::ExperimentTimeLoop>())
          if (tl->dPeriod > 0 && std::isfinite(tl->dPeriod)) timeStep = tl->dPeriod / 1000.0;

  // The order t, c, z, y, x must be the same here, in scaleOf and in ArrayGeometry. A unit is
  // given only where the size is known; otherwise the scale is a plain 1 without a unit.
  json axes = json::array();
  if (hasT) {
    json ax = {{"name", "t"}, {"type", "time"}};
    if (timeStep) ax["unit"] = "second";
    axes.push_back(ax);
  }
  if (hasC) axes.push_back({{"name", "c"}, {"type", "channel"}});
  for (const char* n : {"z", "y", "x"}) {
    if (n[0] == 'z' && !hasZ) continue;
    json ax = {{"name", n}, {"type", "space"}};
    const bool known = n[0] == 'z' ? meta.sizeZ.has_value() : meta.sizeX.has_value();
    if (known) ax["unit"] = "micrometer";
    axes.push_back(ax);
  }
  auto scaleOf = [&](size_t k) {
    std::vector<double> s;
    if (hasT) s.push_back(timeStep.value_or(1.0));
    if (hasC) s.push_back(1.0);
    if (hasZ) s.push_back(meta.sizeZ.value_or(1.0));
    // k counts from the first level written, and each further level doubles the pixel size: 0.5
    // micrometres become 2.0 at k = 2. Time, channel and Z are not reduced and keep their scale.
    const double f = std::ldexp(1.0, static_cast<int>(k));
    s.push_back(meta.sizeY.value_or(1.0) * f);
    s.push_back(meta.sizeX.value_or(1.0) * f);
    return s;
  };

  // Where each series goes: a plate's wells and fields, one image, or one image per position.
  const tqvanalysis::PlateLayout layout = tqvanalysis::buildPlateLayout(r);
  std::vector<ImagePlace> places;
  std::optional<PlatePlan> pp = platePlan(plan, layout, places);
  std::string layoutKind = "plate";
  if (!pp) {
    places.assign(plan.series.size(), {});
    layoutKind = plan.series.size() == 1 ? "image" : "bioformats2raw";
    for (size_t s = 0; s < plan.series.size(); ++s) {
      places[s].path = plan.series.size() == 1 ? fs::path() : fs::path(std::to_string(s));
      places[s].name = plan.series[s].label.empty() ? meta.name : meta.name + " (" + plan.series[s].label + ")";
    }
  }

  // The binary layers, as label images of every series.
  const tqv::BinaryRasterMetadata layers = r.binaryRasterMetadata();
  const std::vector<std::string> labelNames = labelPaths(layers);

  // The display: the one given, else windows from the data.
  std::vector<ChannelDisplay> display;
  // display stays empty when nothing usable is stored, and that is the signal for the automatic
  // windows further down.
  if (options.storedDisplay) {
    std::vector<std::string> fileColors;
    for (const auto& ch : meta.channels) fileColors.push_back(hexOfOmeColor(ch.color));
    if (auto d = channelDisplayFromStored(*options.storedDisplay, comps, fileColors)) display = std::move(*d);
  }

  // Created only after the options, the plan and the layout have been worked out, so errors in
  // those leave no folder behind.
  TemporaryFolder tmp(out);
  const fs::path root = tmp.path();

  // The frames to write, and the ids each label image holds.
  struct Job {
    size_t series;
    uint64_t t, z;
    int64_t seq;
  };
  std::vector<Job> jobs;
  uint64_t absent = 0;
  std::vector<std::vector<std::pair<uint64_t, uint64_t>>> absentOf(plan.series.size());
  for (size_t s = 0; s < plan.series.size(); ++s)
    for (uint64_t t = 0; t < plan.sizeT; ++t)
      for (uint64_t z = 0; z < plan.sizeZ; ++z) {
        // A negative seq marks a frame the file does not hold. It gets no job and hence no chunks,
        // but is remembered per series so that the metadata can tell a missing frame from a black
        // one.
        const int64_t seq = plan.series[s].seq[t * plan.sizeZ + z];
        if (seq >= 0) {
          jobs.push_back({s, t, z, seq});
        } else {
          ++absent;
          absentOf[s].push_back({t, z});
        }
      }
  if (display.empty()) {
    // The first frame written stands for the whole export, and its last and smallest level keeps
    // the percentile search cheap.
    const std::vector<tqv::FrameView> pyr = framePyramid(r, jobs.empty() ? -1 : jobs[0].seq, levels, type.written);
    display = automaticDisplay(pyr.back(), meta.channels);
  }

  std::atomic<uint64_t> chunks{0}, bytes{0}, done{0};
  std::mutex idsLock, progressLock;
  // Collected per layer over all series, so every label image of a layer lists the same ids. Both
  // vectors are touched under idsLock while the workers run; vector<bool> packs its flags into
  // shared words, so even different layers cannot be set without the lock.
  std::vector<std::set<uint32_t>> idsOf(layers.size());
  std::vector<bool> idsOverflow(layers.size(), false);

  auto geometry = [&](const LevelSize& l) {
    return ArrayGeometry{hasT, hasC, hasZ, plan.sizeT, comps, plan.sizeZ, l.height, l.width, options.chunk};
  };

  // Each worker holds one frame's levels and labels: as many frames at once as fit the budget.
  uint64_t frameBytes = 0;
  // Labels add a flat 8 bytes per pixel however many layers there are, because they are loaded one
  // layer and level at a time. A 2048 x 2048 frame of three u16 channels with levels down to 256
  // takes about 31.9 MiB, so 32 fit the budget. A frame larger than the budget still runs, alone.
  for (const auto& l : levels) frameBytes += l.width * l.height * (comps * elem + (layers.empty() ? 0 : 8));
  const size_t inFlight = static_cast<size_t>(std::max<uint64_t>(1, kMemoryBudget / std::max<uint64_t>(frameBytes, 1)));

  // Each job has its own series, t and z and therefore its own chunk folders, so the files need no
  // lock; only the id sets and the progress callback do.
  parallelFor(
      jobs.size(),
      [&](size_t i) {
        const Job& job = jobs[i];
        const fs::path image = root / places[job.series].path;
        const std::vector<tqv::FrameView> pyr = framePyramid(r, job.seq, levels, type.written);
        for (size_t k = 0; k < levels.size(); ++k) {
          const ArrayGeometry g = geometry(levels[k]);
          const tqv::FrameView& v = pyr[k];
          for (uint64_t c = 0; c < comps; ++c) {
            chunks += writePlaneChunks(
                image / std::to_string(k) / g.planeDir(job.t, c, job.z), v.height(), v.width(), options.chunk, elem,
                codec, [&](uint64_t y, uint64_t x) { return v.ptr(y, x, c); }, bytes);
          }
        }
        for (size_t b = 0; b < layers.size(); ++b) {
          std::set<uint32_t> ids;
          const int64_t id = layers[b].id();
          for (size_t k = 0; k < levels.size(); ++k) {
            const ArrayGeometry g = geometry(levels[k]);
            const uint64_t downsize = levels[k].downsize;
            const tqv::LabelArray labels =
                downsize == a.powSize() ? r.binaryRasterData(id, static_cast<uint64_t>(job.seq))
                                        : r.downsampledBinaryRasterData(id, static_cast<uint64_t>(job.seq), downsize);
            // The label arrays are declared with the size of the image's level, so labels of
            // another size would not fit their own .zarray and would no longer lie over the
            // objects.
            if (labels.height != levels[k].height || labels.width != levels[k].width)
              throw tqv::ValueError("binary layer " + layers[b].name() + ": level of " + std::to_string(labels.width) +
                                    " x " + std::to_string(labels.height) + " pixels where the image has " +
                                    std::to_string(levels[k].width) + " x " + std::to_string(levels[k].height));
            // Ids are taken from the largest level written, since small objects can vanish in the
            // reduced ones. 0 is background and not an object.
            if (k == 0)
              for (uint32_t v : labels.data)
                if (v) ids.insert(v);
            ArrayGeometry lg = g;
            lg.hasC = false;
            chunks += writePlaneChunks(
                image / "labels" / labelNames[b] / std::to_string(k) / lg.planeDir(job.t, 0, job.z), labels.height,
                labels.width, options.chunk, 4, codec,
                [&](uint64_t y, uint64_t x) {
                  return reinterpret_cast<const uint8_t*>(labels.data.data() + y * labels.width + x);
                },
                bytes);
          }
          // The frame's ids were gathered in a local set first, so the lock is held only for the
          // merge.
          std::lock_guard lock(idsLock);
          if (!idsOverflow[b]) {
            idsOf[b].insert(ids.begin(), ids.end());
            // Once a layer exceeds the limit its list is emptied and the flag keeps later frames
            // from filling it again; the label image is then written without a colour table.
            if (idsOf[b].size() > kMaxListedLabels) {
              idsOverflow[b] = true;
              idsOf[b].clear();
            }
          }
        }
        // The count is taken before the lock, so the callbacks never overlap but may arrive out of
        // order: a worker with 5 can report before the one with 4.
        const uint64_t n = ++done;
        if (options.progress) {
          std::lock_guard lock(progressLock);
          options.progress(n, jobs.size());
        }
      },
      inFlight);
  // Placed after the last pixels are read and before the metadata and the rename, so an exception
  // here discards the whole output.
  r.check_unchanged();

  // The metadata of every image group, and the groups above them.
  const auto [typeMin, typeMax] = typeRange(type.written, a);
  const uint64_t defaultZ = plan.sizeZ / 2;
  for (size_t s = 0; s < plan.series.size(); ++s) {
    const fs::path image = root / places[s].path;
    json datasets = json::array();
    for (size_t k = 0; k < levels.size(); ++k) {
      datasets.push_back({{"path", std::to_string(k)},
                          {"coordinateTransformations", json::array({{{"type", "scale"}, {"scale", scaleOf(k)}}})}});
      // The chunks normally created this folder already, but a series whose frames are all absent
      // has none yet.
      makeDirs(image / std::to_string(k));
      writeJson(image / std::to_string(k) / ".zarray", zarray(geometry(levels[k]), type.dtype, compressor));
    }
    json multiscale = {{"version", "0.4"},
                       {"name", places[s].name},
                       {"type", "mean"},
                       {"metadata",
                        {{"description", "each level the one the file stores, else the 2 x 2 mean of the level above"},
                         {"writer", std::string("TQV Viewer tqv ") + TQV_VERSION}}},
                       {"axes", axes},
                       {"datasets", std::move(datasets)}};
    json attrs = {{"multiscales", json::array({multiscale})},
                  {"omero", omeroOf(places[s].name, meta.channels, display, typeMin, typeMax, defaultZ)}};
    if (!absentOf[s].empty()) {
      json list = json::array();
      for (const auto& [t, z] : absentOf[s]) list.push_back({{"t", t}, {"z", z}});
      attrs["tqv"] = {{"absent_frames", std::move(list)},
                      {"note", "frames the file does not hold: their chunks are not written (they read as 0)"}};
    }
    writeGroup(image, attrs);

    if (!layers.empty()) {
      writeGroup(image / "labels", {{"labels", labelNames}});
      for (size_t b = 0; b < layers.size(); ++b) {
        const fs::path label = image / "labels" / labelNames[b];
        json laxes = json::array();
        json ldatasets = json::array();
        for (const auto& ax : axes)
          if (ax["name"] != "c") laxes.push_back(ax);
        for (size_t k = 0; k < levels.size(); ++k) {
          std::vector<double> sc = scaleOf(k);
          // Labels have no channel axis, so its entry goes: index 1 after a time axis, else 0.
          // With t, c and z, (2, 1, 0.5, y, x) becomes (2, 0.5, y, x).
          if (hasC) sc.erase(sc.begin() + (hasT ? 1 : 0));
          ldatasets.push_back({{"path", std::to_string(k)},
                               {"coordinateTransformations", json::array({{{"type", "scale"}, {"scale", sc}}})}});
          ArrayGeometry lg = geometry(levels[k]);
          lg.hasC = false;
          makeDirs(label / std::to_string(k));
          // Labels are always 4 bytes wide, so their compressor entry is made anew: for a u8 image
          // the Blosc shuffle is 0, for its labels 1.
          writeJson(label / std::to_string(k) / ".zarray", zarray(lg, "<u4", codec.metadata(4)));
        }
        const std::string color = hexColor(layers[b].color());
        // Read back from the hex text so that the rgba values and the color attribute come from
        // the same rounding: ff8000 gives 255, 128, 0.
        const int rr = std::stoi(color.substr(0, 2), nullptr, 16), gg = std::stoi(color.substr(2, 2), nullptr, 16),
                  bb = std::stoi(color.substr(4, 2), nullptr, 16);
        // The source is relative to the label's own folder: two steps up from labels/NAME is the
        // image.
        json imageLabel = {{"version", "0.4"}, {"source", {{"image", "../../"}}}};
        if (!idsOverflow[b] && !idsOf[b].empty()) {
          json colors = json::array();
          for (uint32_t id : idsOf[b]) colors.push_back({{"label-value", id}, {"rgba", {rr, gg, bb, 255}}});
          imageLabel["colors"] = std::move(colors);
        }
        json lattrs = {{"multiscales", json::array({{{"version", "0.4"},
                                                     {"name", layers[b].name()},
                                                     {"type", "nearest"},
                                                     {"metadata", {{"description", "object ids of the binary layer"}}},
                                                     {"axes", laxes},
                                                     {"datasets", std::move(ldatasets)}}})},
                       {"image-label", std::move(imageLabel)},
                       {"tqv", {{"layer", layers[b].name()}, {"color", color}}}};
        writeGroup(label, lattrs);
      }
    }
  }

  if (pp) {
    const auto& plate = *pp->plate;
    json rows = json::array(), columns = json::array(), wells = json::array();
    for (const auto& n : pp->rowPaths) rows.push_back({{"name", n}});
    for (const auto& n : pp->columnPaths) columns.push_back({{"name", n}});
    size_t fieldCount = 0;
    for (auto& [rc, fields] : pp->wells) {
      // Series arrive in the plan's order, so the fields of a well are sorted by number before
      // they are listed. field_count is the largest number of fields in any one well, as wells may
      // differ.
      std::sort(fields.begin(), fields.end());
      fieldCount = std::max(fieldCount, fields.size());
      const std::string path = pp->rowPaths[rc.first] + "/" + pp->columnPaths[rc.second];
      wells.push_back({{"path", path}, {"rowIndex", rc.first}, {"columnIndex", rc.second}});
      json images = json::array();
      for (const auto& [field, series] : fields) images.push_back({{"path", std::to_string(field)}});
      writeGroup(root / pp->rowPaths[rc.first], nullptr);
      writeGroup(root / path, {{"well", {{"version", "0.4"}, {"images", std::move(images)}}}});
    }
    writeGroup(root, {{"plate",
                       {{"version", "0.4"},
                        {"name", plate.name.empty() ? meta.name : plate.name},
                        {"rows", std::move(rows)},
                        {"columns", std::move(columns)},
                        {"wells", std::move(wells)},
                        {"field_count", fieldCount},
                        {"acquisitions", json::array({{{"id", 0}, {"name", meta.name}}})}}}});
  } else if (plan.series.size() > 1) {
    // Images outside a plate are listed in OME/series by folder, in the plan's order, so that a
    // reader can find them without searching the root. A single series needs no such group: its
    // image group already is the root.
    json series = json::array();
    for (const auto& p : places) series.push_back(p.path.string());
    writeGroup(root, {{"bioformats2raw.layout", 3}});
    writeGroup(root / "OME", {{"series", std::move(series)}});
  }

  ZarrResult result;
  result.series = plan.series.size();
  result.frames = jobs.size();
  result.absent = absent;
  result.levels = levels.size();
  result.labels = layers.size();
  result.chunks = chunks;
  result.bytes = bytes;
  result.layout = layoutKind;
  // Must stay last: after the rename the output is visible under its final name, and nothing may
  // fail or be written beyond this point.
  tmp.commit(options.force);
  return result;
}

}  // namespace tqvexport
