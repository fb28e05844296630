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

#include "export/export_plan.h"
#include "tqvfile/attributes.h"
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

constexpr uint32_t kTile = 256;
// zlib's own default: the level readers and other writers of deflate TIFF tiles assume.
constexpr int kDeflateLevel = 6;
constexpr const char* kCreator = "TQV Viewer tqv " TQV_VERSION;

// ---- text ------------------------------------------------------------------------------------

std::string attr(const char* name, const std::string& value) {
  return std::string(" ") + name + "=\"" + xmlEscape(value) + "\"";
}
std::string attr(const char* name, double value) { return attr(name, number(value)); }
std::string attr(const char* name, uint64_t value) { return attr(name, std::to_string(value)); }
std::string attr(const char* name, int64_t value) { return attr(name, std::to_string(value)); }

// ---- libtiff errors ----------------------------------------------------------------------------

// libtiff reports through process-wide handlers; the tool writes one file at a time from one
// thread, so the last message is kept here and turned into the exception of the failed call.
std::mutex tiffMessageLock;
std::string tiffMessage;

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
    m.swap(tiffMessage);
  }
  if (m.empty() && errno) m = std::strerror(errno);
  throw ExportOutputError(what + (m.empty() ? "" : ": " + m));
}

// ---- the temporary output file -----------------------------------------------------------------

// The temporary file's path for the signal handler: an interrupted export leaves nothing behind.
char pendingPath[4096];
volatile std::sig_atomic_t pendingSet = 0;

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
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string file = e.path().filename().string();
    if (file.size() <= prefix.size() || file.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string rest = file.substr(prefix.size());
    const size_t dash = rest.find('-');
    if (dash == std::string::npos || dash == 0 || rest.size() - dash - 1 != 6 ||
        rest.find_first_not_of("0123456789") != dash)
      continue;
    const long pid = std::strtol(rest.substr(0, dash).c_str(), nullptr, 10);
    if (pid <= 0 || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)) {
      std::error_code ignored;
      if (e.is_regular_file(ignored) && !e.is_symlink(ignored)) std::filesystem::remove(e.path(), ignored);
    }
  }
}

class TemporaryOutput {
 public:
  explicit TemporaryOutput(const std::string& out) {
    const std::filesystem::path target(out);
    std::filesystem::path dir = target.parent_path();
    if (dir.empty()) dir = ".";
    removeStaleTemporaries(dir, target.filename().string());
    path_ = (dir / ("." + target.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-XXXXXX")).string();
    if (path_.size() >= sizeof pendingPath) throw ExportOutputError("path too long");
    fd_ = ::mkstemp(path_.data());
    if (fd_ < 0)
      throw ExportOutputError(std::string("cannot create a file in ") + dir.string() + ": " + std::strerror(errno));
    std::memcpy(pendingPath, path_.c_str(), path_.size() + 1);
    pendingSet = 1;
    for (int sig : kEndingSignals) previous_.push_back(std::signal(sig, removePendingAndDie));
    // A finished export is an ordinary file: the permissions a new file gets under the umask.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    (void)::fchmod(fd_, 0666 & ~mask);
  }
  ~TemporaryOutput() {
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
    const int rc = replace ? ::rename(path_.c_str(), out.c_str())
                           : ::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, out.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && !replace && errno == EINVAL) return commitByLink(out);
    if (rc != 0) {
      if (errno == EEXIST) throw ExportOutputError("already exists (--force replaces it)");
      throw ExportOutputError(std::string("cannot rename the finished file: ") + std::strerror(errno));
    }
    kept_ = true;
  }

 private:
  /// For file systems without an exclusive rename: a new link fails as well when out exists.
  void commitByLink(const std::string& out) {
    if (::link(path_.c_str(), out.c_str()) != 0) {
      if (errno == EEXIST) throw ExportOutputError("already exists (--force replaces it)");
      throw ExportOutputError(std::string("cannot rename the finished file: ") + std::strerror(errno));
    }
    ::unlink(path_.c_str());
    kept_ = true;
  }

  std::string path_;
  int fd_ = -1;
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
  const uint64_t w = std::min<uint64_t>(kTile, v.width() - x0), h = std::min<uint64_t>(kTile, v.height() - y0);
  const int64_t ps = v.pixelStride();
  for (uint64_t y = 0; y < h; ++y) {
    const uint8_t* src = v.ptr(y0 + y, x0, c);
    uint8_t* dst = out + y * kTile * N;
    if (ps == static_cast<int64_t>(N)) {
      std::memcpy(dst, src, w * N);
    } else {
      for (uint64_t x = 0; x < w; ++x, src += ps, dst += N) std::memcpy(dst, src, N);
    }
  }
}

class TiffWriter {
 public:
  TiffWriter(int fd, const std::string& name, bool bigTiff, const PixelType& type) : type_(type) {
    tif_ = TIFFFdOpen(fd, name.c_str(), bigTiff ? "w8" : "w");
    if (!tif_) {
      ::close(fd);
      tiffFailed("cannot write a TIFF file");
    }
  }
  ~TiffWriter() {
    if (tif_) TIFFClose(tif_);
  }
  TiffWriter(const TiffWriter&) = delete;
  TiffWriter& operator=(const TiffWriter&) = delete;

