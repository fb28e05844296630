/*
 * Writes microscope frames as a tiled, compressed OME-TIFF or as an uncompressed TIFF for ImageJ.
 * exportOmeTiff checks the output path, opens the source and either hands over to writeImageJ or
 * plans the images, builds the complete XML and then writes the pages in exactly the order the XML
 * describes. Both paths write into a TemporaryOutput, which gets its final name only after the
 * last check has passed, so a failed export leaves the target alone. The libtiff message and the
 * pending path are process-wide state, so one export may run at a time.
 */
#include "export/ome_tiff.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "annotations/annotations.h"
#include "export/export_plan.h"
#include "tqvfile/attributes.h"
#include "tqvfile/binary_layers.h"
#include "tqvfile/custom_data.h"
#include "tqvfile/errors.h"
#include "tqvfile/experiment/experiment_level.h"
#include "tqvfile/experiment/loop_parameters.h"
#include "tqvfile/file_chunker.h"
#include "tqvfile/metadata/picture_metadata.h"
#include "tqvfile/reader.h"

#ifndef TQV_VERSION
#define TQV_VERSION "0"
#endif

namespace tqvexport {

namespace {

using namespace detail;

// Side of a tile in pixels. It is also the size at which the pyramid stops, so the smallest level
// normally fits in one tile.
constexpr uint32_t kTile = 256;
constexpr const char* kCreator = "TQV Viewer tqv " TQV_VERSION;

// ---- text ------------------------------------------------------------------------------------

std::string attr(const char* name, const std::string& value) {
  // The leading blank lets calls be chained with + straight after a tag name. The value is escaped
  // here, so callers pass raw text; the name is written as it is.
  return std::string(" ") + name + "=\"" + xmlEscape(value) + "\"";
}
std::string attr(const char* name, double value) { return attr(name, number(value)); }
// The overloads take exact 64-bit types. A plain int or uint32_t argument would be ambiguous
// between them and double, hence the casts at the call sites.
std::string attr(const char* name, uint64_t value) { return attr(name, std::to_string(value)); }
std::string attr(const char* name, int64_t value) { return attr(name, std::to_string(value)); }

// ---- libtiff errors ----------------------------------------------------------------------------

// libtiff reports through process-wide handlers; the tool writes one file at a time from one
// thread, so the last message is kept here and turned into the exception of the failed call.
std::mutex tiffMessageLock;
std::string tiffMessage;

// Keeps only the latest message, cut to the buffer's size. The text stays until tiffFailed or the
// end of the export collects it, because some libtiff calls report a failure in no other way.
void onTiffError(const char* module, const char* fmt, va_list ap) {
  char buf[512];
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  std::lock_guard lock(tiffMessageLock);
  tiffMessage = module && *module ? std::string(module) + ": " + buf : std::string(buf);
}

[[noreturn]] void tiffFailed(const std::string& what) {
  std::string m;
  {
    std::lock_guard lock(tiffMessageLock);
    // The swap takes the message and empties the store in one step, so it cannot be reported again
    // for a later failure.
    m.swap(tiffMessage);
  }
  // Without a message from libtiff the system's last error is the best reason left.
  if (m.empty() && errno) m = std::strerror(errno);
  throw ExportOutputError(what + (m.empty() ? "" : ": " + m));
}

// ---- the temporary output file -----------------------------------------------------------------

// The temporary file's path for the signal handler: an interrupted export leaves nothing behind.
char pendingPath[4096];
// This type may be read from a signal handler. It is set only once pendingPath is complete, so the
// handler does not see half a path.
volatile std::sig_atomic_t pendingSet = 0;

// Uses only calls that are allowed inside a signal handler. Restoring the default action and
// raising the signal again lets the process end by that signal, so a waiting parent sees the true
// cause.
extern "C" void removePendingAndDie(int sig) {
  if (pendingSet) ::unlink(pendingPath);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

// The signals that end an export which then leaves nothing behind. SIGKILL cannot be caught: the
// next export of the same file removes what such an end left (removeStaleTemporaries).
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXFSZ, SIGXCPU};

// Temporary files of earlier exports of `target` whose process is gone: ".NAME.tmp-PID-XXXXXX".
void removeStaleTemporaries(const std::filesystem::path& dir, const std::string& name) {
  const std::string prefix = "." + name + ".tmp-";
  std::error_code ec;
  // With the error code a directory that cannot be opened gives an empty range here; the failure
  // shows up later, when the temporary file is created.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string file = e.path().filename().string();
    if (file.size() <= prefix.size() || file.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string rest = file.substr(prefix.size());
    const size_t dash = rest.find('-');
    // Accepts digits, a dash and exactly six more characters. For "123-AbCdEf" the dash is at 3
    // and 10 - 3 - 1 = 6, so it passes. A user's file that merely starts alike is skipped.
    if (dash == std::string::npos || dash == 0 || rest.size() - dash - 1 != 6 ||
        rest.find_first_not_of("0123456789") != dash)
      continue;
    const long pid = std::strtol(rest.substr(0, dash).c_str(), nullptr, 10);
    // Signal 0 sends nothing and only asks whether the process exists. Only ESRCH counts as gone:
    // a process of another user gives a different error and keeps its file. Numbers up to 0 are
    // sorted out first, since kill would take them as process groups.
    if (pid <= 0 || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)) {
      std::error_code ignored;
      // Links and directories that happen to match the pattern are left alone.
      if (e.is_regular_file(ignored) && !e.is_symlink(ignored)) std::filesystem::remove(e.path(), ignored);
    }
  }
}

// Owns the temporary file from its creation to commit(). If it is destroyed without a commit, on
// an exception for instance, the file is removed. The constructor also takes over the ending
// signals and the destructor gives them back, and since pendingPath is shared only one object may
// exist at a time.
class TemporaryOutput {
 public:
  explicit TemporaryOutput(const std::string& out) {
    const std::filesystem::path target(out);
    std::filesystem::path dir = target.parent_path();
    // A bare file name has no parent path; the current directory stands in for it.
    if (dir.empty()) dir = ".";
    removeStaleTemporaries(dir, target.filename().string());
    // The file lies beside the target so that the final rename stays within one file system. The
    // name must keep the pattern removeStaleTemporaries looks for.
    path_ = (dir / ("." + target.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-XXXXXX")).string();
    // Tested before the file exists, because the copy into pendingPath below needs room for the
    // text and its terminator.
    if (path_.size() >= sizeof pendingPath) throw ExportOutputError("path too long");
    // mkstemp replaces the six X in path_ itself, so path_ holds the real name only after this
    // call.
    fd_ = ::mkstemp(path_.data());
    if (fd_ < 0)
      throw ExportOutputError(std::string("cannot create a file in ") + dir.string() + ": " + std::strerror(errno));
    // Path first, then the flag, then the handlers: a signal between two of these steps finds a
    // consistent state.
    std::memcpy(pendingPath, path_.c_str(), path_.size() + 1);
    pendingSet = 1;
    // The old handlers are stored in the order of kEndingSignals, and the destructor walks the
    // same array to put them back.
    for (int sig : kEndingSignals) previous_.push_back(std::signal(sig, removePendingAndDie));
    // A finished export is an ordinary file: the permissions a new file gets under the umask.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    (void)::fchmod(fd_, 0666 & ~mask);
  }
  ~TemporaryOutput() {
    // After release() the descriptor is -1 and belongs to someone else, so it is not closed twice.
    if (fd_ >= 0) ::close(fd_);
    if (!kept_) ::unlink(path_.c_str());
    pendingSet = 0;
    int i = 0;
    for (int sig : kEndingSignals) std::signal(sig, previous_[i++]);
  }
  TemporaryOutput(const TemporaryOutput&) = delete;
  TemporaryOutput& operator=(const TemporaryOutput&) = delete;

  const std::string& path() const { return path_; }
  /// The descriptor, handed over to libtiff (which closes it).
  int release() { return std::exchange(fd_, -1); }

  /// Moves the finished file to out, refusing to replace an existing one unless asked.
  void commit(const std::string& out, bool replace) {
    // The exclusive rename tests and moves in one step. The earlier check in exportOmeTiff cannot
    // replace it, because another program may create the target while the export runs.
    const int rc = replace ? ::rename(path_.c_str(), out.c_str())
                           : ::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, out.c_str(), RENAME_NOREPLACE);
    // EINVAL is how a file system says it does not know the exclusive flag.
    if (rc != 0 && !replace && errno == EINVAL) return commitByLink(out);
    if (rc != 0) {
      if (errno == EEXIST) throw ExportOutputError("already exists (--force replaces it)");
      throw ExportOutputError(std::string("cannot rename the finished file: ") + std::strerror(errno));
    }
    // From here the temporary name no longer exists and the destructor must not try to remove it.
    kept_ = true;
  }

 private:
  /// For file systems without an exclusive rename: a new link fails as well when out exists.
  void commitByLink(const std::string& out) {
    // Creates the target as a second name of the same file, and the temporary name is removed
    // afterwards. The target therefore appears complete or not at all.
    if (::link(path_.c_str(), out.c_str()) != 0) {
      if (errno == EEXIST) throw ExportOutputError("already exists (--force replaces it)");
      throw ExportOutputError(std::string("cannot rename the finished file: ") + std::strerror(errno));
    }
    ::unlink(path_.c_str());
    kept_ = true;
  }

  std::string path_;
  int fd_ = -1;
  // True once the finished file stands under its final name.
  bool kept_ = false;
  std::vector<void (*)(int)> previous_;
};

// ---- pixels -----------------------------------------------------------------------------------

struct PixelType {
  const char* ome;
  uint16_t bits;
  uint16_t sampleFormat;
  tqv::DType dtype;  // the element type written (float16 is widened to float32)
};

PixelType pixelTypeOf(tqv::DType t) {
  using tqv::DType;
  // Half floats share the entry of 32-bit floats, and the dtype in the result tells framePyramid
  // to convert. The 64-bit integer case leaves the switch and ends in the exception.
  switch (t) {
    case DType::u8:
      return {"uint8", 8, SAMPLEFORMAT_UINT, t};
    case DType::i8:
      return {"int8", 8, SAMPLEFORMAT_INT, t};
    case DType::u16:
      return {"uint16", 16, SAMPLEFORMAT_UINT, t};
    case DType::i16:
      return {"int16", 16, SAMPLEFORMAT_INT, t};
    case DType::u32:
      return {"uint32", 32, SAMPLEFORMAT_UINT, t};
    case DType::i32:
      return {"int32", 32, SAMPLEFORMAT_INT, t};
    case DType::f16:
    case DType::f32:
      return {"float", 32, SAMPLEFORMAT_IEEEFP, DType::f32};
    case DType::f64:
      return {"double", 64, SAMPLEFORMAT_IEEEFP, t};
    case DType::i64:
      break;
  }
  throw tqv::ValueError("64-bit integer pixels have no OME-TIFF pixel type");
}

/// Copies component c of the tile at (x0, y0) into a full kTile × kTile buffer (zeros beyond
/// the image's edges).
template <size_t N>
void gatherTile(const tqv::FrameView& v, uint64_t c, uint64_t x0, uint64_t y0, uint8_t* out) {
  // Clips the tile to the image: at width 600 a tile starting at 512 has 88 columns. x0 and y0
  // must lie inside the image, or the unsigned subtraction would wrap. The rest of the buffer is
  // not touched, so the caller has to clear it.
  const uint64_t w = std::min<uint64_t>(kTile, v.width() - x0), h = std::min<uint64_t>(kTile, v.height() - y0);
  const int64_t ps = v.pixelStride();
  for (uint64_t y = 0; y < h; ++y) {
    const uint8_t* src = v.ptr(y0 + y, x0, c);
    uint8_t* dst = out + y * kTile * N;
    // When neighbouring samples of the component touch, the row is copied in one go. Interleaved
    // components take the loop below, which steps over the others.
    if (ps == static_cast<int64_t>(N)) {
      std::memcpy(dst, src, w * N);
    } else {
      for (uint64_t x = 0; x < w; ++x, src += ps, dst += N) std::memcpy(dst, src, N);
    }
  }
}

/// Horizontal differencing (TIFF's predictor 2) of each row of a kTile × kTile tile, in place.
template <class U>
void predictRows(uint8_t* tile) {
  for (uint32_t y = 0; y < kTile; ++y) {
    U* row = reinterpret_cast<U*>(tile) + size_t{y} * kTile;
    // Runs from right to left so that row[x - 1] still holds its original value. The samples 10,
    // 12, 15 become 10, 2, 3. Differences wrap around in the unsigned type, which readers undo by
    // adding, so signed samples can use it too.
    for (uint32_t x = kTile - 1; x > 0; --x) row[x] = static_cast<U>(row[x] - row[x - 1]);
  }
}

// Appends pages to one TIFF in the order of the calls. Tiles are compressed on several threads,
// but the libtiff handle is used only by the calling thread.
class TiffWriter {
 public:
  // Takes over fd: libtiff closes it with the file, and it is closed here if opening fails. "w8"
  // selects BigTIFF with 64-bit offsets.
  TiffWriter(int fd, const std::string& name, bool bigTiff, int deflateLevel) : deflateLevel_(deflateLevel) {
    tif_ = TIFFFdOpen(fd, name.c_str(), bigTiff ? "w8" : "w");
    if (!tif_) {
      ::close(fd);
      tiffFailed("cannot write a TIFF file");
    }
  }
  // Covers the path where an exception skips close(). After close() the pointer is null and
  // nothing happens.
  ~TiffWriter() {
    if (tif_) TIFFClose(tif_);
  }
  TiffWriter(const TiffWriter&) = delete;
  TiffWriter& operator=(const TiffWriter&) = delete;

