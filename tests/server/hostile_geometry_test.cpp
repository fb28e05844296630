// Hostile frame geometries served over HTTP: files whose image attributes wrap 64-bit products,
// claim strides, heights, components or frame counts no file of their size can hold, or whose
// stored chunks cannot back what the attributes say. A viewer server with its address space
// limited to 2 GiB serves each file; every route answers within the client's timeout with its
// status, each 500 is the library's typed error naming the chunk at fault, and the server keeps
// serving afterwards.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

#include "experiment_levels.h"
#include "server_support.h"
#include "support/chunker_access.h"
#include "tqvfile/binary_layers.h"
#include "tqvfile/file_chunker.h"
#include "tqvfile/metadata/picture_metadata.h"
#include "tqvfile/writer.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define HOSTILE_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define HOSTILE_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define HOSTILE_THREAD_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define HOSTILE_THREAD_SANITIZED 1
#endif
#endif

namespace {

using namespace servertest;
using tqv::ImageAttributes;
using PT = tqv::ImageAttributesPixelType;

// A viewer server on one file in a child process of its own: its address space limited (not
// under the sanitizers, whose shadow memory alone needs terabytes of it), its error log in a
// file. Killed at the end of the scope.
class LimitedServer {
  static constexpr const char* kKey = "hostile-geometry-test-key";

 public:
  LimitedServer(const std::string& file, const std::string& log) : log_(log) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      close(fds[0]);
      const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) dup2(fd, 2);
#ifndef HOSTILE_SANITIZED
      constexpr rlim_t kAddressSpace = rlim_t{2} << 30;
      const rlimit limit{kAddressSpace, kAddressSpace};
      setrlimit(RLIMIT_AS, &limit);
#endif
      try {
        tqvserver::set_file_model(file, tqvserver::shellProviderSettings());
      } catch (const std::exception& e) {
        std::fprintf(stderr, "OPEN FAILED: %s\n", e.what());
      }
      tqvserver::ServerOptions o;
      o.resDir = "/nonexistent-res-folder";
      o.key = kKey;
      tqvserver::ViewerServer server(o);
      int port = server.bind();
      if (write(fds[1], &port, sizeof port) != sizeof port) _exit(3);
      close(fds[1]);
      server.listen();
      _exit(0);
    }
    close(fds[1]);
    if (read(fds[0], &port_, sizeof port_) != sizeof port_) port_ = -1;
    close(fds[0]);
  }
  ~LimitedServer() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  int port() const { return port_; }
  std::string key() const { return kKey; }
  bool alive() const { return waitpid(pid_, nullptr, WNOHANG) == 0; }
  std::string errorLog() const {
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  std::string log_;
  pid_t pid_ = -1;
  int port_ = -1;
};

ImageAttributes attrs(uint32_t w, uint32_t h, uint32_t comps, int32_t bits, PT type, uint32_t stride,
                      uint32_t frames = 1) {
  ImageAttributes a = ImageAttributes::create(1, 1, 1, 8, frames);
  a.uiWidth = w;
  a.uiHeight = h;
  a.uiComp = comps;
  a.uiBpcInMemory = a.uiBpcSignificant = bits;
  a.ePixelType = type;
  a.uiWidthBytes = stride;
  return a;
}

std::string time8() {
  std::string s;
  const double t = -1.0;
  s.append(reinterpret_cast<const char*>(&t), sizeof t);
  return s;
}

// A file with one picture plane, a Z loop of two planes and hand-written frame chunks under
// attributes the writer would refuse to write frames for.
void writeHostile(const std::string& path, const ImageAttributes& a,
                  const std::vector<std::pair<std::string, std::string>>& chunks) {
  tqv::TqvWriter w(path, false);
  tqv::PictureMetadata pm;
  pm.makeValid(1);
  w.setPictureMetadata(pm);
  w.setExperiment(zLevel(2, 1.0));
  w.setImageAttributes(a);
  for (const auto& [name, payload] : chunks) tqv::ChunkerTestAccess::appendChunk(w.chunker(), name, payload);
  w.finalize();
}

uint64_t chunkPosition(const std::string& path, const std::string& name) {
  auto r = tqv::OrvBinaryIOChunker::open(path, "rb");
  const auto* e = r->chunkmap().find(name);
  if (!e) throw std::runtime_error("no chunk " + name);
  return e->position;
}

void patchU64(const std::string& path, uint64_t at, uint64_t value) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(at));
  f.write(reinterpret_cast<const char*>(&value), sizeof value);
}

const char* const kFrame0 = "ImageDataSeq|0!";
const char* const kLayerTile = "CustomDataSeq|TiledRasterBinaryData_1_0_0|0!";

}  // namespace