  /// One page: component c of v; the first page carries the description, a full-resolution page
  /// announces its reduced pages, which follow it at once.
  void page(const tqv::FrameView& v, uint64_t c, bool reduced, uint16_t subIfds, const std::string* description) {
    TIFFSetField(tif_, TIFFTAG_SUBFILETYPE, reduced ? FILETYPE_REDUCEDIMAGE : 0);
    TIFFSetField(tif_, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(v.width()));
    TIFFSetField(tif_, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(v.height()));
    TIFFSetField(tif_, TIFFTAG_TILEWIDTH, kTile);
    TIFFSetField(tif_, TIFFTAG_TILELENGTH, kTile);
    TIFFSetField(tif_, TIFFTAG_BITSPERSAMPLE, type_.bits);
    TIFFSetField(tif_, TIFFTAG_SAMPLEFORMAT, type_.sampleFormat);
    TIFFSetField(tif_, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif_, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif_, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif_, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    TIFFSetField(tif_, TIFFTAG_SOFTWARE, kCreator);
    if (description) TIFFSetField(tif_, TIFFTAG_IMAGEDESCRIPTION, description->c_str());
    if (subIfds) {
      std::vector<toff_t> offsets(subIfds, 0);
      TIFFSetField(tif_, TIFFTAG_SUBIFD, subIfds, offsets.data());
    }
    writeTiles(v, c);
    if (!TIFFWriteDirectory(tif_)) tiffFailed("cannot write a TIFF directory");
  }

  /// Flushes what is pending and closes; a failure there reaches the error handler.
  void close() { TIFFClose(std::exchange(tif_, nullptr)); }

 private:
  void writeTiles(const tqv::FrameView& v, uint64_t c) {
    const uint64_t across = (v.width() + kTile - 1) / kTile, down = (v.height() + kTile - 1) / kTile;
    const uint64_t n = across * down;
    const size_t elem = tqv::dtypeSize(type_.dtype);
    const size_t raw = size_t{kTile} * kTile * elem;
    const size_t bound = compressBound(static_cast<uLong>(raw));
    if (packed_.size() < n) packed_.resize(n);
    parallelFor(n, [&](size_t i) {
      thread_local std::vector<uint8_t> tile;
      tile.assign(raw, 0);
      const uint64_t x0 = (i % across) * kTile, y0 = (i / across) * kTile;
      switch (elem) {
        case 1:
          gatherTile<1>(v, c, x0, y0, tile.data());
          break;
        case 2:
          gatherTile<2>(v, c, x0, y0, tile.data());
          break;
        case 4:
          gatherTile<4>(v, c, x0, y0, tile.data());
          break;
        default:
          gatherTile<8>(v, c, x0, y0, tile.data());
          break;
      }
      std::vector<uint8_t>& out = packed_[i];
      out.resize(bound);
      uLongf size = static_cast<uLongf>(bound);
      if (compress2(out.data(), &size, tile.data(), static_cast<uLong>(raw), kDeflateLevel) != Z_OK)
        throw ExportOutputError("deflate failed");
      out.resize(size);
    });
    for (uint64_t i = 0; i < n; ++i)
      if (TIFFWriteRawTile(tif_, static_cast<uint32_t>(i), packed_[i].data(),
                           static_cast<tmsize_t>(packed_[i].size())) < 0)
        tiffFailed("cannot write a tile");
  }

  TIFF* tif_ = nullptr;
  PixelType type_;
  std::vector<std::vector<uint8_t>> packed_;
};

// ---- OME-XML ------------------------------------------------------------------------------------

std::string omeXml(const Plan& p, const Metadata& m, const tqv::ImageAttributes& a, const PixelType& type,
                   uint64_t width, uint64_t height) {
  const std::string um = "\xC2\xB5m";
  const uint64_t comps = m.channels.size();
  std::string x;
  x.reserve(4096 + p.series.size() * p.sizeT * p.sizeZ * comps * 160);
  x += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  x += "<OME xmlns=\"http://www.openmicroscopy.org/Schemas/OME/2016-06\""
       " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
       " xsi:schemaLocation=\"http://www.openmicroscopy.org/Schemas/OME/2016-06"
       " http://www.openmicroscopy.org/Schemas/OME/2016-06/ome.xsd\"";
  x += attr("Creator", std::string(kCreator)) + ">\n";
  auto time = [&](int64_t seq) -> std::optional<double> {
    if (!m.timesMs || seq < 0 || static_cast<uint64_t>(seq) >= m.timesMs->size() || m.timesMs->empty())
      return std::nullopt;
    const double dt = ((*m.timesMs)[seq] - (*m.timesMs)[0]) / 1000.0;
    return std::isfinite(dt) ? std::optional<double>(dt) : std::nullopt;
  };
  auto stage = [](const std::vector<std::optional<double>>& col, const std::optional<double>& fixed, int64_t seq) {
    if (seq >= 0 && static_cast<uint64_t>(seq) < col.size()) return col[seq];
    return col.empty() ? fixed : std::nullopt;
  };
  for (size_t s = 0; s < p.series.size(); ++s) {
    const Series& se = p.series[s];
    const std::string id = std::to_string(s);
    x += "  <Image" + attr("ID", "Image:" + id) +
         attr("Name", se.label.empty() ? m.name : m.name + " (" + se.label + ")") + ">\n";
    if (m.acquired) x += "    <AcquisitionDate>" + *m.acquired + "</AcquisitionDate>\n";
    x += "    <Pixels" + attr("ID", "Pixels:" + id) + attr("DimensionOrder", p.zOutsideT ? "XYCTZ" : "XYCZT") +
         attr("Type", type.ome);
    if (a.uiBpcSignificant > 0 && a.uiBpcSignificant <= type.bits && type.sampleFormat != SAMPLEFORMAT_IEEEFP)
      x += attr("SignificantBits", int64_t{a.uiBpcSignificant});
    x += attr("Interleaved", "false") + attr("BigEndian", "false") + attr("SizeX", width) + attr("SizeY", height) +
         attr("SizeZ", uint64_t{p.sizeZ}) + attr("SizeC", comps) + attr("SizeT", uint64_t{p.sizeT});
    if (m.sizeX) x += attr("PhysicalSizeX", *m.sizeX) + attr("PhysicalSizeXUnit", um);
    if (m.sizeY) x += attr("PhysicalSizeY", *m.sizeY) + attr("PhysicalSizeYUnit", um);
    if (m.sizeZ) x += attr("PhysicalSizeZ", *m.sizeZ) + attr("PhysicalSizeZUnit", um);
    if (p.sizeT > 1) {
      const auto first = time(se.seq[0]), last = time(se.seq[uint64_t{p.sizeT - 1} * p.sizeZ]);
      if (first && last) x += attr("TimeIncrement", (*last - *first) / (p.sizeT - 1)) + attr("TimeIncrementUnit", "s");
    }
    x += ">\n";
    for (uint64_t c = 0; c < comps; ++c) {
      const ChannelInfo& ch = m.channels[c];
      x += "      <Channel" + attr("ID", "Channel:" + id + ":" + std::to_string(c)) + attr("Name", ch.name) +
           attr("SamplesPerPixel", uint64_t{1}) + attr("Color", int64_t{ch.color});
      if (!ch.fluor.empty()) x += attr("Fluor", ch.fluor);
      if (ch.excitation) x += attr("ExcitationWavelength", *ch.excitation) + attr("ExcitationWavelengthUnit", "nm");
      if (ch.emission) x += attr("EmissionWavelength", *ch.emission) + attr("EmissionWavelengthUnit", "nm");
      x += "/>\n";
    }
    const uint64_t planes = uint64_t{p.sizeT} * p.sizeZ * comps;
    x += "      <TiffData" + attr("IFD", se.firstIfd) + attr("PlaneCount", planes) + "/>\n";
    for (uint64_t outer = 0; outer < (p.zOutsideT ? p.sizeZ : p.sizeT); ++outer)
      for (uint64_t inner = 0; inner < (p.zOutsideT ? p.sizeT : p.sizeZ); ++inner) {
        const uint64_t t = p.zOutsideT ? inner : outer, z = p.zOutsideT ? outer : inner;
        const int64_t seq = se.seq[t * p.sizeZ + z];
        std::string common;
        if (auto dt = time(seq)) common += attr("DeltaT", *dt) + attr("DeltaTUnit", "s");
        if (auto v = stage(m.stageX, m.fixedX, seq)) common += attr("PositionX", *v) + attr("PositionXUnit", um);
        if (auto v = stage(m.stageY, m.fixedY, seq)) common += attr("PositionY", *v) + attr("PositionYUnit", um);
        if (auto v = stage(m.stageZ, m.fixedZ, seq)) common += attr("PositionZ", *v) + attr("PositionZUnit", um);
        for (uint64_t c = 0; c < comps; ++c)
          x += "      <Plane" + attr("TheZ", z) + attr("TheT", t) + attr("TheC", c) + common + "/>\n";
      }
    x += "    </Pixels>\n  </Image>\n";
  }
  x += "</OME>\n";
  return x;
}

}  // namespace

// ---- public -----------------------------------------------------------------------------------

std::string xmlEscape(std::string_view s) {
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
    uint32_t cp = len == 4 ? b & 0x07u : len == 3 ? b & 0x0Fu : b & 0x1Fu;
    bool ok = len != 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      const auto cb = static_cast<unsigned char>(s[i + k]);
      ok = (cb & 0xC0) == 0x80;
      cp = (cp << 6) | (cb & 0x3Fu);
    }
    ok = ok && !(len == 3 && cp < 0x800) && !(len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) &&
         !(cp >= 0xD800 && cp <= 0xDFFF) && cp != 0xFFFE && cp != 0xFFFF;
    if (ok) {
      ref(cp);
      i += len;
    } else {
      ref(0xFFFD);
      ++i;
    }
  }
  return out;
}