  /// One page: component c of v as `type`; the first page carries the description, a
  /// full-resolution page announces its reduced pages, which follow it at once. `umPerPixel`:
  /// the page's pixel size, written as TIFF's own resolution for readers that ignore OME-XML.
  void page(const tqv::FrameView& v, uint64_t c, const PixelType& type, bool reduced, uint16_t subIfds,
            const std::string* description, std::optional<double> umPerPixel) {
    // The differencing used here is for integers, so floating-point tiles are deflated as they
    // are. The tag and the treatment of the tiles both hang on this one flag and cannot drift
    // apart.
    const bool predict = type.sampleFormat != SAMPLEFORMAT_IEEEFP;
    TIFFSetField(tif_, TIFFTAG_SUBFILETYPE, reduced ? FILETYPE_REDUCEDIMAGE : 0);
    TIFFSetField(tif_, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(v.width()));
    TIFFSetField(tif_, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(v.height()));
    TIFFSetField(tif_, TIFFTAG_TILEWIDTH, kTile);
    TIFFSetField(tif_, TIFFTAG_TILELENGTH, kTile);
    TIFFSetField(tif_, TIFFTAG_BITSPERSAMPLE, type.bits);
    TIFFSetField(tif_, TIFFTAG_SAMPLEFORMAT, type.sampleFormat);
    TIFFSetField(tif_, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif_, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif_, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif_, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    if (predict) TIFFSetField(tif_, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    TIFFSetField(tif_, TIFFTAG_SOFTWARE, kCreator);
    if (umPerPixel && *umPerPixel > 0 && std::isfinite(*umPerPixel)) {
      // There are 10000 µm in a centimetre, so 0.5 µm per pixel gives 20000 pixels per centimetre.
      const float perCm = static_cast<float>(1e4 / *umPerPixel);
      TIFFSetField(tif_, TIFFTAG_XRESOLUTION, perCm);
      TIFFSetField(tif_, TIFFTAG_YRESOLUTION, perCm);
      TIFFSetField(tif_, TIFFTAG_RESOLUTIONUNIT, RESUNIT_CENTIMETER);
    }
    if (description) TIFFSetField(tif_, TIFFTAG_IMAGEDESCRIPTION, description->c_str());
    if (subIfds) {
      // The zeros are placeholders. libtiff takes the next subIfds directories as children of this
      // page and fills in their offsets, so the caller must write exactly that many reduced pages
      // straight after it.
      std::vector<toff_t> offsets(subIfds, 0);
      TIFFSetField(tif_, TIFFTAG_SUBIFD, subIfds, offsets.data());
    }
    // Tiles come after the tags, because libtiff needs the size, tiling and compression before it
    // accepts data.
    writeTiles(v, c, type, predict);
    if (!TIFFWriteDirectory(tif_)) tiffFailed("cannot write a TIFF directory");
  }

  /// Flushes what is pending and closes; a failure there reaches the error handler.
  void close() { TIFFClose(std::exchange(tif_, nullptr)); }

 private:
  void writeTiles(const tqv::FrameView& v, uint64_t c, const PixelType& type, bool predict) {
    // Rounds up so that a partial tile at the edge counts: a width of 600 gives (600 + 255) / 256
    // = 3.
    const uint64_t across = (v.width() + kTile - 1) / kTile, down = (v.height() + kTile - 1) / kTile;
    const uint64_t n = across * down;
    const size_t elem = tqv::dtypeSize(type.dtype);
    const size_t raw = size_t{kTile} * kTile * elem;
    // zlib's upper limit for the compressed size of one tile, so compress2 cannot run out of room
    // even on noise.
    const size_t bound = compressBound(static_cast<uLong>(raw));
    // Only ever grows. Buffers are reused from page to page, and a smaller page uses the first n
    // of them.
    if (packed_.size() < n) packed_.resize(n);
    parallelFor(n, [&](size_t i) {
      thread_local std::vector<uint8_t> tile;
      // Clears what the previous tile left behind; gatherTile relies on this for the area beyond
      // the image's edge.
      tile.assign(raw, 0);
      // Tiles are numbered row by row, as TIFF counts them. With 3 across, tile 4 starts at x =
      // 256, y = 256.
      const uint64_t x0 = (i % across) * kTile, y0 = (i / across) * kTile;
      // Only the size of a sample matters for copying and differencing, so signed types and floats
      // share the unsigned versions. The 8-byte case serves 64-bit floats, for which predict is
      // false.
      switch (elem) {
        case 1:
          gatherTile<1>(v, c, x0, y0, tile.data());
          if (predict) predictRows<uint8_t>(tile.data());
          break;
        case 2:
          gatherTile<2>(v, c, x0, y0, tile.data());
          if (predict) predictRows<uint16_t>(tile.data());
          break;
        case 4:
          gatherTile<4>(v, c, x0, y0, tile.data());
          if (predict) predictRows<uint32_t>(tile.data());
          break;
        default:
          gatherTile<8>(v, c, x0, y0, tile.data());
          if (predict) predictRows<uint64_t>(tile.data());
          break;
      }
      // A tile index is handled by one thread only and the vector is not resized meanwhile, so no
      // lock is needed.
      std::vector<uint8_t>& out = packed_[i];
      out.resize(bound);
      // Carries the capacity into compress2 and the real length out of it.
      uLongf size = static_cast<uLongf>(bound);
      // An exception thrown here is caught by parallelFor and thrown again on the calling thread.
      if (compress2(out.data(), &size, tile.data(), static_cast<uLong>(raw), deflateLevel_) != Z_OK)
        throw ExportOutputError("deflate failed");
      out.resize(size);
    });
    // Writing waits until the whole page is compressed and then follows the tile numbers, so the
    // layout of the file does not depend on which thread finished first.
    for (uint64_t i = 0; i < n; ++i)
      if (TIFFWriteRawTile(tif_, static_cast<uint32_t>(i), packed_[i].data(),
                           static_cast<tmsize_t>(packed_[i].size())) < 0)
        tiffFailed("cannot write a tile");
  }

  TIFF* tif_ = nullptr;
  int deflateLevel_;
  // The compressed tiles of the current page, indexed by tile number.
  std::vector<std::vector<uint8_t>> packed_;
};

// ---- OME-XML ------------------------------------------------------------------------------------

/// What goes where in the file: per image series its planes present (t, z) in the order they
/// are written, its first IFD, its name; the label images of the binary layers follow the images.
struct Layout {
  // One OME image: either the picture of a series or the label image of one layer for that series.
  // present and absent together cover the series' grid, and positions count from the start of the
  // selection.
  struct Image {
    size_t series = 0;
    int64_t layer = -1;  // a binary layer's label image, or -1 for the picture
    std::string name;
    std::vector<std::pair<uint64_t, uint64_t>> present;  // (t, z) in writing order
    std::vector<std::pair<uint64_t, uint64_t>> absent;
    // Counts top-level pages only. Reduced levels hang below their page as sub-directories and do
    // not shift the numbers.
    uint64_t firstIfd = 0;
    uint64_t planesPer = 1;  // pages per (t, z): the channels, or 1 for a label image
  };
  std::vector<Image> images;
  std::optional<std::vector<SeriesPlace>> plate;
  // Top-level pages over the whole file, which is also the total given to the progress callback.
  uint64_t planes = 0;
};

/// The annotations as OME ROIs, one per annotation whose shape OME has (all kinds here), in the
/// exported level's pixels (`scale`: that level's pixels per full-resolution pixel). Per ROI the
/// picture images it belongs to: those of its plane's position and well, every one without.
struct Rois {
  std::string xml;
  std::vector<std::vector<size_t>> refsOfImage;  // per image, the ROI numbers it refers to
};

Rois roiXml(const tqvannotations::AnnotationSet& set, double scale, const Plan& p, const Layout& lay) {
  Rois out;
  // Label images get an entry as well, though it stays empty, because omeXml indexes this list by
  // image number.
  out.refsOfImage.resize(lay.images.size());
  auto coord = [&](double v) { return number(v * scale); };
  // Number of the ROI being built. It advances only when a ROI is really written, so skipped
  // annotations leave no gap in the IDs.
  size_t n = 0;
  for (const auto& a : set.items) {
    // The corners below read the first and last point, which an empty list does not have.
    if (a.points.empty()) continue;
    // The annotation's own colour comes first, then that of its class, then yellow.
    const uint32_t rgb = a.color ? *a.color : (set.classColors.count(a.cls) ? set.classColors.at(a.cls) : 0xFFFF00);
    const int32_t stroke =
        omeColor(static_cast<int>((rgb >> 16) & 255), static_cast<int>((rgb >> 8) & 255), static_cast<int>(rgb & 255));
    std::string common = attr("StrokeColor", int64_t{stroke});
    // Plane indexes are shifted to the exported range: with z0 = 3, an annotation on z = 5 gets
    // TheZ = 2.
    for (const auto& [dim, index] : a.plane) {
      if (dim == "z" && p.zDim >= 0 && index >= p.z0 && index < p.z0 + p.sizeZ)
        common += attr("TheZ", uint64_t(index - p.z0));
      if (dim == "t" && p.tDim >= 0 && index >= p.t0 && index < p.t0 + p.sizeT)
        common += attr("TheT", uint64_t(index - p.t0));
    }
    const std::string label = a.kind == tqvannotations::Kind::text ? a.text : a.name;
    if (!label.empty()) common += attr("Text", label);
    const std::string rid = "ROI:" + std::to_string(n);
    std::string shapes;
    size_t k = 0;
    // Adds one shape with a running number, so the second shape of ROI 4 is Shape:4:1. The
    // attributes in common must be complete before the first call.
    auto shape = [&](const std::string& tag, const std::string& attrs) {
      shapes += "      <" + tag + attr("ID", "Shape:" + std::to_string(n) + ":" + std::to_string(k++)) + attrs +
                common + "/>\n";
    };
    const auto& pt = a.points;
    auto pointList = [&] {
      std::string list;
      for (const auto& q : pt) list += (list.empty() ? "" : " ") + coord(q.x) + "," + coord(q.y);
      return list;
    };
    using K = tqvannotations::Kind;
    // The first and last points are opposite corners in whichever order they were drawn. Sorting
    // them here keeps widths and radii from turning negative.
    const double x0 = std::min(pt.front().x, pt.back().x), y0 = std::min(pt.front().y, pt.back().y);
    const double x1 = std::max(pt.front().x, pt.back().x), y1 = std::max(pt.front().y, pt.back().y);
    switch (a.kind) {
      case K::rect:
        shape("Rectangle", attr("X", coord(x0)) + attr("Y", coord(y0)) + attr("Width", coord(x1 - x0)) +
                               attr("Height", coord(y1 - y0)));
        break;
      case K::ellipse:
        // OME describes an ellipse by centre and radii: corners at x = 10 and x = 30 give X = 20
        // and RadiusX = 10.
        shape("Ellipse", attr("X", coord((x0 + x1) / 2)) + attr("Y", coord((y0 + y1) / 2)) +
                             attr("RadiusX", coord((x1 - x0) / 2)) + attr("RadiusY", coord((y1 - y0) / 2)));
        break;
      case K::line:
      case K::arrow:
        // This continues the loop over the annotations, not the switch, so a line with a single
        // point yields no ROI and uses up no number.
        if (pt.size() < 2) continue;
        shape("Line", attr("X1", coord(pt[0].x)) + attr("Y1", coord(pt[0].y)) + attr("X2", coord(pt[1].x)) +
                          attr("Y2", coord(pt[1].y)) + (a.kind == K::arrow ? attr("MarkerEnd", "Arrow") : ""));
        break;
      case K::polygon:
        shape("Polygon", attr("Points", pointList()));
        break;
      case K::polyline:
        shape("Polyline", attr("Points", pointList()));
        break;
      case K::point:
        // An annotation with several points becomes one ROI holding a shape per point.
        for (const auto& q : pt) shape("Point", attr("X", coord(q.x)) + attr("Y", coord(q.y)));
        break;
      case K::text:
        shape("Label", attr("X", coord(pt[0].x)) + attr("Y", coord(pt[0].y)));
        break;
    }
    out.xml +=
        "  <ROI" + attr("ID", rid) + attr("Name", a.name) + ">\n    <Union>\n" + shapes + "    </Union>\n  </ROI>\n";
    // The images it belongs to: the pictures of its position and well (all without one).
    for (size_t i = 0; i < lay.images.size(); ++i) {
      if (lay.images[i].layer >= 0) continue;
      bool matches = true;
      const auto& se = p.series[lay.images[i].series];
      for (const auto& [dim, index] : a.plane) {
        // Time and Z were turned into TheT and TheZ above; an image spans its whole T and Z range,
        // so they cannot tell images apart.
        if (dim == "t" || dim == "z") continue;
        const auto at = std::find(p.dims.begin(), p.dims.end(), dim);
        // A dimension this file does not have puts no limit on the match.
        if (at == p.dims.end()) continue;
        const std::string want = dim + "=" + std::to_string(index);
        bool found = false;
        // Compares whole items of the label, so "m=1" does not match "m=12". In "m=2, w=0" the
        // items are 0 to 3 and 5 to 8; then from becomes 10 and the loop ends. An empty label is
        // looked at once and matches nothing.
        for (size_t from = 0; from <= se.label.size();) {
          const size_t end = std::min(se.label.find(", ", from), se.label.size());
          found = found || se.label.compare(from, end - from, want) == 0;
          from = end + 2;
        }
        matches = matches && found;
      }
      if (matches) out.refsOfImage[i].push_back(n);
    }
    ++n;
  }
  return out;
}

// Describes the pages before they are written, so the page numbers, the plane order and the sizes
// used here must be the ones exportOmeTiff then follows.
std::string omeXml(const Plan& p, const Metadata& m, const tqv::ImageAttributes& a, const PixelType& type,
                   uint64_t width, uint64_t height, const Layout& lay, const tqvanalysis::PlateLayout& plateLayout,
                   const std::vector<std::string>& layerNames, const Rois& rois) {
  const std::string um = "\xC2\xB5m";
  const uint64_t comps = m.channels.size();
  std::string x;
  // Room for about 200 characters per plane, so that large files do not copy the growing text
  // again and again.
  x.reserve(4096 + lay.planes * 200);
  x += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  x += "<OME xmlns=\"http://www.openmicroscopy.org/Schemas/OME/2016-06\""
       " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
       " xsi:schemaLocation=\"http://www.openmicroscopy.org/Schemas/OME/2016-06"
       " http://www.openmicroscopy.org/Schemas/OME/2016-06/ome.xsd\"";
  x += attr("Creator", std::string(kCreator)) + ">\n";
  auto time = [&](int64_t seq) -> std::optional<double> {
    if (!m.timesMs || seq < 0 || static_cast<uint64_t>(seq) >= m.timesMs->size() || m.timesMs->empty())
      return std::nullopt;
    // Milliseconds become seconds counted from the first frame of the file, not of the selection.
    // An export that starts at a later time point therefore keeps its true offset.
    const double dt = ((*m.timesMs)[seq] - (*m.timesMs)[0]) / 1000.0;
    return std::isfinite(dt) ? std::optional<double>(dt) : std::nullopt;
  };
  auto stage = [](const std::vector<std::optional<double>>& col, const std::optional<double>& fixed, int64_t seq) {
    // The column has priority. If it exists but has no value for this frame the position is left
    // out, and the picture's fixed position is used only when there is no column.
    if (seq >= 0 && static_cast<uint64_t>(seq) < col.size()) return col[seq];
    return col.empty() ? fixed : std::nullopt;
  };

  // The plate: its wells, each field a sample referring to its image.
  if (lay.plate) {
    const tqvanalysis::Plate& plate = plateLayout.plates[0];
    // The first row name decides for the whole plate: a leading letter means lettered rows.
    const bool letters = !plate.rowNames.empty() && !plate.rowNames[0].empty() &&
                         std::isalpha(static_cast<unsigned char>(plate.rowNames[0][0]));
    x += "  <Plate" + attr("ID", "Plate:0") + attr("Name", plate.name.empty() ? m.name : plate.name) +
         attr("Rows", uint64_t(plate.rows)) + attr("Columns", uint64_t(plate.columns)) +
         attr("RowNamingConvention", letters ? "letter" : "number") + attr("ColumnNamingConvention", "number") + ">\n";
    // The map sorts by well index, and the fields of a well are sorted below, so the XML does not
    // depend on the order in which the series were found.
    std::map<int64_t, std::vector<std::pair<int64_t, size_t>>> fieldsOf;  // well → (field, image)
    for (size_t i = 0; i < lay.images.size(); ++i)
      if (lay.images[i].layer < 0) {
        const SeriesPlace& sp = (*lay.plate)[lay.images[i].series];
        fieldsOf[sp.well].push_back({sp.field, i});
      }
    // Runs on across the wells, so a sample index is not repeated within the plate.
    uint64_t sample = 0;
    for (auto& [w, fields] : fieldsOf) {
      const tqvanalysis::PlateWell& well = plate.wells[static_cast<size_t>(w)];
      std::sort(fields.begin(), fields.end());
      x += "    <Well" + attr("ID", "Well:0:" + std::to_string(w)) + attr("Column", uint64_t(well.column)) +
           attr("Row", uint64_t(well.row)) + ">\n";
      for (const auto& entry : fields) {
        const int64_t field = entry.first;
        const size_t image = entry.second;
        x += "      <WellSample" + attr("ID", "WellSample:0:" + std::to_string(w) + ":" + std::to_string(field)) +
             attr("Index", sample++);
        // The first frame the series holds gives the stage position of the field.
        const int64_t seq = [&] {
          for (int64_t v : p.series[lay.images[image].series].seq)
            if (v >= 0) return v;
          return int64_t{-1};
        }();
        if (auto v = stage(m.stageX, m.fixedX, seq)) x += attr("PositionX", *v) + attr("PositionXUnit", um);
        if (auto v = stage(m.stageY, m.fixedY, seq)) x += attr("PositionY", *v) + attr("PositionYUnit", um);
        // The number is the position in lay.images, the same one that forms the Image ID further
        // down.
        x += "><ImageRef" + attr("ID", "Image:" + std::to_string(image)) + "/></WellSample>\n";
      }
      x += "    </Well>\n";
    }
    x += "  </Plate>\n";
  }

  // The instrument: the objective and the cameras the file names.
  std::vector<std::string> cameras;
  // Collects different camera names in the order of first use. The position in this list becomes
  // the Detector ID, which the channels refer to later.
  for (const auto& ch : m.channels)
    if (!ch.camera.empty() && std::find(cameras.begin(), cameras.end(), ch.camera) == cameras.end())
      cameras.push_back(ch.camera);
  // The instrument is written only when there is something to put in it, and the images refer to
  // it under the same condition, so no reference points nowhere.
  const bool instrument = m.objective.has_value() || !cameras.empty();
  if (instrument) {
    x += "  <Instrument" + attr("ID", "Instrument:0") + ">\n";
    for (size_t d = 0; d < cameras.size(); ++d)
      x += "    <Detector" + attr("ID", "Detector:0:" + std::to_string(d)) + attr("Model", cameras[d]) + "/>\n";
    if (m.objective) {
      const ObjectiveInfo& o = *m.objective;
      x += "    <Objective" + attr("ID", "Objective:0:0");
      if (!o.model.empty()) x += attr("Model", o.model);
      if (o.magnification) x += attr("NominalMagnification", *o.magnification);
      if (o.na) x += attr("LensNA", *o.na);
      x += attr("Immersion", o.immersion()) + "/>\n";
    }
    x += "  </Instrument>\n";
  }

  for (size_t i = 0; i < lay.images.size(); ++i) {
    const Layout::Image& im = lay.images[i];
    const Series& se = p.series[im.series];
    const bool labels = im.layer >= 0;
    const std::string id = std::to_string(i);
    x += "  <Image" + attr("ID", "Image:" + id) + attr("Name", im.name) + ">\n";
    if (m.acquired) x += "    <AcquisitionDate>" + *m.acquired + "</AcquisitionDate>\n";
    std::string description;
    if (labels) description = "Object ids of the binary layer " + layerNames[im.layer] + " (0: background).";
    // Lists the missing planes in the text as well, since a viewer would otherwise show them as
    // black without a reason. Positions count from the start of the selection.
    if (!im.absent.empty()) {
      std::string list;
      for (const auto& [t, z] : im.absent)
        list += (list.empty() ? "" : "; ") + std::string("t=") + std::to_string(t) + ", z=" + std::to_string(z);
      description += (description.empty() ? "" : " ") + std::string("The file holds no frame at ") + list +
                     ": those planes are left out.";
    }
    if (!description.empty()) x += "    <Description>" + xmlEscape(description) + "</Description>\n";
    if (instrument) x += "    <InstrumentRef" + attr("ID", "Instrument:0") + "/>\n";
    if (m.objective && !labels) {
      x += "    <ObjectiveSettings" + attr("ID", "Objective:0:0");
      if (m.objective->refractiveIndex) x += attr("RefractiveIndex", *m.objective->refractiveIndex);
      x += "/>\n";
    }
    // A label image holds object numbers in one channel of 32-bit integers, whatever type the
    // picture has.
    const char* typeName = labels ? "uint32" : type.ome;
    const uint64_t sizeC = labels ? 1 : comps;
    // Must name the order in which exportOmeTiff lays down the pages. A reader derives from it
    // which page belongs to which Z and T.
    x += "    <Pixels" + attr("ID", "Pixels:" + id) + attr("DimensionOrder", p.zOutsideT ? "XYCTZ" : "XYCZT") +
         attr("Type", typeName);
    // Written only when it makes sense for the stored type: 12 bits in a uint16 sample passes,
    // while 0, a number above the sample's width and floating-point samples are left out.
    if (!labels && a.uiBpcSignificant > 0 && a.uiBpcSignificant <= type.bits &&
        type.sampleFormat != SAMPLEFORMAT_IEEEFP)
      x += attr("SignificantBits", int64_t{a.uiBpcSignificant});
    x += attr("Interleaved", "false") + attr("BigEndian", "false") + attr("SizeX", width) + attr("SizeY", height) +
         attr("SizeZ", uint64_t{p.sizeZ}) + attr("SizeC", sizeC) + attr("SizeT", uint64_t{p.sizeT});
    if (m.sizeX) x += attr("PhysicalSizeX", *m.sizeX) + attr("PhysicalSizeXUnit", um);
    if (m.sizeY) x += attr("PhysicalSizeY", *m.sizeY) + attr("PhysicalSizeYUnit", um);
    if (m.sizeZ) x += attr("PhysicalSizeZ", *m.sizeZ) + attr("PhysicalSizeZUnit", um);
    if (p.sizeT > 1) {
      // Mean step between the first and the last time point at the first Z position: 5 time points
      // from 0 s to 8 s give 2 s. If either frame or its time is missing, the period of the time
      // loop is used.
      const auto first = time(se.seq[0]), last = time(se.seq[uint64_t{p.sizeT - 1} * p.sizeZ]);
      if (first && last)
        x += attr("TimeIncrement", (*last - *first) / (p.sizeT - 1)) + attr("TimeIncrementUnit", "s");
      else if (m.periodMs)
        x += attr("TimeIncrement", *m.periodMs / 1000.0) + attr("TimeIncrementUnit", "s");
    }
    x += ">\n";
    for (uint64_t c = 0; c < sizeC; ++c) {
      const std::string cid = "Channel:" + id + ":" + std::to_string(c);
      if (labels) {
        x += "      <Channel" + attr("ID", cid) + attr("Name", layerNames[im.layer]) +
             attr("SamplesPerPixel", uint64_t{1}) + "/>\n";
        continue;
      }
      const ChannelInfo& ch = m.channels[c];
      x += "      <Channel" + attr("ID", cid) + attr("Name", ch.name) + attr("SamplesPerPixel", uint64_t{1}) +
           attr("Color", int64_t{ch.color});
      if (!ch.fluor.empty()) x += attr("Fluor", ch.fluor);
      if (ch.excitation) x += attr("ExcitationWavelength", *ch.excitation) + attr("ExcitationWavelengthUnit", "nm");
      if (ch.emission) x += attr("EmissionWavelength", *ch.emission) + attr("EmissionWavelengthUnit", "nm");
      // Looks up the same list that numbered the detectors, so the ID exists in the Instrument
      // block.
      const auto cam = std::find(cameras.begin(), cameras.end(), ch.camera);
      if (ch.camera.empty() || cam == cameras.end()) {
        x += "/>\n";
      } else {
        x +=
            "><DetectorSettings" + attr("ID", "Detector:0:" + std::to_string(cam - cameras.begin())) + "/></Channel>\n";
      }
    }
    // Every plane the file holds has its page; a plane it does not hold has neither page nor Plane.
    if (im.absent.empty()) {
      // With no gaps one element is enough: the pages follow DimensionOrder from firstIfd on.
      x += "      <TiffData" + attr("IFD", im.firstIfd) + attr("PlaneCount", im.present.size() * sizeC) + "/>\n";
    } else {
      // With gaps the order alone no longer tells which page is which, so each plane present gets
      // its own element covering its channels. With firstIfd = 10 and 2 channels, the plane at k =
      // 3 starts at page 16.
      for (size_t k = 0; k < im.present.size(); ++k)
        x += "      <TiffData" + attr("IFD", im.firstIfd + k * sizeC) + attr("FirstZ", im.present[k].second) +
             attr("FirstT", im.present[k].first) + attr("FirstC", uint64_t{0}) + attr("PlaneCount", sizeC) + "/>\n";
    }
    for (const auto& [t, z] : im.present) {
      // present holds grid positions; the frame number behind them indexes the times and the stage
      // columns.
      const int64_t seq = se.seq[t * p.sizeZ + z];
      std::string common;
      if (auto dt = time(seq)) common += attr("DeltaT", *dt) + attr("DeltaTUnit", "s");
      std::string position;
      if (auto v = stage(m.stageX, m.fixedX, seq)) position += attr("PositionX", *v) + attr("PositionXUnit", um);
      if (auto v = stage(m.stageY, m.fixedY, seq)) position += attr("PositionY", *v) + attr("PositionYUnit", um);
      if (auto v = stage(m.stageZ, m.fixedZ, seq)) position += attr("PositionZ", *v) + attr("PositionZUnit", um);
      for (uint64_t c = 0; c < sizeC; ++c) {
        std::string exposure;
        if (!labels && m.channels[c].exposureMs)
          exposure = attr("ExposureTime", *m.channels[c].exposureMs) + attr("ExposureTimeUnit", "ms");
        x += "      <Plane" + attr("TheZ", z) + attr("TheT", t) + attr("TheC", c) + common + exposure + position +
             "/>\n";
      }
    }
    x += "    </Pixels>\n";
    // References follow Pixels inside the image, and the ROIs themselves follow the images, which
    // is the element order of the OME schema.
    for (size_t roi : rois.refsOfImage[i]) x += "    <ROIRef" + attr("ID", "ROI:" + std::to_string(roi)) + "/>\n";
    x += "  </Image>\n";
  }
  x += rois.xml;
  x += "</OME>\n";
  return x;
}

/// A TIFF that plain ImageJ 1.x opens as a hyperstack: one uncompressed strip per plane in
/// ImageJ's order (channels, then slices, then frames), no BigTIFF, the calibration in TIFF's
/// resolution and ImageJ's own description keys.
ExportResult writeImageJ(const tqv::TqvReader& r, const std::string& in, const std::string& out,
                         const ExportOptions& options) {
  const tqv::ImageAttributes& a = r.imageAttributes();
  const Plan plan = makePlan(r, options.frames);
  // A single hyperstack cannot hold several series. The message names up to four of them so that
  // the user can pick one.
  if (plan.series.size() != 1) {
    std::string which;
    for (size_t s = 0; s < plan.series.size() && s < 4; ++s) which += (s ? "; " : "") + plan.series[s].label;
    throw ExportOptionError("--imagej writes one image, and the selection holds " + std::to_string(plan.series.size()) +
                            " (" + which + (plan.series.size() > 4 ? "; ..." : "") + "): choose one with --frames");
  }
  PixelType type = pixelTypeOf(a.dtype());
  using tqv::DType;
  if (type.dtype != DType::u8 && type.dtype != DType::u16 && type.dtype != DType::f32)
    throw ExportOptionError(
        std::string("--imagej: ImageJ 1.x reads 8-bit, 16-bit and 32-bit float images; this file holds ") + type.ome +
        " samples");
  // No size exceeds this limit, so the list ends after the requested level.
  const std::vector<LevelSize> levels = levelSizes(a, options.level, UINT64_MAX);
  const LevelSize& l = levels[0];
  const Metadata meta = metadataOf(r, in, l.width, l.height);
  const uint64_t comps = a.uiComp;
  // Counts channels as planes of their own, as ImageJ does.
  const uint64_t planes = uint64_t{plan.sizeT} * plan.sizeZ * comps;
  const uint64_t bytes = planes * l.width * l.height * tqv::dtypeSize(type.dtype);
  // Classic TIFF offsets have 32 bits. On top of the pixels, 512 bytes are set aside per directory
  // and 1 MiB for texts, and the check comes before a file is created.
  if (bytes + planes * 512 + (uint64_t{1} << 20) > UINT32_MAX)
    throw ExportOptionError(
        "--imagej: the image is " + number(static_cast<double>(bytes) / (uint64_t{1} << 30)).substr(0, 5) +
        " GiB, and ImageJ's TIFF holds at most 4 GiB: choose fewer frames with --frames, or a --level");

  // ImageJ's description: the hyperstack's shape, the unit and the Z and time steps.
  std::string d = "ImageJ=1.11a\nimages=" + std::to_string(planes) + "\n";
  if (comps > 1) d += "channels=" + std::to_string(comps) + "\n";
  if (plan.sizeZ > 1) d += "slices=" + std::to_string(plan.sizeZ) + "\n";
  if (plan.sizeT > 1) d += "frames=" + std::to_string(plan.sizeT) + "\n";
  d += "hyperstack=true\n";
  if (comps > 1) d += "mode=composite\n";
  if (meta.sizeX) d += "unit=micron\n";
  if (meta.sizeZ) d += "spacing=" + number(*meta.sizeZ) + "\n";
  if (plan.sizeT > 1) {
    std::optional<double> dt;
    const Series& se = plan.series[0];
    // The first and the last time point, both at the first Z position. Either may be -1 where the
    // file has no frame, and then the loop's period serves instead.
    const int64_t s0 = se.seq[0], s1 = se.seq[uint64_t{plan.sizeT - 1} * plan.sizeZ];
    if (meta.timesMs && s0 >= 0 && s1 >= 0 && static_cast<uint64_t>(std::max(s0, s1)) < meta.timesMs->size())
      dt = ((*meta.timesMs)[s1] - (*meta.timesMs)[s0]) / 1000.0 / (plan.sizeT - 1);
    else if (meta.periodMs)
      dt = *meta.periodMs / 1000.0;
    // A step of zero or less, from repeated times for example, is left out.
    if (dt && *dt > 0 && std::isfinite(*dt)) d += "finterval=" + number(*dt) + "\n";
  }
  d += "loop=false\n";

  // ImageJ reads the planes of a stack as one run of bytes after the first plane (it reads only
  // the first directory when the description counts the images), so the file is laid out as
  // ImageJ writes it: the header, every plane in order, then one directory per plane.
  const size_t elem = tqv::dtypeSize(type.dtype);
  const uint64_t planeBytes = l.width * l.height * elem;
  TemporaryOutput tmp(out);
  const int fd = tmp.release();
  // The descriptor has left tmp, so it needs an owner here. Being declared after tmp, it is
  // destroyed first, which closes the file before tmp removes it on a failure.
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } fdCloser{fd};
  auto put = [&](const void* data, size_t size) {
    const auto* q = static_cast<const uint8_t*>(data);
    // write may accept only part of the data or be interrupted by a signal, so it goes on until
    // nothing is left.
    while (size > 0) {
      const ssize_t n = ::write(fd, q, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw ExportOutputError(std::string("cannot write: ") + std::strerror(errno ? errno : EIO));
      q += n;
      size -= static_cast<size_t>(n);
    }
  };
  const uint32_t dataStart = 8;
  // The pixel data has a known size, so the place of the first directory can go into the header at
  // once and the file is written from front to back without seeking.
  const uint64_t ifdStart = dataStart + planes * planeBytes;
  {
    // The TIFF header: "II" for little-endian, the number 42, and in the last four bytes the
    // offset of the first directory.
    uint8_t header[8] = {'I', 'I', 42, 0, 0, 0, 0, 0};
    const auto first = static_cast<uint32_t>(ifdStart);
    std::memcpy(header + 4, &first, 4);
    put(header, sizeof header);
  }
  std::vector<uint8_t> plane(planeBytes);
  uint64_t written = 0;
  const Series& se = plan.series[0];
  // Time outermost, then Z, then the channel, even when the file was recorded with Z outside time.
  // ImageJ expects this fixed order.
  for (uint64_t t = 0; t < plan.sizeT; ++t)
    for (uint64_t z = 0; z < plan.sizeZ; ++z) {
      // ImageJ needs every plane: one the file does not hold is written as zeros.
      const int64_t seq = se.seq[t * plan.sizeZ + z];
      const std::vector<tqv::FrameView> pyr = framePyramid(r, seq, {l}, type.dtype);
      const tqv::FrameView& v = pyr[0];
      for (uint64_t c = 0; c < comps; ++c) {
        // Collects one component into a gapless plane, since the frame may hold its components
        // interleaved or its rows padded.
        for (uint64_t y = 0; y < l.height; ++y)
          for (uint64_t x = 0; x < l.width; ++x) std::memcpy(&plane[(y * l.width + x) * elem], v.ptr(y, x, c), elem);
        put(plane.data(), plane.size());
        ++written;
        if (options.progress) options.progress(written, planes);
      }
      // Tested after each frame, so a source that changes during the export stops it early.
      r.check_unchanged();
    }

  // The directories: little-endian entries in tag order; the description, the resolution and
  // the software text after each directory that needs them.
  const std::string software = kCreator;
  uint64_t at = ifdStart;
  for (uint64_t k = 0; k < planes; ++k) {
    struct Entry {
      uint16_t tag, type;
      uint32_t count, value;
    };
    std::vector<Entry> e;
    std::vector<uint8_t> extra;  // values that do not fit an entry, after the directory
    const bool first = k == 0, calibrated = meta.sizeX && *meta.sizeX > 0;
    // Twelve entries are written for each plane; the description adds one on the first plane and
    // the resolution adds three. The number must be known ahead, because it fixes where the extra
    // values begin.
    const size_t entries = 12 + (first ? 1 : 0) + (calibrated ? 3 : 0);
    // Skips the entry count (2 bytes), the entries of 12 bytes and the link to the next directory
    // (4 bytes). With 12 entries the extras start 150 bytes after the directory.
    const uint64_t extraAt = at + 2 + entries * 12 + 4;
    // Stores a value behind the directory and returns its absolute position in the file. An odd
    // length gets a zero byte, as TIFF wants offsets to be even.
    auto addExtra = [&](const void* data, size_t size) {
      const auto offset = static_cast<uint32_t>(extraAt + extra.size());
      extra.insert(extra.end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
      if (extra.size() % 2) extra.push_back(0);
      return offset;
    };
    // Each entry is tag, type, count and value. TIFF requires ascending tags, so a new entry has
    // to be inserted at its place and added to the count above.
    e.push_back({254, 4, 1, 0});
    e.push_back({256, 4, 1, static_cast<uint32_t>(l.width)});
    e.push_back({257, 4, 1, static_cast<uint32_t>(l.height)});
    e.push_back({258, 3, 1, type.bits});
    e.push_back({259, 3, 1, 1});
    e.push_back({262, 3, 1, 1});
    // The count includes the terminating zero. Only the first directory carries the text, as
    // ImageJ reads it there.
    if (first) e.push_back({270, 2, static_cast<uint32_t>(d.size() + 1), addExtra(d.c_str(), d.size() + 1)});
    // Planes lie back to back, so the position of plane k is a plain multiple.
    e.push_back({273, 4, 1, static_cast<uint32_t>(dataStart + k * planeBytes)});
    e.push_back({277, 3, 1, 1});
    // As many rows per strip as the image is high, which makes the plane one strip.
    e.push_back({278, 4, 1, static_cast<uint32_t>(l.height)});
    e.push_back({279, 4, 1, static_cast<uint32_t>(planeBytes)});
    if (calibrated) {
      // Pixels per unit as a rational with a fixed denominator.
      auto rational = [&](double perUnit) {
        // At 0.5 µm per pixel there are 2 pixels per µm, stored as 2000000 / 1000000.
        const uint32_t v[2] = {static_cast<uint32_t>(std::llround(perUnit * 1e6)), 1000000};
        return addExtra(v, sizeof v);
      };
      e.push_back({282, 5, 1, rational(1.0 / *meta.sizeX)});
      e.push_back({283, 5, 1, rational(1.0 / meta.sizeY.value_or(*meta.sizeX))});
      e.push_back({296, 3, 1, 1});  // no absolute unit: ImageJ's description names it
    }
    e.push_back({305, 2, static_cast<uint32_t>(software.size() + 1), addExtra(software.c_str(), software.size() + 1)});
    e.push_back({339, 3, 1, type.sampleFormat});
    std::vector<uint8_t> ifd;
    auto u16 = [&](uint16_t v) { ifd.insert(ifd.end(), {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}); };
    auto u32 = [&](uint32_t v) {
      for (int i = 0; i < 4; ++i) ifd.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    u16(static_cast<uint16_t>(e.size()));
    for (const Entry& x : e) {
      u16(x.tag);
      u16(x.type);
      u32(x.count);
      if (x.type == 3 && x.count == 1)
        u16(static_cast<uint16_t>(x.value)), u16(0);  // a SHORT sits in the first two bytes
      else
        u32(x.value);
    }
    // The next directory begins right behind this one's extra values; 0 ends the chain.
    const uint64_t next = k + 1 < planes ? extraAt + extra.size() : 0;
    if (next > UINT32_MAX) throw ExportOutputError("the file would pass 4 GiB");
    u32(static_cast<uint32_t>(next));
    // If the count differed, the offsets already handed out by addExtra would point to the wrong
    // bytes.
    if (e.size() != entries) throw std::logic_error("ImageJ directory: entry count");
    put(ifd.data(), ifd.size());
    put(extra.data(), extra.size());
    at = next;
  }
  r.check_unchanged();
  ExportResult result;
  result.series = 1;
  result.planes = planes;
  result.levels = 1;
  std::error_code ec;
  // The data went out with plain write calls and nothing is buffered, so the size is final
  // although the descriptor is still open.
  result.bytes = std::filesystem::file_size(tmp.path(), ec);
  tmp.commit(out, options.force);
  return result;
}

}  // namespace

// ---- public -----------------------------------------------------------------------------------

std::string xmlEscape(std::string_view s) {
  // The result is pure ASCII, because characters beyond it become numeric references. It therefore
  // fits TIFF's ASCII description tag and does not depend on how a reader decodes that text.
  std::string out;
  out.reserve(s.size() + 8);
  auto ref = [&](uint32_t cp) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "&#x%X;", cp);
    out += buf;
  };
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '<':
          out += "&lt;";
          break;
        case '>':
          out += "&gt;";
          break;
        case '&':
          out += "&amp;";
          break;
        case '"':
          out += "&quot;";
          break;
        case '\'':
          out += "&apos;";
          break;
        case '\t':
        case '\n':
        case '\r':
          ref(b);  // kept as references: attribute values would fold them into blanks
          break;
        default:
          // XML 1.0 does not allow most control characters even as references, so they become the
          // replacement character.
          if (b < 0x20 || b == 0x7F)
            ref(0xFFFD);
          else
            out += static_cast<char>(b);
      }
      ++i;
      continue;
    }
    // A UTF-8 sequence: its code point, or U+FFFD for a byte that starts none.
    size_t len = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b <= 0xDF ? 2 : 0;
    // The lead byte gives its low bits and each following byte six more: C3 A9 gives 3 and 0x29,
    // together 0xE9, written as &#xE9;.
    uint32_t cp = len == 4 ? b & 0x07u : len == 3 ? b & 0x0Fu : b & 0x1Fu;
    // A sequence cut off by the end of the text fails here, before the bytes behind it are read.
    bool ok = len != 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      const auto cb = static_cast<unsigned char>(s[i + k]);
      ok = (cb & 0xC0) == 0x80;
      cp = (cp << 6) | (cb & 0x3Fu);
    }
    // Refuses code points written with more bytes than needed, surrogates, values above 10FFFF and
    // the two code points that XML forbids.
    ok = ok && !(len == 3 && cp < 0x800) && !(len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) &&
         !(cp >= 0xD800 && cp <= 0xDFFF) && cp != 0xFFFE && cp != 0xFFFF;
    if (ok) {
      ref(cp);
      i += len;
    } else {
      ref(0xFFFD);
      // Moves on by one byte only, so a valid character right after a broken one is still
      // recognised.
      ++i;
    }
  }
  return out;
}

