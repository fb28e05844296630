// Display settings kept per file (and per set of channel names) in the per-user settings
// folder, through the real server: round trips, absent settings, refused bodies, several
// documents, and files written only inside the folder.
#include <gtest/gtest.h>

#include <filesystem>

#include "server/models/display_settings.h"
#include "server/utils/settings_dir.h"
#include "server_support.h"

namespace {

using namespace servertest;
namespace fs = std::filesystem;

DocSpec channelsDoc(std::vector<std::pair<std::string, uint32_t>> channels) {
  DocSpec d;
  d.width = 16;
  d.height = 8;
  // The number of components must match the channel list, and it has to be taken before the next
  // line moves that list away.
  d.comps = uint32_t(channels.size());
  d.channels = std::move(channels);
  return d;
}

// As with a refused connection, a request without a response returns the Answer as constructed,
// and the caller's status check reports it.
Answer put(httplib::Client& c, const std::string& path, const std::string& body) {
  auto r = c.Put(path.c_str(), body, "application/json");
  Answer a;
  if (!r) return a;
  a.status = r->status;
  a.body = r->body;
  a.contentType = r->get_header_value("Content-Type");
  return a;
}

// Every file under root, relative to it.
std::vector<std::string> filesUnder(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), root).string());
  // Directory iteration has no defined order; sorting lets callers compare the whole list.
  std::sort(out.begin(), out.end());
  return out;
}

// Puts the settings folder under a temporary home, so the tests leave the real user's settings
// alone and can list everything that was written.
class ServerDisplaySettings : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::path(scratch_.file("home"));
    fs::create_directories(home_);
    // The path is built by the function that also serves real homes, so the folder names below the
    // home are tested along with the store.
    tqvserver::useDisplaySettingsFolder(tqvserver::userSettingsFolderFor(home_.string()) / "display");
  }
  void TearDown() override { tqvserver::useDisplaySettingsFolder(std::nullopt); }
  fs::path folder() const { return tqvserver::displaySettingsFolder(); }
  tqvtest::TempDir scratch_;
  fs::path home_;
};

// Walks through three documents to show which key each scope uses: the file's path for its own
// settings, the list of channel names for the shared default.
TEST_F(ServerDisplaySettings, RoundTripPerFileAndPerChannelNames) {
  ServedDoc served(channelsDoc({{"DAPI", 0xFF0000}, {"FITC", 0x00FF00}}), "a.tqv");
  auto& c = served.client();
  const std::string url = "/api/v1/display_settings?doc_id=any";
  EXPECT_EQ(get(c, url).status, 404) << "nothing stored yet";
  EXPECT_EQ(get(c, url + "&scope=channels").status, 404);
  const Answer none = get(c, url + "&missing=null");
  EXPECT_EQ(none.status, 200) << "asked to, none is answered as null";
  EXPECT_EQ(none.body, "null");

  // The body must come back byte for byte. Its keys are not in alphabetical order and it holds a
  // character outside ASCII, so parsing and writing it anew could change it.
  const std::string text = R"({"luts":[{"gain":1.5,"offset":-3,"gamma":0.8,"color":"#ff00ff"}],"ch":[0],"note":"µm"})";
  EXPECT_EQ(put(c, url, text).status, 200);
  Answer back = get(c, url);
  EXPECT_EQ(back.status, 200);
  EXPECT_EQ(back.contentType, "application/json");
  EXPECT_EQ(back.body, text);
  EXPECT_EQ(get(c, url + "&scope=channels").status, 404) << "the file's own settings are not the channels' default";

  // Replacing keeps one file per key; the identifier sent does not matter.
  EXPECT_EQ(put(c, "/api/v1/display_settings?doc_id=../../other&scope=file", R"({"v":2})").status, 200);
  EXPECT_EQ(get(c, url).body, R"({"v":2})");

  // A second document: its own settings, none yet; the first one's come back with it.
  const std::string first = served.path();
  served.replace(channelsDoc({{"DAPI", 0xFF0000}, {"FITC", 0x00FF00}}), "b.tqv");
  EXPECT_EQ(get(c, url).status, 404);
  EXPECT_EQ(put(c, url + "&scope=channels", R"({"default":true})").status, 200);
  EXPECT_EQ(put(c, url, R"({"b":1})").status, 200);
  // Written to the same path as the first document, so it has the same key and finds that
  // document's settings again.
  served.replace(channelsDoc({{"DAPI", 0xFF0000}, {"FITC", 0x00FF00}}), "a.tqv");
  EXPECT_EQ(get(c, url).body, R"({"v":2})");
  // Same channel names, so the same default.
  EXPECT_EQ(get(c, url + "&scope=channels").body, R"({"default":true})");
  served.replace(channelsDoc({{"DAPI", 0xFF0000}, {"TRITC", 0x00FF00}}), "c.tqv");
  EXPECT_EQ(get(c, url + "&scope=channels").status, 404) << "other channel names";

  // Named by the SHA-256 of the absolute path and of the names, one per line.
  const std::vector<std::string> want = {
      tqvserver::sha256Hex(fs::absolute(first).lexically_normal().string()) + ".json",
      tqvserver::sha256Hex(fs::absolute(served.file("b.tqv")).lexically_normal().string()) + ".json",
      tqvserver::sha256Hex("DAPI\nFITC\n") + ".json",
  };
  std::vector<std::string> sortedWant = want;
  std::sort(sortedWant.begin(), sortedWant.end());
  // Three files in all: one each for a.tqv and b.tqv and one for the channel names they share. The
  // document c.tqv was only asked about, and asking creates no file.
  EXPECT_EQ(filesUnder(folder()), sortedWant);
}

