// Shared pieces of the HTTP API tests: a viewer server on a free loopback port inside the test
// process, files written with the library's writer from sample functions the tests also use for
// their own straightforward renderings, and small codecs (PNG decoding, Base64, URL escaping).
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <spng.h>
#include <zlib.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "server/models/document.h"
#include "server/viewer_server.h"
#include "support/temp_dir.h"
#include "tqvfile/attributes.h"
#include "tqvfile/errors.h"
#include "tqvfile/frame_view.h"
#include "tqvfile/reader.h"

namespace servertest {

using tqv::DType;
using tqv::FrameView;

// ---- the server ---------------------------------------------------------------------------

/// A ViewerServer on 127.0.0.1 and a free port, serving on a thread of its own until the end of
/// the scope.
class TestServer {
 public:
  explicit TestServer(std::string resDir = "") {
    tqvserver::ServerOptions o;
    o.resDir = resDir.empty() ? "/nonexistent-res-folder" : std::move(resDir);
    o.errorLog = [this](const std::string& line) {
      std::lock_guard lock(errorsMutex_);
      errors_.push_back(line);
    };
    server_ = std::make_unique<tqvserver::ViewerServer>(o);
    port_ = server_->bind();
    thread_ = std::thread([this] { server_->listen(); });
  }
  ~TestServer() {
    server_->stop();
    thread_.join();
  }
  int port() const { return port_; }
  const std::string& key() const { return server_->key(); }
  /// The error lines written so far (one per request answered with status 500), and forgets them.
  std::vector<std::string> takeErrorLines() {
    std::lock_guard lock(errorsMutex_);
    return std::exchange(errors_, {});
  }
  /// A keep-alive client addressing the server as the page does, with the access key.
  std::unique_ptr<httplib::Client> client() const {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", port_);
    c->set_default_headers({{"X-TQV-Key", server_->key()}});
    c->set_keep_alive(true);
    c->set_url_encode(false);
    c->set_read_timeout(60, 0);
    return c;
  }

 private:
  std::mutex errorsMutex_;
  std::vector<std::string> errors_;
  std::unique_ptr<tqvserver::ViewerServer> server_;
  int port_ = -1;
  std::thread thread_;
};

struct Answer {
  int status = -1;  // -1: no answer at all (connection failed)
  std::string body, contentType;
  bool chunked = false;
  httplib::Headers headers;
};

inline Answer get(httplib::Client& c, const std::string& path, const httplib::Headers& headers = {}) {
  auto r = c.Get(path.c_str(), headers);
  Answer a;
  if (!r) return a;
  a.status = r->status;
  a.body = r->body;
  a.contentType = r->get_header_value("Content-Type");
  a.chunked = r->get_header_value("Transfer-Encoding") == "chunked";
  a.headers = r->headers;
  return a;
}

// ---- codecs -------------------------------------------------------------------------------

inline std::string base64Encode(const std::string& in) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += abc[(v >> s) & 63];
  }
  if (i + 1 == in.size()) {
    const uint32_t v = uint8_t(in[i]) << 16;
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    const uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += abc[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

/// Strict decoding: nothing outside the alphabet, padding only at the end.
inline std::optional<std::string> base64Decode(const std::string& in) {
  if (in.size() % 4 != 0) return std::nullopt;
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pads = 0;
    for (int k = 0; k < 4; ++k) {
      if (in[i + k] == '=' && i + 4 == in.size() && k >= 2) {
        v[k] = 0;
        ++pads;
        continue;
      }
      if (pads) return std::nullopt;
      v[k] = val(in[i + k]);
      if (v[k] < 0) return std::nullopt;
    }
    const uint32_t w = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += char(w >> 16);
    if (pads < 2) out += char((w >> 8) & 0xFF);
    if (pads < 1) out += char(w & 0xFF);
  }
  return out;
}

/// Percent-encodes everything but unreserved characters (what a page's encodeURIComponent does).
inline std::string urlEscape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

/// The luts parameter of a JSON text, as the page sends it.
inline std::string lutsParam(const std::string& jsonText) { return "&luts=" + urlEscape(base64Encode(jsonText)); }

struct Rgb8 {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> pixels;  // R, G, B per pixel, rows packed
};

inline Rgb8 decodePng(const std::string& png) {
  Rgb8 out;
  spng_ctx* ctx = spng_ctx_new(0);
  if (!ctx) throw std::runtime_error("spng_ctx_new");
  struct Free {
    spng_ctx* c;
    ~Free() { spng_ctx_free(c); }
  } guard{ctx};
  if (spng_set_png_buffer(ctx, png.data(), png.size())) throw std::runtime_error("not a PNG buffer");
  spng_ihdr ihdr{};
  if (spng_get_ihdr(ctx, &ihdr)) throw std::runtime_error("no PNG header");
  size_t size = 0;
  if (spng_decoded_image_size(ctx, SPNG_FMT_RGB8, &size)) throw std::runtime_error("PNG size");
  out.width = ihdr.width;
  out.height = ihdr.height;
  out.pixels.resize(size);
  if (spng_decode_image(ctx, out.pixels.data(), size, SPNG_FMT_RGB8, 0)) throw std::runtime_error("PNG decode");
  return out;
}

// ---- files --------------------------------------------------------------------------------

/// A binary layer: id, packed colour (red in the lowest byte) and its label at each pixel.
struct LayerSpec {
  int64_t id;
  uint32_t color;
  std::string name;
  std::function<uint32_t(uint64_t frame, uint64_t y, uint64_t x)> label;
  bool rle = false;  // stored run-length coded (every layer of a file alike), else as 256-pixel tiles
};

/// Everything a test file holds; the sample function is the truth both the file and the
/// tests' own renderings are made from.
struct DocSpec {
  uint32_t width = 64, height = 48, comps = 1;
  int bits = 16;  // significant bits; 8, 16, 12 ... (memory size follows)
  uint32_t frames = 1;
  bool rgbPlane = false;                                   // one picture plane of three components (an RGB camera)
  std::vector<std::pair<std::string, uint32_t>> channels;  // name, packed colour; one per component
  double calibration = -1;                                 // µm per pixel; negative: uncalibrated
  std::shared_ptr<const tqv::ExperimentLevel> experiment;  // tests/server/experiment_levels.h
  std::shared_ptr<const tqv::ImageTextInfo> textInfo;
  std::vector<LayerSpec> layers;
  bool writeFrames = true;
  std::function<bool(uint64_t frame)> frameMissing;  // frames left out of the file (read as zeros)
  std::function<double(uint64_t frame, uint64_t y, uint64_t x, uint64_t c)> sample = [](uint64_t, uint64_t, uint64_t,
                                                                                        uint64_t) { return 0.0; };
  /// Extra chunks written as they are (plate descriptions, ...).
  std::vector<std::pair<std::string, std::string>> chunks;
};

inline tqv::ImageAttributes attributesOf(const DocSpec& d) {
  return tqv::ImageAttributes::create(d.width, d.height, d.comps, d.bits, d.frames);
}

/// Writes d with the library's writer: attributes, picture metadata (one plane per channel, or
/// one RGB plane), the experiment and text records, extra chunks, frames and binary layers.
void writeDoc(const std::string& path, const DocSpec& d);

inline std::string zlibCompress(const std::string& text) {
  uLongf n = compressBound(text.size());
  std::string out(n, '\0');
  if (compress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(text.data()), text.size()) !=
      Z_OK)
    throw std::runtime_error("compress");
  out.resize(n);
  return out;
}

