// The access key over real HTTP: every /api/ route refuses a request without the key, with a
// wrong one, from another site, or with the cookie sent by a page of another local server; the
// page's files stay public, set the cookie when their address carries the key, and may not be
// framed.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "server_support.h"

namespace {

using namespace servertest;

// Both pointers are borrowed, not owned. The rows of kRoutes point at literals that live for the
// whole run, but a copy whose target is aimed at a local string is valid only as long as that
// string.
struct RouteCase {
  const char* method;
  const char* target;
};

// Every route the server answers, each with parameters that would be answered with the key.
const RouteCase kRoutes[] = {
    {"GET", "/api/v1/image_metadata?doc_id=x"},
    {"GET", "/api/v1/image_info?doc_id=x"},
    {"GET", "/api/v1/image_recorded_data?doc_id=x"},
    {"GET", "/api/v1/volume_info?doc_id=x&seqindex=0&reqpower=6"},
    {"GET", "/api/v1/image_auto_luts?doc_id=x&seqindex=0"},
    {"GET", "/api/v1/pixel_values?doc_id=x&seqindex=0&x=1&y=1"},
    {"GET", "/api/v1/image_histogram?doc_id=x&seqindex=0"},
    {"GET", "/api/v1/image_rgb_tile?doc_id=x&seqindex=0&reqpower=6&tilex=0&tiley=0"},
    {"GET", "/api/v1/line_profile?doc_id=x&seqindex=0&x0=0&y0=0&x1=5&y1=5"},
    {"POST", "/api/v1/line_profile"},
    {"GET", "/api/v1/region_stats?doc_id=x&seqindex=0&shape=rect&coords=0,0,4,4"},
    {"POST", "/api/v1/region_stats"},
    {"GET", "/api/v1/plate_layout?doc_id=x"},
    {"GET", "/api/v1/plate_sheet?doc_id=x&seqindex=0&cell=32"},
    {"GET", "/api/v1/thumbnail?doc_id=x&seqindex=0&size=32"},
    {"GET", "/api/v1/projection_tile?doc_id=x&seqindex=0&dim=t&from=0&to=0&method=max&reqpower=6&tilex=0&tiley=0"},
    {"GET", "/api/v1/projection_values?doc_id=x&seqindex=0&dim=t&x=1&y=1"},
    {"GET", "/api/v1/ortho_slice?doc_id=x&seqindex=0&axis=xz&pos=0&reqpower=6"},
    {"GET", "/api/v1/display_settings?doc_id=x&scope=file&missing=null"},
    {"PUT", "/api/v1/display_settings?doc_id=x&scope=file"},
    // Not a route: refused all the same, so a scan learns nothing from 404 against 403.
    {"GET", "/api/v1/no_such_route?doc_id=x"},
};

// Any method other than GET or POST goes out as PUT, so a table row with another verb needs its
// own branch here. POST and PUT carry an empty JSON object, enough to reach the access check but
// not necessarily to satisfy the route.
Answer send(httplib::Client& c, const RouteCase& r, const httplib::Headers& headers) {
  const std::string body = "{}";
  const std::string method = r.method;
  httplib::Result res = method == "GET"    ? c.Get(r.target, headers)
                        : method == "POST" ? c.Post(r.target, headers, body, "application/json")
                                           : c.Put(r.target, headers, body, "application/json");
  Answer a;
  // Without a response there is nothing to dereference; the caller gets the Answer with its
  // initial values.
  if (!res) return a;
  a.status = res->status;
  a.body = res->body;
  a.contentType = res->get_header_value("Content-Type");
  a.headers = res->headers;
  return a;
}

// GoogleTest builds a new fixture for each test, so each one has its own server, port and key.
// Members are destroyed in reverse order: the client goes first, then the server, and only then
// the temporary folder that holds its page, so keep res_ declared before served_.
class ServerAccess : public ::testing::Test {
 protected:
  ServerAccess() {
    resDir_ = res_.file("res");
    std::filesystem::create_directories(resDir_);
    // The stream is a temporary, closed at the end of this statement, so the page is complete on
    // disk before the server starts.
    std::ofstream(resDir_ + "/index.html") << "<!doctype html><title>viewer</title>";
    DocSpec d;
    served_ = std::make_unique<ServedDoc>(d, "a.tqv", resDir_);
    plain_ = std::make_unique<httplib::Client>("127.0.0.1", served_->server().port());
    // Targets must reach the server exactly as the tables spell them, without the client encoding
    // them again.
    plain_->set_url_encode(false);
  }
  const std::string& key() { return served_->server().key(); }
  // Puts the key's cookie between two unrelated ones, so the server has to find it by name inside
  // the header. For port 8080 and value V this gives "other=1; tqv_key_8080=V; more=2".
  std::string cookie(const std::string& value) {
    return "other=1; tqv_key_" + std::to_string(served_->server().port()) + "=" + value + "; more=2";
  }
  tqvtest::TempDir res_;
  std::string resDir_;
  std::unique_ptr<ServedDoc> served_;
  std::unique_ptr<httplib::Client> plain_;  // sends only what a case gives it
};

TEST_F(ServerAccess, EveryApiRouteNeedsTheKeyByHeaderOrCookie) {
  // Has the key's length and is certain to differ in the first character: a key starting with "a"
  // gives all "b", any other gives all "a". A refusal therefore can't be due to length alone.
  const std::string wrong(key().size(), key()[0] == 'a' ? 'b' : 'a');
  // Browsers share cookies between all ports of a host, which is why the name carries the port.
  // Here the value is right and only the name belongs to the neighbouring port.
  const std::string otherPortCookie = "tqv_key_" + std::to_string(served_->server().port() + 1) + "=" + key();
  struct Ask {
    const char* what;
    httplib::Headers headers;
    bool allowed;
  };
  // Browsers send Sec-Fetch-Site themselves, and pages on two ports of one host count as
  // "same-site", not "same-origin". That value must be refused like "cross-site", while a request
  // without the header, as from a script, is judged by its key alone.
  const std::vector<Ask> asks = {
      {"nothing", {}, false},
      {"a wrong header", {{"X-TQV-Key", wrong}}, false},
      {"a longer key", {{"X-TQV-Key", key() + "0"}}, false},
      {"an empty header", {{"X-TQV-Key", ""}}, false},
      {"a wrong cookie", {{"Cookie", cookie(wrong)}}, false},
      {"another server's cookie", {{"Cookie", otherPortCookie}}, false},
      {"the key as a query parameter", {}, false},
      {"the header", {{"X-TQV-Key", key()}}, true},
      {"the header from this origin", {{"X-TQV-Key", key()}, {"Sec-Fetch-Site", "same-origin"}}, true},
      {"the cookie", {{"Cookie", cookie(key())}}, true},
      {"the cookie from this origin", {{"Cookie", cookie(key())}, {"Sec-Fetch-Site", "same-origin"}}, true},
      {"the cookie from a page of another local port",
       {{"Cookie", cookie(key())}, {"Sec-Fetch-Site", "same-site"}},
       false},
      {"the header from another site", {{"X-TQV-Key", key()}, {"Sec-Fetch-Site", "cross-site"}}, false},
      {"the cookie from another site", {{"Cookie", cookie(key())}, {"Sec-Fetch-Site", "cross-site"}}, false},
      // A wrong header is not rescued by a right cookie.
      {"a wrong header with the cookie", {{"X-TQV-Key", wrong}, {"Cookie", cookie(key())}}, false},
  };
  for (const RouteCase& route : kRoutes) {
    for (const Ask& ask : asks) {
      SCOPED_TRACE(std::string(route.method) + " " + route.target + " with " + ask.what);
      RouteCase r = route;
      std::string target = route.target;
      // This case is recognised by its text, so the wording here and in the table must change
      // together; otherwise the row would silently repeat the one that sends nothing.
      if (std::string(ask.what) == "the key as a query parameter") target += "&key=" + key();
      // Taken after the append, which may move the string's buffer. The string outlives the send
      // below.
      r.target = target.c_str();
      const Answer a = send(*plain_, r, ask.headers);
      if (ask.allowed) {
        // Only a refusal and a lost connection are ruled out, since an allowed request may still
        // fail for other reasons, as the unknown route does.
        EXPECT_NE(a.status, 403) << a.body;
        EXPECT_NE(a.status, -1);
      } else {
        EXPECT_EQ(a.status, 403);
        EXPECT_EQ(a.contentType, "application/json");
        // With exceptions off, malformed JSON yields a discarded value that is no object, so the
        // assertion below reports the body and stops before it is indexed.
        const auto body = nlohmann::json::parse(a.body, nullptr, false);
        ASSERT_TRUE(body.is_object()) << a.body;
        EXPECT_TRUE(body["error"].is_string());
        EXPECT_EQ(a.body.find(key()), std::string::npos) << "a refusal never tells the key";
      }
    }
  }
  // The key's answers are the real ones.
  const Answer meta = send(*plain_, kRoutes[0], {{"X-TQV-Key", key()}});
  // The loop accepts any status but 403, so this shows that the key really leads to the document.
  // It relies on image_metadata staying the first row and on the default DocSpec being 64 wide.
  EXPECT_EQ(meta.status, 200);
  EXPECT_EQ(nlohmann::json::parse(meta.body)["width"], 64);
}

TEST_F(ServerAccess, ThePageIsPublicUnframedAndHandsOutTheCookie) {
  const std::string name = "tqv_key_" + std::to_string(served_->server().port());
  struct PageCase {
    std::string target;
    bool setsCookie;
  };
  // The refused keys are one of the right length and one that merely begins with the real key, so
  // a prefix match would fail here. The last row puts the key after another parameter.
  const std::vector<PageCase> cases = {
      {"/res/index.html", false},
      {"/res/index.html?key=" + std::string(key().size(), 'z'), false},
      {"/res/index.html?key=" + key() + "x", false},
      {"/res/index.html?key=" + key(), true},
      {"/res/index.html?t=1&key=" + key(), true},
  };
  for (const PageCase& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = plain_->Get(c.target.c_str());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("X-Frame-Options"), "DENY");
    EXPECT_EQ(r->get_header_value("Content-Security-Policy"), "frame-ancestors 'none'");
    // An absent header reads as an empty string, which is what the cases without a cookie expect.
    const std::string setCookie = r->get_header_value("Set-Cookie");
    if (!c.setsCookie) {
      EXPECT_EQ(setCookie, "");
      continue;
    }
    // Searching backwards from position 0 can only match at the start, and the semicolon fixes the
    // end of the value, so a longer one fails.
    EXPECT_EQ(setCookie.rfind(name + "=" + key() + ";", 0), 0u) << setCookie;
    for (const char* attr : {"HttpOnly", "SameSite=Strict", "Path=/"})
      EXPECT_NE(setCookie.find(attr), std::string::npos) << attr;
  }
  // A page that is not there is still a plain 404, key or not.
  auto missing = plain_->Get("/res/missing.html");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

TEST(ServerAccessKey, FreshKeysAreRandomAndGivenKeysChecked) {
  std::set<std::string> keys;
  for (int i = 0; i < 64; ++i) {
    const std::string k = tqvserver::newAccessKey();
    ASSERT_EQ(k.size(), 32u);
    EXPECT_EQ(k.find_first_not_of("0123456789abcdef"), std::string::npos) << k;
    keys.insert(k);
  }
  // The set drops duplicates, so 64 entries mean that no key came twice.
  EXPECT_EQ(keys.size(), 64u);
  // The shortest accepted key has 16 characters and the same text cut to 15 is refused. The rows
  // with a space, semicolon or quote are longer than that, so they fail for the character, which
  // would not survive in a cookie or an address.
  const std::pair<const char*, bool> given[] = {{"0123456789abcdef", true},
                                                {"A-b_c.d~e-0123456789", true},
                                                {"short", false},
                                                {"0123456789abcde", false},
                                                {"with space 0123456789", false},
                                                {"semi;colon0123456789", false},
                                                {"quote\"0123456789abc", false},
                                                {"", false}};
  for (const auto& [k, ok] : given) EXPECT_EQ(tqvserver::validAccessKey(k), ok) << k;
  tqvserver::ServerOptions o;
  o.key = "bad key";
  // A bad key given by the caller stops construction instead of being replaced by a fresh one.
  EXPECT_THROW(tqvserver::ViewerServer{o}, std::invalid_argument);
  // Log lines never hold the key.
  EXPECT_EQ(tqvserver::withoutKey("/res/index.html?key=secret&t=1"), "/res/index.html?key=***&t=1");
  EXPECT_EQ(tqvserver::withoutKey("/a?t=1&key=secret"), "/a?t=1&key=***");
  // Only a parameter named exactly "key" is masked: "monkey" ends in the same letters and keeps
  // its value. An empty value is masked too.
  EXPECT_EQ(tqvserver::withoutKey("/a?monkey=1&key="), "/a?monkey=1&key=***");
  // The same text in the path, outside the query, stays as it is.
  EXPECT_EQ(tqvserver::withoutKey("/a/key=1"), "/a/key=1");
}

}  // namespace

namespace {

// The server's root leads to the page, with the key when it is given.
TEST(ServerRoot, LeadsToThePage) {
  servertest::TestServer server;
  // This client does not follow redirects by default, so the tests see the 302 and its Location
  // themselves.
  httplib::Client c("127.0.0.1", server.port());
  auto plain = c.Get("/");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 302);
  EXPECT_EQ(plain->get_header_value("Location"), "/res/index.html");
  auto keyed = c.Get(("/?key=" + server.key()).c_str());
  ASSERT_TRUE(keyed);
  EXPECT_EQ(keyed->get_header_value("Location"), "/res/index.html?key=" + server.key());
  // The value decodes to "<script>". It must not be echoed into Location, so the redirect is the
  // same as without a key.
  auto odd = c.Get("/?key=%3Cscript%3E");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->get_header_value("Location"), "/res/index.html");
}

}  // namespace