int32_t omeColor(int r, int g, int b) {
  const uint32_t v = (static_cast<uint32_t>(r & 0xFF) << 24) | (static_cast<uint32_t>(g & 0xFF) << 16) |
                     (static_cast<uint32_t>(b & 0xFF) << 8) | 0xFFu;
  return static_cast<int32_t>(v);
}

bool needsBigTiff(uint64_t estimatedBytes) {
  // Deflate can grow incompressible tiles a little; the margin also covers the tables.
  const uint64_t margin = estimatedBytes / 64 + (uint64_t{16} << 20);
  return estimatedBytes > UINT32_MAX - std::min<uint64_t>(margin, UINT32_MAX);
}

FrameSelection parseFrameSelection(std::string_view text) {
  FrameSelection out;
  auto bad = [&](std::string_view part, const char* why) {
    return ExportOptionError("--frames: " + std::string(part) + ": " + why);
  };
  auto whole = [](std::string_view v) -> std::optional<uint32_t> {
    uint32_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
    return n;
  };
  if (text.empty()) throw ExportOptionError("--frames: expected DIM=N or DIM=FROM-TO, separated by commas");
  size_t start = 0;
  while (start <= text.size()) {
    const size_t comma = std::min(text.find(',', start), text.size());
    const std::string_view part = text.substr(start, comma - start);
    const size_t eq = part.find('=');
    if (eq == std::string_view::npos || eq == 0)
      throw bad(part, "expected DIM=N or DIM=FROM-TO (for example t=0-9,z=3)");
    const std::string name(part.substr(0, eq));
    if (!std::all_of(name.begin(), name.end(), [](char ch) { return ch >= 'a' && ch <= 'z'; }))
      throw bad(part, "a dimension is named by its lower-case letter (t, m, w, z, ...)");
    const std::string_view value = part.substr(eq + 1);
    const size_t dash = value.find('-');
    const auto from = whole(value.substr(0, dash));
    const auto to = dash == std::string_view::npos ? from : whole(value.substr(dash + 1));
    if (!from || !to) throw bad(part, "expected a position or a range FROM-TO of whole numbers");
    if (*to < *from) throw bad(part, "the range ends before it starts");
    if (!out.emplace(name, std::make_pair(*from, *to)).second) throw bad(part, "dimension given twice");
    start = comma + 1;
  }
  return out;
}

