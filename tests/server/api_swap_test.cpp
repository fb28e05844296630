// The document replaced while requests run: tile and metadata requests on several threads
// against a model that is swapped between two files, the no-document state and a failed open.
// Every answer is a failure or comes whole from one of the two documents. Also the headless
// executable as a process: its first line, its answers and its stop on SIGTERM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <regex>

#include "server_support.h"

extern char** environ;

namespace {

using namespace servertest;
using json = nlohmann::ordered_json;

/// Flat documents that differ in size and grey level, so any answer names its document.
DocSpec flatDoc(uint32_t w, uint32_t h, double level) {
  DocSpec d;
  d.width = w;
  d.height = h;
  d.bits = 12;
  d.frames = 2;
  d.channels = {{"Mono", 0xFFFFFF}};
  d.sample = [level](uint64_t f, uint64_t, uint64_t, uint64_t) { return level + double(f); };
  return d;
}

TEST(ServerDocumentSwap, EveryAnswerComesFromOneDocument) {
  const DocSpec docs[2] = {flatDoc(300, 200, 1000), flatDoc(200, 300, 3000)};
  ServedDoc served(docs[0], "a.tqv");
  const std::string paths[2] = {served.path(), served.file("b.tqv")};
  writeDoc(paths[1], docs[1]);
  const std::string broken = served.file("broken.tqv");
  tqvtest::writeFile(broken, "not a file of ours");

  // What each document answers, worked out before the swapping starts.
  Rgb8 tiles[2][2];
  for (int i = 0; i < 2; ++i)
    for (int f = 0; f < 2; ++f) {
      TileAsk ask;
      ask.frame = f;
      tiles[i][f] = straightTile(docs[i], ask, 256);
    }

  constexpr int kThreads = 4, kRequests = 150;
  std::atomic<int> fromDoc[2] = {0, 0}, failed{0}, wrong{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      auto c = served.server().client();
      for (int r = 0; r < kRequests; ++r) {
        const int f = (r + t) % 2;
        std::string url =
            "/api/v1/image_rgb_tile?doc_id=x&reqpower=9&tilex=0&tiley=0&format=png&seqindex=" + std::to_string(f);
        if (r % 3 == 1) url += lutsParam("[1.0]");
        if (r % 5 == 4) {
          const Answer a = get(*c, "/api/v1/image_metadata?doc_id=x");
          if (a.status != 200) {
            (a.status == 500 ? failed : wrong)++;
            continue;
          }
          const json m = json::parse(a.body);
          const int which = m["width"] == 300 ? 0 : m["width"] == 200 ? 1 : -1;
          if (which < 0 || m["height"] != docs[which].height)
            wrong++;
          else
            fromDoc[which]++;
          continue;
        }
        const Answer a = get(*c, url);
        if (a.status != 200) {
          (a.status == 500 ? failed : wrong)++;
          if (a.status != 500) ADD_FAILURE() << "status " << a.status;
          continue;
        }
        const Rgb8 img = decodePng(a.body);
        int which = -1;
        for (int i = 0; i < 2; ++i)
          if (img.width == tiles[i][f].width && img.height == tiles[i][f].height && img.pixels == tiles[i][f].pixels)
            which = i;
        if (which < 0) {
          wrong++;
          ADD_FAILURE() << "a tile of neither document: " << img.width << " x " << img.height;
        } else {
          fromDoc[which]++;
        }
      }
    });
  // The bridge side: open one file, the other, a broken one, the no-document state, ...
  std::thread swapper([&] {
    for (int s = 0; !stop.load(); ++s) {
      switch (s % 5) {
        case 0:
        case 3:
          tqvserver::set_file_model(paths[1], tqvserver::shellProviderSettings());
          break;
        case 1:
        case 4:
          tqvserver::set_file_model(paths[0], tqvserver::shellProviderSettings());
          break;
        case 2:
          try {
            tqvserver::set_file_model(broken, tqvserver::shellProviderSettings());
          } catch (const std::exception&) {
          }
          if (s % 10 == 7) tqvserver::set_file_model(std::nullopt, tqvserver::shellProviderSettings());
          break;
      }
      std::this_thread::yield();
    }
  });
  for (auto& th : threads) th.join();
  stop = true;
  swapper.join();

  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(fromDoc[0] + fromDoc[1] + failed, kThreads * kRequests);
  // With the slot left on a document, the server answers normally.
  tqvserver::set_file_model(paths[1], tqvserver::shellProviderSettings());
  const Answer a =
      get(served.client(), "/api/v1/image_rgb_tile?doc_id=x&reqpower=9&tilex=0&tiley=0&format=png&seqindex=1");
  ASSERT_EQ(a.status, 200);
  const Rgb8 img = decodePng(a.body);
  EXPECT_EQ(img.pixels, tiles[1][1].pixels);
}

