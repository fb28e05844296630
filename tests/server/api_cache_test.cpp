// Caching headers over HTTP: tiles carry an entity tag of the document's identity and the query
// and may be kept privately; a request naming that tag gets 304 without rendering; a rewritten
// or replaced file changes the tag. JSON answers are not kept; the page's files are revalidated.
#include <gtest/gtest.h>

#include <filesystem>

#include "server/routes/image.h"
#include "server_support.h"

namespace {

using namespace servertest;

std::string header(const Answer& a, const char* name) {
  auto it = a.headers.find(name);
  return it == a.headers.end() ? std::string() : it->second;
}

DocSpec smallDoc(double base) {
  DocSpec d;
  d.width = 300;
  d.height = 200;
  d.comps = 2;
  d.bits = 12;
  d.channels = {{"A", 0x0000FF}, {"B", 0x00FF00}};
  d.sample = [base](uint64_t, uint64_t y, uint64_t x, uint64_t c) {
    return std::fmod(base + double(x * 13 + y * 7 + c * 900), 4096.0);
  };
  return d;
}

const std::string kTile = "/api/v1/image_rgb_tile?doc_id=d&seqindex=0&reqpower=9&tilex=0&tiley=0&format=png";

TEST(ServerCache, TilesCarryATagAndMatchingRequestsGet304) {
  ServedDoc served(smallDoc(0), "c.tqv");
  httplib::Client& c = served.client();

  const Answer first = get(c, kTile);
  ASSERT_EQ(first.status, 200);
  const std::string etag = header(first, "ETag");
  ASSERT_GE(etag.size(), 3u);
  EXPECT_EQ(etag.front(), '"');
  EXPECT_EQ(etag.back(), '"');
  EXPECT_EQ(header(first, "Cache-Control"), "private, max-age=3600");
  EXPECT_EQ(get(c, kTile).body, first.body);
  EXPECT_EQ(header(get(c, kTile), "ETag"), etag) << "the same query of the same file has the same tag";

  struct Case {
    const char* name;
    std::string ifNoneMatch;
    int status;
  };
  for (const Case& k :
       {Case{"the tag", etag, 304}, Case{"weak form", "W/" + etag, 304}, Case{"in a list", "\"0000\", " + etag, 304},
        Case{"any", "*", 304}, Case{"another tag", "\"0123456789abcdef\"", 200},
        Case{"unquoted", etag.substr(1, etag.size() - 2), 200}}) {
    SCOPED_TRACE(k.name);
    const Answer a = get(c, kTile, {{"If-None-Match", k.ifNoneMatch}});
    EXPECT_EQ(a.status, k.status);
    EXPECT_EQ(header(a, "ETag"), etag);
    EXPECT_EQ(header(a, "Cache-Control"), "private, max-age=3600");
    if (k.status == 304)
      EXPECT_TRUE(a.body.empty());
    else
      EXPECT_EQ(a.body, first.body);
  }

  // Every part of the query counts: other tiles, other LUTs, other formats have other tags.
  for (const std::string& other :
       {std::string("/api/v1/image_rgb_tile?doc_id=d&seqindex=0&reqpower=9&tilex=1&tiley=0&format=png"),
        kTile + lutsParam("[2.0, 1.0]"), kTile + "&selchannels=1",
        std::string("/api/v1/image_rgb_tile?doc_id=e&seqindex=0&reqpower=9&tilex=0&tiley=0&format=png")}) {
    SCOPED_TRACE(other);
    const Answer a = get(c, other, {{"If-None-Match", etag}});
    EXPECT_EQ(a.status, 200);
    EXPECT_NE(header(a, "ETag"), etag);
    EXPECT_FALSE(header(a, "ETag").empty());
  }

  // 304 comes before rendering: a query whose rendering fails (no gif encoder) is answered 304
  // when it names its own tag, and 500 without.
  const std::string gif = "/api/v1/image_rgb_tile?doc_id=d&seqindex=0&reqpower=9&tilex=0&tiley=0&format=gif";
  const auto identity = tqvserver::get_file_model()->provider()->document_identity();
  ASSERT_TRUE(identity);
  const std::string gifTag =
      tqvserver::tileEtag(*identity, "doc_id=d&seqindex=0&reqpower=9&tilex=0&tiley=0&format=gif");
  EXPECT_EQ(get(c, gif, {{"If-None-Match", gifTag}}).status, 304);
  const Answer failed = get(c, gif);
  EXPECT_EQ(failed.status, 500);
  EXPECT_TRUE(header(failed, "ETag").empty());
  EXPECT_EQ(header(failed, "Cache-Control"), "no-store");

  // Parameters are still checked first.
  EXPECT_EQ(get(c, "/api/v1/image_rgb_tile?doc_id=d&seqindex=0&reqpower=9&tilex=0", {{"If-None-Match", "*"}}).status,
            422);
  // Without a document there is no tag, and the tile fails.
  tqvserver::set_file_model(std::nullopt, tqvserver::shellProviderSettings());
  const Answer none = get(c, kTile, {{"If-None-Match", etag}});
  EXPECT_EQ(none.status, 500);
  EXPECT_TRUE(header(none, "ETag").empty());
}

TEST(ServerCache, ARewrittenOrReplacedFileChangesTheTag) {
  ServedDoc served(smallDoc(0), "c.tqv");
  const std::string& path = served.path();
  httplib::Client& c = served.client();
  const Answer before = get(c, kTile);
  ASSERT_EQ(before.status, 200);
  const std::string tag = header(before, "ETag");

  // Opening the same unchanged file again keeps the tag: the browser's copy is still right.
  tqvserver::set_file_model(path, tqvserver::shellProviderSettings());
  EXPECT_EQ(header(get(c, kTile), "ETag"), tag);
  // Other provider settings shape tiles differently: another tag.
  tqvserver::set_file_model(path, tqvserver::Settings::object());
  EXPECT_NE(header(get(c, kTile), "ETag"), tag);
  tqvserver::set_file_model(path, tqvserver::shellProviderSettings());

  // Another file of the same size moved over the path: the open document still shows the old
  // content, under a new tag as soon as the file changed; reopened, the new content.
  const std::string next = served.file("next.tqv");
  writeDoc(next, smallDoc(1000));
  ASSERT_EQ(std::filesystem::file_size(next), std::filesystem::file_size(path));
  std::filesystem::rename(next, path);
  const Answer stillOld = get(c, kTile, {{"If-None-Match", tag}});
  EXPECT_EQ(stillOld.status, 200) << "the file changed: the old tag no longer matches";
  EXPECT_EQ(stillOld.body, before.body);
  const std::string tagOldOpenNewFile = header(stillOld, "ETag");
  EXPECT_NE(tagOldOpenNewFile, tag);

  tqvserver::set_file_model(path, tqvserver::shellProviderSettings());
  const Answer fresh = get(c, kTile, {{"If-None-Match", tag}});
  EXPECT_EQ(fresh.status, 200);
  EXPECT_NE(fresh.body, before.body) << "the new samples";
  const std::string newTag = header(fresh, "ETag");
  EXPECT_NE(newTag, tag);
  EXPECT_NE(newTag, tagOldOpenNewFile);
  EXPECT_EQ(get(c, kTile, {{"If-None-Match", newTag}}).status, 304);

  // Written again in place with the same size (a new modification time): a new tag again.
  const std::filesystem::file_time_type mtime = std::filesystem::last_write_time(path);
  tqvserver::set_file_model(std::nullopt, tqvserver::shellProviderSettings());  // let go of the mapping
  writeDoc(path, smallDoc(2000));
  std::filesystem::last_write_time(path, mtime + std::chrono::seconds(5));
  tqvserver::set_file_model(path, tqvserver::shellProviderSettings());
  const Answer rewritten = get(c, kTile, {{"If-None-Match", newTag}});
  EXPECT_EQ(rewritten.status, 200);
  EXPECT_NE(header(rewritten, "ETag"), newTag);
  EXPECT_NE(rewritten.body, fresh.body);
}

TEST(ServerCache, JsonAnswersAreNotKeptAndPageFilesAreRevalidated) {
  tqvtest::TempDir pages;
  namespace fs = std::filesystem;
  const fs::path res = pages.file("res");
  fs::create_directories(res);
  tqvtest::writeFile((res / "index.html").string(), "<html></html>");
  ServedDoc served(smallDoc(0), "c.tqv", res.string());
  httplib::Client& c = served.client();
  struct Case {
    std::string path;
    int status;
    const char* cacheControl;
  };
  for (const Case& k :
       {Case{"/api/v1/image_metadata?doc_id=d", 200, "no-store"}, Case{"/api/v1/image_info?doc_id=d", 200, "no-store"},
        Case{"/api/v1/image_recorded_data?doc_id=d", 200, "no-store"},
        Case{"/api/v1/volume_info?doc_id=d&seqindex=0&reqpower=8", 200, "no-store"},
        Case{"/api/v1/image_auto_luts?doc_id=d&seqindex=0", 200, "no-store"},
        Case{"/api/v1/pixel_values?doc_id=d&seqindex=0&x=1&y=1", 200, "no-store"},
        Case{"/api/v1/image_histogram?doc_id=d&seqindex=0", 200, "no-store"},
        Case{"/api/v1/image_histogram?doc_id=d", 422, "no-store"},
        Case{"/api/v1/pixel_values?doc_id=d&seqindex=0&x=1000&y=1", 500, "no-store"},
        Case{"/res/index.html", 200, "no-cache"}}) {
    SCOPED_TRACE(k.path);
    const Answer a = get(c, k.path);
    EXPECT_EQ(a.status, k.status);
    EXPECT_EQ(header(a, "Cache-Control"), k.cacheControl);
    EXPECT_TRUE(header(a, "ETag").empty());
  }
}

}  // namespace