ExportResult exportOmeTiff(const std::string& in, const std::string& out, const ExportOptions& options) {
  std::error_code ec;
  const bool outExists = std::filesystem::exists(out, ec);
  if (outExists && !options.force) throw ExportOutputError("already exists (--force replaces it)");
  if (outExists && std::filesystem::equivalent(in, out, ec)) throw ExportOutputError("is the file being exported");
  if (outExists && std::filesystem::is_directory(out, ec)) throw ExportOutputError("is a directory");

  tqv::TqvReader r(in);
  const tqv::ImageAttributes& a = r.imageAttributes();
  (void)r.chunker().frameGeometry();  // a damaged layout stops here, before anything is written
  const PixelType type = pixelTypeOf(a.dtype());
  Plan plan = makePlan(r, options.frames);
  const std::vector<LevelSize> levels = levelSizes(a, options.level, kTile);
  const uint64_t comps = a.uiComp;

  const uint64_t planesPerSeries = uint64_t{plan.sizeT} * plan.sizeZ * comps;
  for (size_t s = 0; s < plan.series.size(); ++s) plan.series[s].firstIfd = s * planesPerSeries;
  const uint64_t planes = planesPerSeries * plan.series.size();

  const Metadata meta = metadataOf(r, in, levels[0].width, levels[0].height);
  const std::string xml = omeXml(plan, meta, a, type, levels[0].width, levels[0].height);

  uint64_t estimate = xml.size();
  for (const auto& l : levels) {
    const uint64_t tiles = ((l.width + kTile - 1) / kTile) * ((l.height + kTile - 1) / kTile);
    estimate += planes * (tiles * (uint64_t{kTile} * kTile * tqv::dtypeSize(type.dtype) + 16) + 512);
  }
  const bool big = needsBigTiff(estimate);

  TIFFSetErrorHandler(onTiffError);
  TIFFSetWarningHandler(nullptr);
  {
    std::lock_guard lock(tiffMessageLock);
    tiffMessage.clear();
  }
  TemporaryOutput tmp(out);
  {
    TiffWriter w(tmp.release(), tmp.path(), big, type);
    uint64_t written = 0;
    for (const Series& se : plan.series) {
      for (uint64_t outer = 0; outer < (plan.zOutsideT ? plan.sizeZ : plan.sizeT); ++outer)
        for (uint64_t inner = 0; inner < (plan.zOutsideT ? plan.sizeT : plan.sizeZ); ++inner) {
          const uint64_t t = plan.zOutsideT ? inner : outer, z = plan.zOutsideT ? outer : inner;
          const std::vector<tqv::FrameView> pyr = framePyramid(r, se.seq[t * plan.sizeZ + z], levels, type.dtype);
          for (uint64_t c = 0; c < comps; ++c) {
            w.page(pyr[0], c, false, static_cast<uint16_t>(pyr.size() - 1), written == 0 ? &xml : nullptr);
            for (size_t k = 1; k < pyr.size(); ++k) w.page(pyr[k], c, true, 0, nullptr);
            ++written;
            if (options.progress) options.progress(written, planes);
          }
          // A source file that changed while it was read gave bytes that are not its own.
          r.check_unchanged();
        }
    }
    w.close();
  }
  r.check_unchanged();
  std::string m;
  {
    std::lock_guard lock(tiffMessageLock);
    m.swap(tiffMessage);
  }
  if (!m.empty()) throw ExportOutputError("cannot finish the file: " + m);
  ExportResult result;
  result.series = plan.series.size();
  result.planes = planes;
  result.levels = levels.size();
  result.bigTiff = big;
  result.bytes = std::filesystem::file_size(tmp.path(), ec);
  tmp.commit(out, options.force);
  return result;
}

}  // namespace tqvexport