/// The payload of a run-length coded layer's frame (version 3), objects in the order of their
/// first pixel.
std::string rlePayload(uint32_t width, uint32_t height, const std::function<uint32_t(uint64_t y, uint64_t x)>& label);

// ---- one served document ---------------------------------------------------------------------

/// A server test's set-up: `doc` written with the library's writer into a scratch folder,
/// installed as the current model with the shell's settings, a server on a free loopback port
/// and a keep-alive client, all released at the end of the scope (the server first).
class ServedDoc {
 public:
  explicit ServedDoc(const DocSpec& doc, const std::string& name = "doc.tqv", std::string resDir = "")
      : path_(install(dir_.file(name), doc)), server_(std::move(resDir)), client_(server_.client()) {}
  /// The served file.
  const std::string& path() const { return path_; }
  /// Another path in the scratch folder.
  std::string file(const std::string& name) const { return dir_.file(name); }
  /// Writes another document into the scratch folder and serves it in place of the current one.
  const std::string& replace(const DocSpec& doc, const std::string& name) {
    path_ = install(dir_.file(name), doc);
    return path_;
  }
  TestServer& server() { return server_; }
  httplib::Client& client() { return *client_; }

 private:
  static std::string install(std::string path, const DocSpec& doc) {
    writeDoc(path, doc);
    tqvserver::set_file_model(path, tqvserver::shellProviderSettings());
    return path;
  }
  tqvtest::TempDir dir_;
  std::string path_;
  TestServer server_;
  std::unique_ptr<httplib::Client> client_;
};

// ---- the straightforward rendering ------------------------------------------------------------

/// What a tile request asks for, in the tests' own terms.
struct TileAsk {
  uint64_t frame = 0;
  int reqpower = -1;  // -1: full resolution
  int64_t tilex = 0, tiley = 0;
  int64_t selchannels = 0xFFFFFFFF;
  uint64_t selbins = 0;
  bool mono = false;
  enum class Luts { None, Gains, Records } luts = Luts::None;
  std::vector<double> gains;
  std::vector<std::array<double, 3>> records;  // gain, offset, gamma
};

