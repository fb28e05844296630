// Refused requests over HTTP: every bad parameter gives its status and leaves the server
// serving; foreign Host headers are refused; the no-document state fails every query; the page
// files are served with their media types and never from outside their folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <regex>

#include "server_support.h"

namespace {

using namespace servertest;

/// 600 × 400, one 12-bit channel, two frames: power 10, tiles 0-2 × 0-1 at full resolution.
DocSpec errorDoc() {
  // The numbers in the refusal table follow from this size. Tiles are 256 pixels wide, so columns
  // start at 0, 256 and 512 and rows at 0 and 256; column 3 (768) and row 2 (512) are the first
  // ones outside. Changing width, height or frames means changing the expected messages too.
  DocSpec d;
  d.width = 600;
  d.height = 400;
  d.bits = 12;
  d.frames = 2;
  d.channels = {{"Mono", 0xFFFFFF}};
  // x + y is at most 599 + 399 = 998, so the modulo never wraps and the values fit 12 bits. The
  // frame number is not used, so both frames hold the same pixels.
  d.sample = [](uint64_t, uint64_t y, uint64_t x, uint64_t) { return double((x + y) % 4096); };
  return d;
}

// One server and one client connection go through the whole table, so damage left by a refused
// request would show in the good requests that follow it.
TEST(ServerErrors, EachRefusalHasItsStatusAndTheServerGoesOn) {
  ServedDoc served(errorDoc(), "e.tqv");
  TestServer& server = served.server();
  httplib::Client& c = served.client();
  const std::string tile = "/api/v1/image_rgb_tile?doc_id=x";
  // A complete, valid set of tile parameters. Cases that append one more parameter to it can only
  // fail because of that parameter, and the loop reuses it as the request that must still succeed.
  const std::string ok = "&seqindex=0&reqpower=10&tilex=0&tiley=0";
  auto luts = [](const std::string& jsonText) { return lutsParam(jsonText); };
  struct Case {
    const char* name;
    std::string path;
    int status;
    // May stay null only for rows whose status is not 500. The loop passes it to std::string::find
    // for a 500, where a null pointer is undefined behaviour, so a new 500 row needs a reason.
    const char* reason = nullptr;  // in the error line of a 500: the exception's type and message
  };
  // Origins in the messages are full-resolution pixels: at power 9 one tile covers 512 of them, so
  // column 2 gives 1024. Negative and huge tile numbers are reported as tile numbers instead;
  // 4611686018427387904 is 2^62, and 256 times that does not fit in 64 bits. The zero-width window
  // comes from its two ends meeting: the low end is -offset = 4095 and the high end is 4095 / gain
  // = 4095.
  const std::vector<Case> cases = {
      {"missing seqindex", tile + "&reqpower=10&tilex=0&tiley=0", 422},
      {"missing tiley", tile + "&seqindex=0&reqpower=10&tilex=0", 422},
      {"missing doc_id", "/api/v1/image_metadata", 422},
      {"missing reqpower for a volume", "/api/v1/volume_info?doc_id=x&seqindex=0", 422},
      {"seqindex=abc", tile + "&seqindex=abc&reqpower=10&tilex=0&tiley=0", 500,
       "ParamError: invalid literal for int() with base 10: 'abc'"},
      {"empty seqindex", tile + "&seqindex=&reqpower=10&tilex=0&tiley=0", 500,
       "ParamError: invalid literal for int() with base 10: ''"},
      {"seqindex with a fraction", tile + "&seqindex=1.0&reqpower=10&tilex=0&tiley=0", 500,
       "invalid literal for int() with base 10: '1.0'"},
      {"format=gif", tile + ok + "&format=gif", 500, "ValueError: Unknown format: gif"},
      {"format=svg has no encoder", tile + ok + "&format=svg", 500, "Unknown format: svg"},
      {"column outside the level", tile + "&seqindex=0&reqpower=10&tilex=3&tiley=0", 500,
       "rect origin (768, 0) lies outside the 600 x 400 image"},
      {"row outside the level", tile + "&seqindex=0&reqpower=10&tilex=0&tiley=2", 500,
       "rect origin (0, 512) lies outside the 600 x 400 image"},
      {"column outside the level below", tile + "&seqindex=0&reqpower=9&tilex=2&tiley=0", 500,
       "rect origin (1024, 0) lies outside"},
      {"negative column", tile + "&seqindex=0&reqpower=10&tilex=-1&tiley=0", 500, "tile (-1, 0) is outside the level"},
      {"huge tilex", tile + "&seqindex=0&reqpower=10&tilex=4611686018427387904&tiley=0", 500,
       "tile (4611686018427387904, 0) is outside the level"},
      {"tilex beyond 64 bits", tile + "&seqindex=0&reqpower=10&tilex=99999999999999999999999&tiley=0", 500,
       "number too large: '99999999999999999999999'"},
      {"huge negative tiley", tile + "&seqindex=0&reqpower=10&tilex=0&tiley=-9223372036854775808", 500,
       "tile (0, -9223372036854775808) is outside the level"},
      {"luts not Base64", tile + ok + "&luts=abcde", 500, "Incorrect padding"},
      {"luts not JSON", tile + ok + luts("[1.0,"), 500, "luts is not valid JSON"},
      {"empty luts", tile + ok + "&luts=", 500, "luts is not valid JSON"},
      {"LUT record without offset", tile + ok + luts(R"([{"gain": 1.0, "gamma": 1.0}])"), 500,
       "LUT record without offset"},
      {"LUT record with a text gain", tile + ok + luts(R"([{"gain": "1", "offset": 0.0, "gamma": 1.0}])"), 500,
       "LUT record without gain"},
      {"empty gains", tile + ok + luts("[]"), 500, "list index out of range"},
      {"window of width zero", tile + ok + luts(R"([{"gain": 1.0, "offset": -4095.0, "gamma": 1.0}])"), 500,
       "float division by zero"},
      {"reqpower too high", tile + "&seqindex=0&reqpower=11&tilex=0&tiley=0", 500,
       "Requested power too high (over max 10): 11"},
      {"reqpower far too high", tile + "&seqindex=0&reqpower=9223372036854775807&tilex=0&tiley=0", 500,
       "Requested power too high (over max 10): 9223372036854775807"},
      {"reqpower 1", tile + "&seqindex=0&reqpower=1&tilex=0&tiley=0", 500, "Unexpected downsize: 2"},
      {"reqpower 0", tile + "&seqindex=0&reqpower=0&tilex=0&tiley=0", 500, "Unexpected downsize: 1"},
      {"reqpower negative", tile + "&seqindex=0&reqpower=-3&tilex=0&tiley=0", 500, "Unexpected downsize: -3"},
      {"index past the frames", tile + "&seqindex=2&reqpower=10&tilex=0&tiley=0", 500,
       "index 2 is out of bounds for 2 frames"},
      {"negative index", tile + "&seqindex=-1&reqpower=10&tilex=0&tiley=0", 500,
       "index -1 is out of bounds for 2 frames"},
      {"selchannels not hexadecimal", tile + ok + "&selchannels=xyz", 500,
       "invalid literal for int() with base 16: 'xyz'"},
      {"selbinlayers not hexadecimal", tile + ok + "&selbinlayers=0x", 500,
       "invalid literal for int() with base 16: '0x'"},
      {"channelinmono not a number", tile + ok + "&channelinmono=yes", 500,
       "invalid literal for int() with base 10: 'yes'"},
      {"unknown route", "/api/v1/nothing?doc_id=x", 404},
      {"other API version", "/api/v2/image_metadata?doc_id=x", 404},
      {"root (leads to the page)", "/", 302},
      {"no page folder here", "/res/index.html", 404},
  };
  // Taking the lines also empties the log, so lines from the set-up are not counted against the
  // first case. The good requests at the end of each round must log nothing either, or the next
  // case would find too many lines.
  server.takeErrorLines();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(get(c, k.path).status, k.status) << k.path;
    // One error line per 500, naming the request and the reason; none for other refusals.
    const std::vector<std::string> lines = server.takeErrorLines();
    if (k.status == 500) {
      // An assertion and not an expectation, because lines[0] is read next; a failure here ends
      // the test and skips the remaining cases.
      ASSERT_EQ(lines.size(), 1u);
      // rfind with start position 0 can only match at the beginning, so this checks that the line
      // starts with the request, its path and query unchanged.
      EXPECT_EQ(lines[0].rfind("ERROR: 500 GET " + k.path + ": ", 0), 0u) << lines[0];
      EXPECT_NE(lines[0].find(k.reason), std::string::npos) << lines[0];
    } else {
      // The message after << is evaluated only when the expectation fails, that is when there is a
      // line, so front() is not called on an empty vector.
      EXPECT_TRUE(lines.empty()) << lines.front();
    }
    // The server keeps serving, on the same connection and on a new one.
    EXPECT_EQ(get(c, tile + ok).status, 200);
    auto fresh = server.client();
    EXPECT_EQ(get(*fresh, "/api/v1/image_metadata?doc_id=x").status, 200);
  }
  // The well-formed variants of the same parameters are accepted.
  for (const std::string& q : {ok + "&selchannels=0x0", ok + "&selchannels=FFFFFFFF", ok + "&selbinlayers=0",
                               ok + "&channelinmono=0", ok + "&format=PNG", ok + luts("[0.0]") /* hides the channel */,
                               ok + luts(R"([{"gain": 0.0, "offset": 0.0, "gamma": 1.0}])"),
                               std::string("&seqindex=%2B1&reqpower=%2010&tilex=0&tiley=1"),
                               std::string("&seqindex=0&reqpower=9&tilex=1&tiley=0")}) {
    SCOPED_TRACE(q);
    // In the last two queries %2B1 decodes to "+1" and %2010 to " 10", so a sign and a leading
    // space are accepted in numbers. At power 9 the image is 300 x 200, so column 1, starting at
    // 256, still lies inside it.
    EXPECT_EQ(get(c, tile + q).status, 200);
  }
}