// One small value is stored first and must still be there after all the refusals.
TEST_F(ServerDisplaySettings, RefusedBodiesAndScopesChangeNothing) {
  ServedDoc served(channelsDoc({{"Mono", 0xFFFFFF}}), "a.tqv");
  auto& c = served.client();
  const std::string url = "/api/v1/display_settings?doc_id=d";
  ASSERT_EQ(put(c, url, R"({"kept":1})").status, 200);
  // The bodies with a NUL give their length explicitly, 8 and 7 bytes; without it the string would
  // end at the NUL, and the first would be just {}, which is valid. The body that is too large is
  // 262144 spaces and two brackets, two bytes over the limit.
  const struct {
    const char* what;
    std::string path, body;
    int status;
  } cases[] = {
      {"not JSON", url, "{luts: 1", 400},
      {"empty", url, "", 400},
      {"too large", url, "[" + std::string(256 * 1024, ' ') + "]", 413},
      {"larger than any request body", url, "[" + std::string(2 << 20, ' ') + "]", 413},
      {"a NUL after the value", url, std::string("{}\0{\"x\":", 8), 400},
      {"a NUL inside the value", url, std::string("[1,\0 2]", 7), 400},
      {"bytes after the value", url, "{} {}", 400},
      {"unknown scope", url + "&scope=all", "{}", 400},
      {"no document identifier", "/api/v1/display_settings", "{}", 422},
  };
  for (const auto& k : cases) {
    const Answer a = put(c, k.path, k.body);
    EXPECT_EQ(a.status, k.status) << k.what;
    // Both oversized bodies must name the same limit, even the one of 2 MiB, so the sender learns
    // the size that is accepted here.
    if (k.status == 413) {
      EXPECT_NE(a.body.find("262144 bytes"), std::string::npos) << a.body;
    }
  }
  EXPECT_EQ(get(c, url + "&scope=all").status, 400) << "an unknown scope is the request's fault";
  EXPECT_EQ(get(c, url).body, R"({"kept":1})");
  // The largest body taken is 256 KiB.
  const std::string largest = "[" + std::string(256 * 1024 - 2, ' ') + "]";
  EXPECT_EQ(put(c, url, largest).status, 200);
  EXPECT_EQ(get(c, url).body, largest);
}

TEST_F(ServerDisplaySettings, OnlyRegularFilesOfTheFolderAreRead) {
  ServedDoc served(channelsDoc({{"Mono", 0xFFFFFF}}), "a.tqv");
  auto& c = served.client();
  const std::string url = "/api/v1/display_settings?doc_id=d&missing=null";
  ASSERT_EQ(put(c, url, R"({"kept":1})").status, 200);
  const auto files = filesUnder(folder());
  // With exactly one file present, files[0] must be the one the server looks for, and its name can
  // be reused for the link and the folder below.
  ASSERT_EQ(files.size(), 1u);
  const fs::path stored = folder() / files[0];
  // The stored file replaced by a link to another file of the user's: not read as settings.
  const fs::path secret = home_ / "secret.txt";
  tqvtest::writeFile(secret.string(), "not for the page");
  fs::remove(stored);
  fs::create_symlink(secret, stored);
  // Because the query asks for null when nothing is stored, status 200 with null means the link
  // was treated as absent, not followed and not reported as an error.
  Answer a = get(c, url);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "null");
  // Nor a folder of that name.
  fs::remove(stored);
  fs::create_directory(stored);
  EXPECT_EQ(get(c, url).body, "null");
}

// Both the document identifier and the channel name try to lead out of the folder. The whole home
// is then listed, not just the settings folder, so that a file written beside it would be seen.
TEST_F(ServerDisplaySettings, WritesStayInsideTheSettingsFolder) {
  ServedDoc served(channelsDoc({{"../../x", 0xFFFFFF}}), "a.tqv");
  auto& c = served.client();
  for (const char* scope : {"file", "channels"})
    EXPECT_EQ(put(c, std::string("/api/v1/display_settings?doc_id=/etc/passwd&scope=") + scope, "{}").status, 200);
  // Everything written lies in <home>/.config/Tessivane/TQV Viewer/display, no temporary file left.
  const auto files = filesUnder(home_);
  ASSERT_EQ(files.size(), 2u);
  for (const auto& f : files) {
    // A search that may only match at position 0 tests whether the path starts with this folder.
    EXPECT_EQ(f.rfind(".config/Tessivane/TQV Viewer/display/", 0), 0u) << f;
    // A name is 64 hexadecimal digits of a SHA-256 and the five characters of ".json".
    EXPECT_EQ(fs::path(f).filename().string().size(), 64u + 5u) << f;
  }
  // Keys that are not digests never name a file.
  const tqvserver::DisplaySettingsStore store(folder());
  // The last key has the right length but capital letters, so only lowercase digests are accepted.
  for (const char* bad : {"../x", "", "0123", "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789"})
    EXPECT_THROW(store.store(bad, "{}"), tqv::ValueError) << bad;
}

// A home that is unset, empty or relative throws, since joining it would give a folder that
// depends on the working directory.
TEST(ServerSettingsFolder, IsTheShellsFolderUnderAnAbsoluteHome) {
  EXPECT_EQ(tqvserver::userSettingsFolderFor(std::string("/home/ana")),
            fs::path("/home/ana/.config/Tessivane/TQV Viewer"));
  for (const std::optional<std::string>& home :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("relative/home")})
    EXPECT_THROW(tqvserver::userSettingsFolderFor(home), tqv::RuntimeError) << home.value_or("(unset)");
}

}  // namespace
