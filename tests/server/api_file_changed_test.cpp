// The served file shrinking or being rewritten in place under the server: reads beyond its new
// end never end the process (they would raise SIGBUS on the mapping), the requests that read the
// changed file answer 500 "the file ... changed while open", and the document is opened again
// from what the file now holds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "server_support.h"

namespace {

using namespace servertest;
using json = nlohmann::json;

DocSpec bigDoc(uint32_t width, uint32_t frames, double base) {
  DocSpec d;
  d.width = width;
  d.height = 512;
  d.frames = frames;
  d.sample = [base](uint64_t f, uint64_t y, uint64_t x, uint64_t) { return base + double((f * 7 + y + x) % 900); };
  return d;
}

// Replaces the file's bytes in place (the same inode), as `cp other.tqv open.tqv` does.
void rewriteInPlace(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    ASSERT_GT(n, 0);
    done += size_t(n);
  }
  ::close(fd);
}

std::string tile(uint64_t frame) {
  return "/api/v1/image_rgb_tile?doc_id=x&seqindex=" + std::to_string(frame) + "&reqpower=9&tilex=0&tiley=0&format=png";
}

TEST(ServerFileChanged, ShrunkThenRewrittenFileAnswers500ThenTheNewFile) {
  ServedDoc served(bigDoc(512, 8, 0), "open.tqv");
  auto& c = served.client();
  const std::string path = served.path();
  const std::string other = served.file("other.tqv");
  writeDoc(other, bigDoc(256, 3, 100));
  const std::string otherBytes = tqvtest::readFile(other);
  ASSERT_EQ(get(c, tile(7)).status, 200);

  // Cut the file in half: the last frames' bytes are gone under the mapping.
  ASSERT_EQ(::truncate(path.c_str(), std::filesystem::file_size(path) / 2), 0);
  // The change is seen before a read, or by the read itself: never a crash, never a 200 of zeros.
  for (uint64_t f : {7u, 6u, 0u}) {
    const Answer a = get(c, tile(f));
    EXPECT_EQ(a.status, 500) << f;
  }
  // A file that is no TQV file any more stays refused, with the reader's reason.
  EXPECT_EQ(get(c, "/api/v1/image_metadata?doc_id=x").status, 500);

  // Now the file holds another image, written in place: it is served from here on.
  rewriteInPlace(path, otherBytes);
  const Answer meta = get(c, "/api/v1/image_metadata?doc_id=x");
  ASSERT_EQ(meta.status, 200) << meta.body;
  EXPECT_EQ(json::parse(meta.body)["width"], 256);
  EXPECT_EQ(get(c, tile(2)).status, 200);
  const auto lines = served.server().takeErrorLines();
  EXPECT_FALSE(lines.empty());
}

TEST(ServerFileChanged, RequestsRunningWhileTheFileShrinksAndIsRewrittenNeverCrash) {
  ServedDoc served(bigDoc(512, 8, 0), "open.tqv");
  const std::string path = served.path();
  const std::string original = tqvtest::readFile(path);
  std::atomic<bool> stop{false};
  std::atomic<int> ok{0}, failed{0}, other{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&, t] {
      auto c = served.server().client();
      for (uint64_t i = 0; !stop; ++i) {
        const int s = get(*c, tile((i + t) % 8)).status;
        (s == 200 ? ok : s == 500 ? failed : other) += 1;
      }
    });
  }
  for (int round = 0; round < 6; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    ASSERT_EQ(::truncate(path.c_str(), original.size() / (2 + round % 3)), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    rewriteInPlace(path, original);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  stop = true;
  for (auto& t : clients) t.join();
  EXPECT_EQ(other.load(), 0) << "every answer is 200 or 500";
  EXPECT_GT(ok.load(), 0);
  // Whole again: served as before, with its own pixels.
  auto& c = served.client();
  const Answer a = get(c, tile(7));
  ASSERT_EQ(a.status, 200);
  const Rgb8 png = decodePng(a.body);
  EXPECT_EQ(png.width, 256u);
  EXPECT_NE(std::count(png.pixels.begin(), png.pixels.end(), 0), std::ptrdiff_t(png.pixels.size())) << "not zeros";
}

}  // namespace