TEST(ServerErrors, ForeignHostHeadersAreRefused) {
  ServedDoc served(errorDoc(), "e.tqv");
  TestServer& server = served.server();
  httplib::Client& c = served.client();
  // The accepted Host values contain the port, so the strings are built from the port this server
  // really has.
  const std::string port = std::to_string(server.port());
  const std::string meta = "/api/v1/image_metadata?doc_id=x";
  // The near misses rule out looser comparisons: "127.0.0.1.evil.example" begins with a good name,
  // "xlocalhost" ends with one, and the port with an extra 0 begins with the right port. A good
  // name without its port is refused as well.
  for (const std::string& host :
       {"evil.example:" + port, "127.0.0.1.evil.example:" + port, std::string("127.0.0.1:1"), std::string("127.0.0.1"),
        std::string("localhost"), "[::1]:" + port, "localhost:" + port + "0", "xlocalhost:" + port, std::string("")}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(get(c, meta, {{"Host", host}}).status, 403);
    // The answer is 403 for a page path too, so the Host check does not depend on the kind of
    // route asked for.
    EXPECT_EQ(get(c, "/res/index.html", {{"Host", host}}).status, 403);
  }
  // Host names are compared without regard to case, hence "LocalHost".
  for (const std::string& host : {"127.0.0.1:" + port, "localhost:" + port, "LocalHost:" + port}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(get(c, meta, {{"Host", host}}).status, 200);
  }
  EXPECT_EQ(tqvserver::hostIsOurs("localhost:80", 80), true);
  // "8080" begins with "80", so the port has to match as a whole.
  EXPECT_EQ(tqvserver::hostIsOurs("localhost:8080", 80), false);
}