TEST(ServerDocumentSwap, ReplacedDocumentLivesWhileARequestUsesIt) {
  tqvtest::TempDir dir;
  const DocSpec d = flatDoc(300, 200, 1000);
  const std::string path = dir.file("a.tqv");
  writeDoc(path, d);
  tqvserver::set_file_model(path, tqvserver::shellProviderSettings());
  auto held = tqvserver::get_file_model();
  ASSERT_NE(held, nullptr);
  tqvserver::set_file_model(std::nullopt, tqvserver::shellProviderSettings());
  std::filesystem::remove(path);
  // The request that took the model before the swap finishes with it.
  const auto tile = held->get_image_rgb_tile("x", 1, 9, 0, 0, 0xFFFFFFFF, 0, tqvserver::Luts{}, false, "png");
  EXPECT_EQ(tile.mediaType, "image/png");
  TileAsk ask;
  ask.frame = 1;
  EXPECT_EQ(decodePng(tile.bytes).pixels, straightTile(d, ask, 256).pixels);
  EXPECT_ANY_THROW(tqvserver::get_file_model()->get_image_metadata("x"));
}

// ---- the executable ----------------------------------------------------------------------------

struct Child {
  pid_t pid = -1;
  int out = -1;
};

/// Runs tqv-serve with its standard output on a pipe and, when errPath is given, its standard
/// error into that file.
Child spawnServe(const std::vector<std::string>& args, const std::string& errPath = "") {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  if (!errPath.empty()) posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  Child c;
  const int rc = posix_spawn(&c.pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  if (rc != 0) throw std::runtime_error("posix_spawn");
  c.out = fds[0];
  return c;
}

/// The first line the child writes, waiting at most a minute (a stuck child fails the test
/// instead of hanging it).
std::string firstLine(int fd) {
  std::string line;
  char ch;
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 60000) <= 0) return line;
    if (read(fd, &ch, 1) != 1 || ch == '\n') return line;
    line += ch;
  }
}

// The first line tqv-serve prints: the page's address with the key (port, key).
std::smatch pageAddress(const std::string& line) {
  static const std::regex form(R"(http://127\.0\.0\.1:([0-9]+)/res/index\.html\?key=([0-9a-f]+))");
  std::smatch m;
  std::regex_match(line, m, form);
  return m;
}

int waitExit(pid_t pid) {
  int status = 0;
  for (int i = 0; i < 600; ++i) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    usleep(100000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

TEST(ServerProcess, PrintsItsAddressServesAndStopsOnSignals) {
  // Built before these tests (a dependency of the test target).
  const std::string bin = TQV_SERVE_PATH;
  ASSERT_TRUE(std::filesystem::exists(bin)) << bin;
  tqvtest::TempDir dir;
  const DocSpec d = flatDoc(300, 200, 1000);
  const std::string path = dir.file("a.tqv");
  writeDoc(path, d);
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    Child child = spawnServe({bin, "--port", "0", path});
    const std::string line = firstLine(child.out);
    const std::smatch m = pageAddress(line);
    ASSERT_FALSE(m.empty()) << line;
    EXPECT_EQ(firstLine(child.out), "http://127.0.0.1:" + m[1].str()) << "the base address follows";
    EXPECT_EQ(m[2].length(), 32) << "128 random bits";
    httplib::Client c("127.0.0.1", std::stoi(m[1]));
    c.set_default_headers({{"X-TQV-Key", m[2]}});
    auto r = c.Get("/api/v1/image_metadata?doc_id=x");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(json::parse(r->body)["width"], 300);
    EXPECT_EQ(json::parse(r->body)["imageTileSize"], 256);  // the shell's provider settings
    kill(child.pid, sig);
    EXPECT_EQ(waitExit(child.pid), 0);
    close(child.out);
  }
  // Without a file: the no-document state.
  Child child = spawnServe({bin});
  const std::string line = firstLine(child.out);
  const std::smatch m = pageAddress(line);
  ASSERT_FALSE(m.empty()) << line;
  httplib::Client c("127.0.0.1", std::stoi(m[1]));
  c.set_default_headers({{"X-TQV-Key", m[2]}});
  auto r = c.Get("/api/v1/image_metadata?doc_id=x");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  kill(child.pid, SIGTERM);
  EXPECT_EQ(waitExit(child.pid), 0);
  close(child.out);
  // A file that cannot be opened ends it with an error before it prints anything.
  const std::string errPath = dir.file("stderr.txt");
  Child bad = spawnServe({bin, dir.file("missing.tqv")}, errPath);
  EXPECT_EQ(firstLine(bad.out), "");
  EXPECT_EQ(waitExit(bad.pid), 1);
  close(bad.out);
  // The operating system's reason, the way a command-line tool gives it.
  EXPECT_EQ(tqvtest::readFile(errPath), "tqv-serve: " + dir.file("missing.tqv") + ": No such file or directory\n");
}

}  // namespace