int32_t omeColor(int r, int g, int b) {
  // Packs red, green, blue and an alpha of 255 from the highest byte down. OME stores this as a
  // signed number: white gives -1 and pure red gives -16776961.
  const uint32_t v = (static_cast<uint32_t>(r & 0xFF) << 24) | (static_cast<uint32_t>(g & 0xFF) << 16) |
                     (static_cast<uint32_t>(b & 0xFF) << 8) | 0xFFu;
  return static_cast<int32_t>(v);
}

bool needsBigTiff(uint64_t estimatedBytes) {
  // Deflate can grow incompressible tiles a little; the margin also covers the tables.
  const uint64_t margin = estimatedBytes / 64 + (uint64_t{16} << 20);
  // Written as a subtraction with a capped margin, so that a huge estimate cannot overflow and
  // look small. An estimate of 4000 MiB has a margin of about 79 MiB and stays a classic TIFF;
  // 4030 MiB becomes a BigTIFF.
  return estimatedBytes > UINT32_MAX - std::min<uint64_t>(margin, UINT32_MAX);
}

FrameSelection parseFrameSelection(std::string_view text) {
  FrameSelection out;
  auto bad = [&](std::string_view part, const char* why) {
    return ExportOptionError("--frames: " + std::string(part) + ": " + why);
  };
  auto whole = [](std::string_view v) -> std::optional<uint32_t> {
    uint32_t n = 0;
    // from_chars takes no blanks and no plus sign, and a number beyond 32 bits is an error.
    // Comparing end with the end of the text refuses trailing characters as in "3x".
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
    return n;
  };
  if (text.empty()) throw ExportOptionError("--frames: expected DIM=N or DIM=FROM-TO, separated by commas");
  size_t start = 0;
  // The comparison includes the end itself, so a trailing comma as in "t=1," yields an empty last
  // part and is refused.
  while (start <= text.size()) {
    const size_t comma = std::min(text.find(',', start), text.size());
    const std::string_view part = text.substr(start, comma - start);
    const size_t eq = part.find('=');
    if (eq == std::string_view::npos || eq == 0)
      throw bad(part, "expected DIM=N or DIM=FROM-TO (for example t=0-9,z=3)");
    const std::string name(part.substr(0, eq));
    // Only the form is checked here; whether the file has such a dimension is decided in makePlan.
    if (!std::all_of(name.begin(), name.end(), [](char ch) { return ch >= 'a' && ch <= 'z'; }))
      throw bad(part, "a dimension is named by its lower-case letter (t, m, w, z, ...)");
    const std::string_view value = part.substr(eq + 1);
    const size_t dash = value.find('-');
    // Without a dash substr takes the whole value, and the end is then equal to the start: "z=3"
    // gives 3 to 3. In "3-" the second half is empty and is refused.
    const auto from = whole(value.substr(0, dash));
    const auto to = dash == std::string_view::npos ? from : whole(value.substr(dash + 1));
    if (!from || !to) throw bad(part, "expected a position or a range FROM-TO of whole numbers");
    if (*to < *from) throw bad(part, "the range ends before it starts");
    // emplace does not overwrite, so a repeated name is noticed here.
    if (!out.emplace(name, std::make_pair(*from, *to)).second) throw bad(part, "dimension given twice");
    start = comma + 1;
  }
  return out;
}