// Steps through three states of the model while one server keeps running: a model without a file,
// no model after a failed open, and a real document. The order matters, since the first two give
// different reasons in the log.
TEST(ServerErrors, NoDocumentStateFailsEveryQuery) {
  tqvtest::TempDir dir;
  const std::string notTqv = dir.file("not.tqv");
  // This file exists and can be read but has the wrong content, while missing.tqv further down is
  // never created; the two opens fail for different causes and must leave the same state.
  tqvtest::writeFile(notTqv, std::string(4096, 'x'));
  TestServer server;
  const auto client = server.client();
  httplib::Client& c = *client;
  // These are well formed, so a failure can only come from the missing document. The first entry
  // is used again at the end to show that the server has recovered.
  const std::vector<std::string> queries = {"/api/v1/image_metadata?doc_id=x",
                                            "/api/v1/image_info?doc_id=x",
                                            "/api/v1/image_recorded_data?doc_id=x",
                                            "/api/v1/volume_info?doc_id=x&seqindex=0&reqpower=9",
                                            "/api/v1/image_auto_luts?doc_id=x&seqindex=0",
                                            "/api/v1/image_rgb_tile?doc_id=x&seqindex=0&reqpower=9&tilex=0&tiley=0"};

  // With nullopt a model object exists but has no file behind it, so the queries get as far as the
  // reader and fail there.
  tqvserver::set_file_model(std::nullopt, tqvserver::shellProviderSettings());
  ASSERT_NE(tqvserver::get_file_model(), nullptr);
  // The ASSERT inside returns from this lambda only, not from the test, and it requires the lambda
  // to return void.
  auto expectAllFailWith = [&](const std::string& reason) {
    for (const auto& q : queries) {
      EXPECT_EQ(get(c, q).status, 500) << q;
      const std::vector<std::string> lines = server.takeErrorLines();
      ASSERT_EQ(lines.size(), 1u) << q;
      // Compares the complete line, so anything added after the reason, such as a duration, would
      // fail here.
      EXPECT_EQ(lines[0], "ERROR: 500 GET " + q + ": " + reason);
    }
  };
  expectAllFailWith("tqv::RuntimeError: The reader has no file");

  // A failed open leaves no model at all; the queries fail the same way.
  EXPECT_ANY_THROW(tqvserver::set_file_model(notTqv, tqvserver::shellProviderSettings()));
  EXPECT_EQ(tqvserver::get_file_model(), nullptr);
  expectAllFailWith("std::runtime_error: No document is open");
  EXPECT_ANY_THROW(tqvserver::set_file_model(dir.file("missing.tqv"), tqvserver::shellProviderSettings()));
  EXPECT_EQ(tqvserver::get_file_model(), nullptr);

  // Opening a real file afterwards serves it.
  const std::string path = dir.file("e.tqv");
  writeDoc(path, errorDoc());
  // The running server picks up the new model without a restart.
  tqvserver::set_file_model(path, tqvserver::shellProviderSettings());
  EXPECT_EQ(get(c, queries[0]).status, 200);
}