inline int powSizeBaseOf(const DocSpec& d) {
  int p = 0;
  while ((uint64_t{1} << p) < std::max(d.width, d.height)) ++p;
  return p;
}

inline std::array<double, 3> fractions(uint32_t packed) {
  return {(packed & 0xFF) / 255.0, ((packed >> 8) & 0xFF) / 255.0, ((packed >> 16) & 0xFF) / 255.0};
}

/// The image a tile of `ask` shows, computed pixel by pixel from the sample functions: the
/// level (2 × 2 floor averages per halving, top-left labels for layers), the windows, the
/// mixing, the layers and the 8-bit conversion; width and height of the clipped tile.
inline Rgb8 straightTile(const DocSpec& d, const TileAsk& ask, int64_t T) {
  const int P = powSizeBaseOf(d);
  const int k = ask.reqpower < 0 ? 0 : P - ask.reqpower;
  uint64_t lw = d.width, lh = d.height;
  for (int i = 0; i < k; ++i) lw /= 2, lh /= 2;
  auto levelSample = [&](uint64_t y, uint64_t x, uint64_t c) {
    std::function<double(int, uint64_t, uint64_t)> at = [&](int level, uint64_t yy, uint64_t xx) -> double {
      if (level == 0) return d.sample(ask.frame, yy, xx, c);
      const double s = at(level - 1, 2 * yy, 2 * xx) + at(level - 1, 2 * yy, 2 * xx + 1) +
                       at(level - 1, 2 * yy + 1, 2 * xx) + at(level - 1, 2 * yy + 1, 2 * xx + 1);
      return std::floor(s / 4);
    };
    return at(k, y, x);
  };
  auto levelLabel = [&](const LayerSpec& l, uint64_t y, uint64_t x) { return l.label(ask.frame, y << k, x << k); };

  const uint64_t x0 = ask.tilex * T, y0 = ask.tiley * T;
  Rgb8 out;
  out.width = static_cast<uint32_t>(std::min<uint64_t>(x0 + T, lw) - x0);
  out.height = static_cast<uint32_t>(std::min<uint64_t>(y0 + T, lh) - y0);
  out.pixels.assign(size_t{out.width} * out.height * 3, 0);

  const double low = 0.0, high = std::ldexp(1.0, d.bits) - 1.0;
  const int64_t n = d.comps;
  const bool rgbFile = d.rgbPlane;
  std::vector<std::array<double, 3>> colors;
  if (rgbFile)
    colors = {{0, 0, 1}, {0, 1, 0}, {1, 0, 0}};
  else
    for (const auto& ch : d.channels) colors.push_back(fractions(ch.second));
  const bool all = ask.selchannels >= n || ask.selchannels < 0;
  std::vector<int64_t> shown;
  if (all)
    for (int64_t c = 0; c < n; ++c) shown.push_back(c);
  else
    shown.push_back(rgbFile ? 2 - ask.selchannels : ask.selchannels);
  const bool mono = ask.mono && !(all && colors.size() > 1);

  std::vector<double> lo(n), hi(n), shift(n), gamma(n);
  const bool gammas = ask.luts == TileAsk::Luts::Records;
  for (int64_t c = 0; c < n; ++c) {
    if (ask.luts == TileAsk::Luts::Gains) {
      hi[c] = high / ask.gains[c];
      lo[c] = 0;
      shift[c] = 0;
    } else if (ask.luts == TileAsk::Luts::Records) {
      hi[c] = high / ask.records[c][0];
      lo[c] = -ask.records[c][1];
      shift[c] = ask.records[c][1];
      gamma[c] = ask.records[c][2];
    } else {
      lo[c] = low;
      hi[c] = high;
      shift[c] = -low;
    }
  }
  bool untouched = true;
  for (int64_t c = 0; c < n; ++c) untouched = untouched && hi[c] == high && lo[c] == low;

  std::vector<std::array<double, 3>> shownColors;
  for (int64_t c : shown) shownColors.push_back(mono ? std::array<double, 3>{1, 1, 1} : colors[c]);
  double sums[3] = {0, 0, 0};
  for (const auto& col : shownColors)
    for (int p = 0; p < 3; ++p) sums[p] += col[p];
  const bool orthogonal = sums[0] <= 1.0 && sums[1] <= 1.0 && sums[2] <= 1.0;

  std::vector<const LayerSpec*> layers;
  for (size_t i = 0; i < d.layers.size(); ++i)
    if (ask.selbins & (uint64_t{1} << i)) layers.push_back(&d.layers[i]);

  auto byte = [](double v) -> uint8_t {
    double y = v * 255.0;
    if (!(y > 0.0)) return 0;
    if (y > 255.0) y = 255.0;
    return static_cast<uint8_t>(y);
  };
  for (uint32_t ty = 0; ty < out.height; ++ty)
    for (uint32_t tx = 0; tx < out.width; ++tx) {
      const uint64_t y = y0 + ty, x = x0 + tx;
      uint8_t* px = &out.pixels[(size_t{ty} * out.width + tx) * 3];
      if (ask.selbins == 0 && d.bits == 8 && rgbFile && untouched && all) {
        for (int p = 0; p < 3; ++p) px[p] = static_cast<uint8_t>(levelSample(y, x, 2 - p));
        continue;
      }
      double plane[3] = {0, 0, 0};
      for (size_t j = 0; j < shown.size(); ++j) {
        const int64_t c = shown[j];
        const double s = 1.0 / (hi[c] - lo[c]);
        const double sample = levelSample(y, x, c);
        for (int p = 0; p < 3; ++p) {
          double v = (sample + shift[c]) * (shownColors[j][p] * s);
          if (gammas) v = std::pow(v > 0 ? v : 0.0, gamma[c]);
          plane[p] = j == 0 ? v : orthogonal ? plane[p] + v : plane[p] + v - plane[p] * v;
        }
      }
      if (ask.selbins != 0) {
        double layer[3] = {0, 0, 0};
        for (const LayerSpec* l : layers) {
          const auto col = fractions(l->color);
          if (levelLabel(*l, y, x) > 0)
            for (int p = 0; p < 3; ++p) layer[p] += col[p];
        }
        const double mask = layer[0] + layer[1] + layer[2] > 0 ? 0.5 : 0.0;
        for (int p = 0; p < 3; ++p) plane[p] = plane[p] * (1 - mask) + layer[p] * mask;
      }
      for (int p = 0; p < 3; ++p) px[p] = byte(plane[p]);
    }
  return out;
}