TEST(HostileGeometry, EveryRouteAnswersAtOnceWithItsStatusAndTheServerKeepsServing) {
#ifdef HOSTILE_THREAD_SANITIZED
  GTEST_SKIP() << "forks a server process; the thread sanitizer build runs the race tests";
#endif
  tqvtest::TempDir dir;
  constexpr uint32_t kMax32 = 0xFFFFFFFFu;
  const std::string someBytes = time8() + std::string(64, '\x01');

  // What each route is expected to answer: 500 with the typed error at the chunk at fault, or 200.
  enum Route { kMetadata, kInfo, kRecorded, kVolume, kAutoLuts, kTile, kTileLayers, kPixel, kHistogram };
  const std::map<Route, std::string> urls = {
      {kMetadata, "/api/v1/image_metadata?doc_id=h"},
      {kInfo, "/api/v1/image_info?doc_id=h"},
      {kRecorded, "/api/v1/image_recorded_data?doc_id=h"},
      {kVolume, "/api/v1/volume_info?doc_id=h&seqindex=0&reqpower=9"},
      {kAutoLuts, "/api/v1/image_auto_luts?doc_id=h&seqindex=0&loperc=0.1&hiperc=0.5"},
      {kTile, "/api/v1/image_rgb_tile?doc_id=h&seqindex=0&reqpower=9&tilex=0&tiley=0&format=png"},
      {kTileLayers, "/api/v1/image_rgb_tile?doc_id=h&seqindex=0&reqpower=9&tilex=0&tiley=0&selbinlayers=1"},
      {kPixel, "/api/v1/pixel_values?doc_id=h&seqindex=0&x=0&y=0"},
      {kHistogram, "/api/v1/image_histogram?doc_id=h&seqindex=0"},
  };
  enum Fault { kAttributes, kFrameChunk, kLevelChunk, kTileChunk };
  struct Case {
    const char* name;
    std::function<void(const std::string&)> write;
    Fault fault;
    // Answered 500; every other route 200. The volume layout is sized from the checked frame
    // layout, so it fails with the frame routes whenever the attributes are at fault.
    std::set<Route> failing;
  };
  const std::set<Route> frameRoutes = {kAutoLuts, kTile, kTileLayers, kPixel, kHistogram};
  auto plus = [](std::set<Route> s, std::initializer_list<Route> more) {
    s.insert(more);
    return s;
  };
  const std::vector<Case> cases = {
      {"float64 samples, width and components 2^31: row products wrap to 0",
       [&](const std::string& p) {
         writeHostile(p, attrs(1u << 31, 1, 1u << 31, 64, PT::pxtReal, 0), {{kFrame0, someBytes}});
       },
       kAttributes, plus(frameRoutes, {kVolume})},
      {"stride and height 2^32 - 1",
       [&](const std::string& p) {
         writeHostile(p, attrs(1, kMax32, 1, 8, PT::pxtUnsigned, kMax32), {{kFrame0, someBytes}});
       },
       kAttributes, plus(frameRoutes, {kVolume})},
      {"height 2^32 - 1 under a 4-byte stride: a column of 16 GiB in a small file",
       [&](const std::string& p) {
         writeHostile(p, attrs(1, kMax32, 1, 8, PT::pxtUnsigned, 4), {{kFrame0, someBytes}});
       },
       kAttributes, plus(frameRoutes, {kVolume})},
      {"width, components and stride 2^32 - 1",
       [&](const std::string& p) {
         writeHostile(p, attrs(kMax32, 1, kMax32, 8, PT::pxtUnsigned, kMax32), {{kFrame0, someBytes}});
       },
       kAttributes, plus(frameRoutes, {kVolume})},
      {"2^32 - 1 frames in a small file",
       [&](const std::string& p) {
         writeHostile(p, attrs(64, 48, 1, 8, PT::pxtUnsigned, 64, kMax32),
                      {{kFrame0, time8() + std::string(64 * 48, '\x02')}});
       },
       kAttributes, plus(frameRoutes, {kRecorded, kVolume})},
      {"64 MiB frames claimed by a small file, frames missing",
       [&](const std::string& p) { writeHostile(p, attrs(1 << 14, 1 << 10, 1, 32, PT::pxtReal, 1 << 16), {}); },
       kAttributes, plus(frameRoutes, {kVolume})},
      {"64 MiB lossless frame from a 30-byte stream",
       [&](const std::string& p) {
         ImageAttributes a = attrs(1 << 14, 1 << 10, 1, 32, PT::pxtReal, 1 << 16);
         a.eCompression = tqv::ImageAttributesCompression::ictLossLess;
         writeHostile(p, a,
                      {{"Padding!", std::string(uint64_t{1} << 17, 'p')},
                       {kFrame0, time8() + zlibCompress(std::string(4096, '\0'))}});
       },
       kFrameChunk, frameRoutes},
      {"level chunk claiming 2^63 bytes",
       [&](const std::string& p) {
         {
           tqv::TqvWriter w(p, false);
           const ImageAttributes a = ImageAttributes::create(1024, 1024, 1, 16, 1);
           w.setImageAttributes(a);
           tqv::PictureMetadata pm;
           pm.makeValid(1);
           w.setPictureMetadata(pm);
           w.setExperiment(zLevel(1, 1.0));
           FrameView frame = FrameView::zeros(DType::u16, 1024, 1024, 1);
           for (uint64_t y = 0; y < 1024; ++y)
             for (uint64_t x = 0; x < 1024; ++x) {
               const auto v = static_cast<uint16_t>((x + y) % 4096);
               std::memcpy(frame.mutablePtr(y, x, 0), &v, sizeof v);
             }
           w.setImage(0, frame);
           w.chunker().generateAndSetDownsampledImages(0, frame);
           w.finalize();
         }
         patchU64(p, chunkPosition(p, "CustomDataSeq|DownsampledColorData_512|0!") + 8, uint64_t{1} << 63);
       },
       kLevelChunk,
       {kTile, kTileLayers}},
      {"binary layer of 2^16 x 2^16 tiles from a 30-byte stream",
       [&](const std::string& p) {
         tqv::BinaryRasterMetadataItem item;
         item.binWidth = 1024;
         item.binHeight = 512;
         item.binTileWidth = item.binTileHeight = 65536;
         item.binLayerId = 1;
         item.binName = "cells";
         item.binUuid = "{layer-1}";
         item.binComp = "Segmentation";
         tqv::BinaryRasterMetadata meta;
         meta.append(item);
         writeHostile(p, attrs(1024, 512, 1, 8, PT::pxtUnsigned, 1024),
                      {{kFrame0, time8() + std::string(1024 * 512, '\x03')},
                       {std::string(tqv::TQV_CHUNK_NAME_BinaryMetadata_v2), meta.to_json()},
                       {kLayerTile, zlibCompress(std::string(4096, '\0'))}});
       },
       // The pixel values name the objects of the layers under the pixel too.
       kTileChunk,
       {kTileLayers, kPixel}},
  };

  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string path = dir.file("hostile.tqv");
    std::filesystem::remove(path);
    k.write(path);
    const std::string faultChunk = k.fault == kAttributes   ? "ImageAttributesLV!"
                                   : k.fault == kFrameChunk ? kFrame0
                                   : k.fault == kTileChunk  ? kLayerTile
                                                            : "CustomDataSeq|DownsampledColorData_512|0!";
    const uint64_t faultAt = chunkPosition(path, faultChunk);
    LimitedServer server(path, dir.file("errors.log"));
    ASSERT_GT(server.port(), 0);
    httplib::Client c("127.0.0.1", server.port());
    c.set_default_headers({{"X-TQV-Key", server.key()}});
    c.set_url_encode(false);
    c.set_read_timeout(10, 0);  // an answer that takes longer counts as none
    std::set<Route> answered;
    for (const auto& [route, url] : urls) {
      SCOPED_TRACE(url);
      const auto start = std::chrono::steady_clock::now();
      const Answer a = get(c, url);
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      std::printf("%-70.70s %-45.45s %d %.1f ms\n", k.name, url.c_str(), a.status, ms);
      ASSERT_NE(a.status, -1) << "no answer";
      if (a.status == 404 && (route == kPixel || route == kHistogram)) continue;  // route not offered
      answered.insert(route);
      EXPECT_EQ(a.status, k.failing.count(route) ? 500 : 200) << a.body.substr(0, 200);
    }
    // Each failing route says why: the library's typed error at the real position of the chunk.
    std::istringstream log(server.errorLog());
    std::map<std::string, std::string> reasons;
    for (std::string line; std::getline(log, line);)
      for (const auto& [route, url] : urls)
        if (line.find(" " + url + ":") != std::string::npos) {
          reasons[url] = line;
          std::printf("  %.240s\n", line.c_str());
        }
    for (Route route : {kVolume, kAutoLuts, kTile, kTileLayers, kPixel, kHistogram, kRecorded}) {
      if (!k.failing.count(route) || !answered.count(route)) continue;
      const std::string& line = reasons[urls.at(route)];
      EXPECT_NE(line.find("CorruptFileError"), std::string::npos) << urls.at(route) << ": " << line;
      EXPECT_NE(line.find("at pos " + std::to_string(faultAt)), std::string::npos) << urls.at(route) << ": " << line;
    }
    // Still serving: a request that is answered from the metadata alone, and the process alive.
    EXPECT_EQ(get(c, urls.at(kInfo)).status, 200);
    EXPECT_TRUE(server.alive());
  }
}