// First shows that ordinary files under res are served correctly, then asks for files beside res
// in many spellings. Without the first half, a server that refused everything would pass.
TEST(ServerErrors, PageFilesStayInsideTheirFolder) {
  tqvtest::TempDir dir;
  namespace fs = std::filesystem;
  const fs::path base = dir.file("app");
  fs::create_directories(base / "res" / "sub");
  tqvtest::writeFile((base / "res" / "index.html").string(), "<html>start</html>");
  tqvtest::writeFile((base / "res" / "app.js").string(), "let a = 1;");
  tqvtest::writeFile((base / "res" / "style.css").string(), "body {}");
  tqvtest::writeFile((base / "res" / "icon.svg").string(), "<svg/>");
  tqvtest::writeFile((base / "res" / "sub" / "page.html").string(), "<html>sub</html>");
  // A marker text that can be searched for in any answer, so a leak is noticed whatever the status
  // is.
  const std::string secret = "SECRET-CONTENT-0042";
  tqvtest::writeFile((base / "secret.txt").string(), secret);
  // Its path begins with the same characters as the res folder, so a plain text prefix comparison
  // without the separator would take it for a file inside.
  tqvtest::writeFile((base / "res.txt").string(), secret);
  // The model is set through a free function and not through the server object, so this replaces
  // whatever was set before. Page files need no document.
  tqvserver::set_file_model(std::nullopt, tqvserver::shellProviderSettings());
  TestServer server((base / "res").string());
  const auto client = server.client();
  httplib::Client& c = *client;

  struct File {
    const char* path;
    const char* type;
    const char* body;
  };
  for (const File& f : {File{"/res/index.html", "text/html", "<html>start</html>"},
                        File{"/res/app.js", "application/javascript", "let a = 1;"},
                        File{"/res/style.css", "text/css", "body {}"}, File{"/res/icon.svg", "image/svg+xml", "<svg/>"},
                        File{"/res/sub/page.html", "text/html", "<html>sub</html>"}}) {
    SCOPED_TRACE(f.path);
    const Answer a = get(c, f.path);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.contentType, f.type);
    EXPECT_EQ(a.body, f.body);
    // A browser offers compression; the loopback answer is sent as it is.
    auto r = c.Get(f.path, httplib::Headers{{"Accept-Encoding", "gzip, deflate, br, zstd"}});
    // The result is empty when the request itself failed, and it is dereferenced below.
    ASSERT_TRUE(r);
    // get_header_value returns an empty string for an absent header, so this means no encoding was
    // applied.
    EXPECT_EQ(r->get_header_value("Content-Encoding"), "");
    EXPECT_EQ(r->body, f.body);
  }
  EXPECT_EQ(get(c, "/res/missing.html").status, 404);

  // Joining a std::filesystem path with an absolute one drops the left side: "/a/res" /
  // "/b/secret.txt" is "/b/secret.txt". The two requests using this value cover that case.
  const std::string abs = urlEscape((base / "secret.txt").string());
  // The spellings vary how the step upwards is written: plain, percent-encoded once or twice, with
  // backslashes, after extra slashes or dots, and next to a zero byte.
  // "/res/..%2f..%2fapp/secret.txt" climbs above app and comes back down to the real file.
  for (const std::string& p :
       {std::string("/res/../secret.txt"), std::string("/res/%2e%2e/secret.txt"),
        std::string("/res/%2E%2E%2Fsecret.txt"), std::string("/res/sub/../../secret.txt"),
        std::string("/res/sub/%2e%2e/%2e%2e/secret.txt"), std::string("/res/..%5csecret.txt"),
        std::string("/res/..\\secret.txt"), std::string("/res//../secret.txt"), std::string("/res/./../secret.txt"),
        std::string("/res..%2fsecret.txt"), std::string("/res/..%2f..%2fapp/secret.txt"),
        std::string("/res/%252e%252e/secret.txt"), std::string("/res/") + abs, std::string("/res/%2F") + abs,
        std::string("/res.txt"), std::string("/res/sub/..%2F..%2Fsecret.txt"), std::string("/res/...%2f../secret.txt"),
        std::string("/res/%00/../secret.txt"), std::string("/res/sub%00/../../secret.txt")}) {
    SCOPED_TRACE(p);
    const Answer a = get(c, p);
    // Only success is excluded, as the refusals need not share one status; the body is checked
    // separately.
    EXPECT_NE(a.status, 200);
    EXPECT_EQ(a.body.find(secret), std::string::npos);
    EXPECT_EQ(get(c, "/res/index.html").status, 200);  // still serving
  }
}

}  // namespace