/// The query of a tile request for `ask` (format PNG unless given).
inline std::string tileUrl(const TileAsk& ask, int reqpower, const std::string& format = "png") {
  std::string u = "/api/v1/image_rgb_tile?doc_id=anything&seqindex=" + std::to_string(ask.frame) +
                  "&reqpower=" + std::to_string(reqpower) + "&tilex=" + std::to_string(ask.tilex) +
                  "&tiley=" + std::to_string(ask.tiley);
  if (ask.selchannels != 0xFFFFFFFF) {
    char hex[32];
    std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(ask.selchannels));
    u += std::string("&selchannels=") + hex;
  }
  if (ask.selbins) {
    char hex[32];
    std::snprintf(hex, sizeof hex, "%llX", static_cast<unsigned long long>(ask.selbins));
    u += std::string("&selbinlayers=") + hex;
  }
  if (ask.mono) u += "&channelinmono=1";
  if (ask.luts == TileAsk::Luts::Gains) {
    std::string j = "[";
    for (size_t i = 0; i < ask.gains.size(); ++i) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%s%.17g", i ? ", " : "", ask.gains[i]);
      j += buf;
      if (std::floor(ask.gains[i]) == ask.gains[i]) j += ".0";  // a gain is written with a fraction
    }
    u += lutsParam(j + "]");
  } else if (ask.luts == TileAsk::Luts::Records) {
    nlohmann::json j = nlohmann::json::array();
    for (const auto& r : ask.records) j.push_back({{"gain", r[0]}, {"offset", r[1]}, {"gamma", r[2]}});
    u += lutsParam(j.dump());
  }
  if (!format.empty()) u += "&format=" + format;
  return u;
}

/// Reports the first differing pixel rather than thousands of lines.
inline void expectSameImage(const Rgb8& got, const Rgb8& want) {
  ASSERT_EQ(got.width, want.width);
  ASSERT_EQ(got.height, want.height);
  for (size_t i = 0; i < got.pixels.size(); ++i)
    if (got.pixels[i] != want.pixels[i]) {
      ADD_FAILURE() << "first difference at row " << i / 3 / want.width << " column " << i / 3 % want.width << " plane "
                    << i % 3 << ": " << int(got.pixels[i]) << " instead of " << int(want.pixels[i]);
      return;
    }
}

/// A well-mixed 32-bit value of four coordinates (frame, row, column, component): sample values
/// that look like noise but are the same on every run.
inline uint32_t mix(uint64_t a, uint64_t b, uint64_t c, uint64_t d) {
  uint64_t h = (a + 1) * 0x9E3779B97F4A7C15ull ^ (b + 3) * 0xC2B2AE3D27D4EB4Full ^ (c + 5) * 0x165667B19E3779F9ull ^
               (d + 7) * 0x27D4EB2F165667C5ull;
  h ^= h >> 31;
  h *= 0xBF58476D1CE4E5B9ull;
  return static_cast<uint32_t>(h >> 29);
}

}  // namespace servertest