// Everything that can be refused from the options and the metadata is tested before the temporary
// file is created. Pages follow, and the rename comes last.
ExportResult exportOmeTiff(const std::string& in, const std::string& out, const ExportOptions& options) {
  std::error_code ec;
  const bool outExists = std::filesystem::exists(out, ec);
  // An early answer that saves the user a long export; commit() repeats the test at the end
  // without a gap between test and rename.
  if (outExists && !options.force) throw ExportOutputError("already exists (--force replaces it)");
  // With --force the rename would replace the source. equivalent compares the files themselves, so
  // another path or a link to the source is caught too.
  if (outExists && std::filesystem::equivalent(in, out, ec)) throw ExportOutputError("is the file being exported");
  if (outExists && std::filesystem::is_directory(out, ec)) throw ExportOutputError("is a directory");

  tqv::TqvReader r(in);
  const tqv::ImageAttributes& a = r.imageAttributes();
  (void)r.chunker().frameGeometry();  // a damaged layout stops here, before anything is written
  // ImageJ output has its own limits on types and size, so it leaves before the OME checks.
  if (options.imagej) return writeImageJ(r, in, out, options);
  const PixelType type = pixelTypeOf(a.dtype());
  Plan plan = makePlan(r, options.frames);
  const std::vector<LevelSize> levels = levelSizes(a, options.level, kTile);
  const uint64_t comps = a.uiComp;

  const Metadata meta = metadataOf(r, in, levels[0].width, levels[0].height);
  const tqvanalysis::PlateLayout plateLayout = tqvanalysis::buildPlateLayout(r);
  const tqv::BinaryRasterMetadata layers = r.binaryRasterMetadata();
  std::vector<std::string> layerNames;
  for (size_t b = 0; b < layers.size(); ++b)
    layerNames.push_back(layers[b].name().empty() ? "layer " + std::to_string(b) : layers[b].name());

  // The images: every series, then the label image of every binary layer of every series; the
  // planes the file does not hold are left out.
  Layout lay;
  // Set before the first call of seriesName, which chooses between well names and loop positions
  // by it.
  lay.plate = plateSeries(plan, plateLayout);
  auto seriesName = [&](size_t s) {
    if (lay.plate) {
      const auto& sp = (*lay.plate)[s];
      return plateLayout.plates[0].wells[static_cast<size_t>(sp.well)].name + " field " + std::to_string(sp.field + 1);
    }
    const std::string& label = plan.series[s].label;
    return label.empty() ? meta.name : meta.name + " (" + label + ")";
  };
  // Layer -1 stands for the pictures, so they come first and the image number of a picture equals
  // its series number. With 2 series and 1 layer, images 0 and 1 are pictures, 2 and 3 labels.
  for (int64_t layer = -1; layer < static_cast<int64_t>(layers.size()); ++layer)
    for (size_t s = 0; s < plan.series.size(); ++s) {
      Layout::Image im;
      im.series = s;
      im.layer = layer;
      im.name = layer < 0 ? seriesName(s) : seriesName(s) + " - " + layerNames[layer];
      im.planesPer = layer < 0 ? comps : 1;
      // Walks the grid in the order of the recording, the slower loop outside. omeXml states the
      // same order, and the writing loop below follows present unchanged.
      for (uint64_t outer = 0; outer < (plan.zOutsideT ? plan.sizeZ : plan.sizeT); ++outer)
        for (uint64_t inner = 0; inner < (plan.zOutsideT ? plan.sizeT : plan.sizeZ); ++inner) {
          const uint64_t t = plan.zOutsideT ? inner : outer, z = plan.zOutsideT ? outer : inner;
          (plan.series[s].seq[t * plan.sizeZ + z] >= 0 ? im.present : im.absent).push_back({t, z});
        }
      // The running total before this image's pages are added: with 10 planes of 3 channels the
      // first image starts at 0 and the second at 30.
      im.firstIfd = lay.planes;
      lay.planes += im.present.size() * im.planesPer;
      lay.images.push_back(std::move(im));
    }
  const uint64_t planes = lay.planes;
  Rois rois;
  // Sized even without annotations, since omeXml reads one entry per image.
  rois.refsOfImage.resize(lay.images.size());
  if (options.annotations) {
    const tqvannotations::AnnotationSet set = tqvannotations::fromJson(*options.annotations);
    // Annotations are in full-resolution pixels. Exporting a 2048 pixel wide image at 1024 scales
    // them by 0.5.
    rois = roiXml(set, static_cast<double>(levels[0].width) / static_cast<double>(a.width()), plan, lay);
  }
  // The text goes into the first page, so it has to be complete before a page is written.
  const std::string xml =
      omeXml(plan, meta, a, type, levels[0].width, levels[0].height, lay, plateLayout, layerNames, rois);

  uint64_t estimate = xml.size();
  for (const auto& l : levels) {
    const uint64_t tiles = ((l.width + kTile - 1) / kTile) * ((l.height + kTile - 1) / kTile);
    // Counts tiles as if they did not compress. A sample takes at least 4 bytes because label
    // images are 32-bit, 16 bytes cover the tile's table entries, and 512 the directory.
    estimate +=
        planes * (tiles * (uint64_t{kTile} * kTile * std::max<size_t>(4, tqv::dtypeSize(type.dtype)) + 16) + 512);
  }
  const bool big = needsBigTiff(estimate);
  if (options.deflateLevel < 0 || options.deflateLevel > 9)
    throw ExportOptionError("--level-of-compression: expected 0 to 9");

  // These handlers apply to the whole process and stay set after the export.
  TIFFSetErrorHandler(onTiffError);
  TIFFSetWarningHandler(nullptr);
  {
    std::lock_guard lock(tiffMessageLock);
    // Drops a message left by an earlier export, which the final check would otherwise take for a
    // failure of this one.
    tiffMessage.clear();
  }
  const PixelType labelType{"uint32", 32, SAMPLEFORMAT_UINT, tqv::DType::u32};
  auto umAt = [&](size_t k) -> std::optional<double> {
    if (!meta.sizeX) return std::nullopt;
    // Uses the real widths instead of powers of two, so the rounding of odd sizes is accounted
    // for. At 0.5 µm and 2048 pixels, the level of 1024 has 1.0 µm.
    return *meta.sizeX * static_cast<double>(levels[0].width) / static_cast<double>(levels[k].width);
  };
  // Declared outside the block so that the writer is gone, and the file closed, before the commit
  // or the removal.
  TemporaryOutput tmp(out);
  {
    TiffWriter w(tmp.release(), tmp.path(), big, options.deflateLevel);
    uint64_t written = 0;
    for (const Layout::Image& im : lay.images) {
      const Series& se = plan.series[im.series];
      for (const auto& [t, z] : im.present) {
        const int64_t seq = se.seq[t * plan.sizeZ + z];
        if (im.layer < 0) {
          // The levels are computed once per frame and then shared by its components.
          const std::vector<tqv::FrameView> pyr = framePyramid(r, seq, levels, type.dtype);
          for (uint64_t c = 0; c < comps; ++c) {
            // The first page written carries the XML. It announces one sub-directory per further
            // level, and the loop below writes exactly those.
            w.page(pyr[0], c, type, false, static_cast<uint16_t>(pyr.size() - 1), written == 0 ? &xml : nullptr,
                   umAt(0));
            for (size_t k = 1; k < pyr.size(); ++k) w.page(pyr[k], c, type, true, 0, nullptr, umAt(k));
            ++written;
            if (options.progress) options.progress(written, planes);
          }
        } else {
          // The reader asks for the layer's id, which need not be its position in the list.
          const int64_t id = layers[static_cast<size_t>(im.layer)].id();
          for (size_t k = 0; k < levels.size(); ++k) {
            auto labels = std::make_shared<tqv::LabelArray>(
                levels[k].downsize == a.powSize()
                    ? r.binaryRasterData(id, static_cast<uint64_t>(seq))
                    : r.downsampledBinaryRasterData(id, static_cast<uint64_t>(seq), levels[k].downsize));
            // Tags and XML state the picture's level sizes, so labels of another size are refused
            // instead of being written out of step with it.
            if (labels->height != levels[k].height || labels->width != levels[k].width)
              throw tqv::ValueError("binary layer " + layerNames[im.layer] + ": a level of " +
                                    std::to_string(labels->width) + " x " + std::to_string(labels->height) +
                                    " pixels where the image has " + std::to_string(levels[k].width) + " x " +
                                    std::to_string(levels[k].height));
            // Presents the label numbers as a one-component image: 4 bytes per pixel and width * 4
            // bytes per row. labels stays in scope until the page is written.
            const tqv::FrameView v(tqv::DType::u32, labels->height, labels->width, 1,
                                   static_cast<int64_t>(labels->width * 4), 4, 4,
                                   reinterpret_cast<const uint8_t*>(labels->data.data()), labels);
            w.page(v, 0, labelType, k > 0, k == 0 ? static_cast<uint16_t>(levels.size() - 1) : 0,
                   written == 0 ? &xml : nullptr, umAt(k));
          }
          ++written;
          if (options.progress) options.progress(written, planes);
        }
        // A source file that changed while it was read gave bytes that are not its own.
        r.check_unchanged();
      }
    }
    // Closed by hand and not left to the destructor, because the last data is written here and a
    // failure must still be noticed below.
    w.close();
  }
  r.check_unchanged();
  std::string m;
  {
    std::lock_guard lock(tiffMessageLock);
    // TIFFClose returns no result, so a message from the handler is the only sign that the final
    // flush failed. It is tested before the commit, and the incomplete file is then removed.
    m.swap(tiffMessage);
  }
  if (!m.empty()) throw ExportOutputError("cannot finish the file: " + m);
  ExportResult result;
  result.series = plan.series.size();
  result.labelImages = lay.images.size() - plan.series.size();
  result.planes = planes;
  result.levels = levels.size();
  result.bigTiff = big;
  // Read after the close, when the directories and buffered data are in the file, and before the
  // rename takes the temporary name away.
  result.bytes = std::filesystem::file_size(tmp.path(), ec);
  tmp.commit(out, options.force);
  return result;
}

}  // namespace tqvexport