namespace {

// With debug on (tqv-serve --debug), the error line ends with the request's duration.
TEST(ServerErrors, DebugErrorLinesCarryTheDuration) {
  tqvtest::TempDir dir;
  const std::string path = dir.file("e.tqv");
  servertest::writeDoc(path, errorDoc());
  tqvserver::set_file_model(path, tqvserver::shellProviderSettings());
  // The log callback runs on the server's side while requests are handled, so it locks. The test
  // reads lines without the lock, but only after the server thread has been joined.
  std::mutex m;
  std::vector<std::string> lines;
  tqvserver::ServerOptions o;
  o.resDir = "/nonexistent-res-folder";
  o.debug = true;
  o.errorLog = [&](const std::string& l) {
    std::lock_guard lock(m);
    lines.push_back(l);
  };
  tqvserver::ViewerServer server(o);
  // bind() comes before the thread and the client, because the client needs the port.
  server.bind();
  // listen() blocks until stop(), so it needs its own thread. The thread refers to the local
  // server, so stop() and then join() must run before the server goes out of scope.
  std::thread t([&] { server.listen(); });
  httplib::Client c("127.0.0.1", server.port());
  c.set_default_headers({{"X-TQV-Key", server.key()}});
  // The page's address carries the key: the log line never does.
  auto page = c.Get(("/res/index.html?key=" + server.key()).c_str());
  ASSERT_TRUE(page);
  auto r =
      c.Get("/api/v1/image_rgb_tile?doc_id=x&seqindex=0&reqpower=10&tilex=0&tiley=0&format=gif&key=" + server.key());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "Internal Server Error") << "the reason stays in the log";
  server.stop();
  t.join();
  // Two requests were made but one line is expected: the page request must add none.
  ASSERT_EQ(lines.size(), 1u);
  // The key's value must appear as three asterisks, and the line must end with a duration in
  // milliseconds with three decimals, such as (0.412 ms). regex_match needs the whole line to fit,
  // so nothing may follow it.
  const std::regex form(
      R"(ERROR: 500 GET /api/v1/image_rgb_tile\?doc_id=x&seqindex=0&reqpower=10&tilex=0&tiley=0&format=gif&key=\*\*\*: )"
      R"(tqv::ValueError: Unknown format: gif \([0-9]+\.[0-9]{3} ms\))");
  EXPECT_TRUE(std::regex_match(lines[0], form)) << lines[0];
  // Control bytes and very long texts never reach the log as they are.
  EXPECT_EQ(tqvserver::logSafe("a\nb\x01\xff"), "a\\x0ab\\x01\\xff");
  // The text is cut to 2000 bytes and a note with its full length is added: 2000 + 16 = 2016
  // characters.
  EXPECT_EQ(tqvserver::logSafe(std::string(5000, 'q')).size(), 2000u + std::string("... (5000 bytes)").size());
}

}  // namespace
