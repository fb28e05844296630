// Annotations over HTTP: stored with the file and given back in every form; round trips through
// GeoJSON and ImageJ ROI sets keep what each form holds; ROI sets written by ImageJ itself
// (tests/annotations/imagej, made by make_rois.ijm) are read as ImageJ drew them; hostile
// imports are refused and change nothing; concurrent replacements never leave a torn file.
#include <gtest/gtest.h>
#include <zip.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "annotations/annotations.h"
#include "server/models/display_settings.h"
#include "server_support.h"

namespace {

using namespace servertest;
using json = nlohmann::json;
namespace ta = tqvannotations;

// TQV_SOURCE_DIR must be defined by the build. The ImageJ fixtures are read from the source tree,
// not copied into the test's own folder.
const std::string kFixtures = std::string(TQV_SOURCE_DIR) + "/tests/annotations/imagej";

// Opened in binary mode so that zip bytes arrive unchanged. A file that cannot be opened gives an
// empty string, not an error, so a missing fixture shows up only when the import built from it is
// checked.
std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Gives each test a server of its own with one 400 by 300 document and an annotation folder inside
// a temporary directory, so nothing stored by one test is seen by the next.
class ServerAnnotations : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder is set before the server exists, so no request can be answered from any other
    // folder.
    tqvserver::useAnnotationsFolder(dir_.file("annotations"));
    DocSpec d;
    d.width = 400;
    d.height = 300;
    served_ = std::make_unique<ServedDoc>(d);
  }
  void TearDown() override {
    // Taken down in the reverse order of SetUp: the server goes first, so none of its requests can
    // run once the test folder is no longer in use.
    served_.reset();
    tqvserver::useAnnotationsFolder(std::nullopt);
  }
  // Any method other than "PUT" is sent as POST. When the request itself fails there is no
  // response to read, and the Answer is returned as constructed, so the caller's status check has
  // to catch it.
  Answer send(const std::string& method, const std::string& query, const std::string& body,
              const std::string& type = "application/json") {
    auto& c = served_->client();
    auto r = method == "PUT" ? c.Put(query.c_str(), body, type.c_str()) : c.Post(query.c_str(), body, type.c_str());
    Answer a;
    if (!r) return a;
    a.status = r->status;
    a.body = r->body;
    a.contentType = r->get_header_value("Content-Type");
    return a;
  }
  json stored() {
    // Read back over HTTP, not from the folder, so comparisons see what a client would get. The
    // status is checked with EXPECT because ASSERT cannot be used in a function that returns a
    // value; a body that is not JSON then makes the parse throw.
    const Answer a = get(served_->client(), "/api/v1/annotations?doc_id=x");
    EXPECT_EQ(a.status, 200) << a.body;
    return json::parse(a.body);
  }
  // Declared before served_ so that it is destroyed after it: the directory outlives the server
  // that writes into it.
  tqvtest::TempDir dir_;
  std::unique_ptr<ServedDoc> served_;
};

/// One annotation of every kind, on planes, with classes, colours and measurements; coordinates
/// that binary32 holds exactly (ImageJ keeps floats).
json everyKind() {
  // The order and number of these items matter. Tests pick them by index (0 the ellipse, 1 the
  // rectangle, 2 the polygon, 3 the line, 5 the points, 6 the text) and expect eight in the
  // exports. A new kind belongs at the end, with those counts raised.
  return json::parse(R"({"version": 1, "classes": {"Nucleus": "#ff0000", "Background": "#00ff80"}, "annotations": [
    {"name": "Nucleus 1", "kind": "ellipse", "points": [[10.5, 20.25], [60.5, 50.75]], "class": "Nucleus",
     "color": "#ff8000", "plane": {"z": 2, "t": 1}, "measurements": {"Area": 1234.5}},
    {"name": "Field", "kind": "rect", "points": [[100, 100], [200, 180]], "class": "Background", "plane": {"m": 3}},
    {"name": "Cell outline", "kind": "polygon", "points": [[5, 5], [40.5, 8], [30, 35.25], [6, 30]], "hidden": true},
    {"name": "Profile", "kind": "line", "points": [[0.5, 0.5], [120.25, 80.75]], "color": "#00ffff"},
    {"name": "Look here", "kind": "arrow", "points": [[300, 50], [350, 90]], "plane": {"c": 1}},
    {"name": "Counted", "kind": "point", "points": [[10, 280], [20.5, 285], [30, 290.5]], "class": "Nucleus"},
    {"name": "Label", "kind": "text", "points": [[250, 250]], "text": "Mitosis, über 2 µm"},
    {"name": "Path", "kind": "polyline", "points": [[20, 250], [60, 270], [90, 255]]}
  ]})");
}

// Each export is put back as an import and the stored set compared with the original, so writer
// and reader are tested as a pair. The GeoJSON fields are also checked one by one, since two
// matching mistakes in writer and reader would cancel out in a round trip.
TEST_F(ServerAnnotations, EveryFormRoundTripsWhatItHolds) {
  // Nothing stored: an empty set.
  EXPECT_EQ(stored()["annotations"], json::array());

  const json set = everyKind();
  const Answer put = send("PUT", "/api/v1/annotations?doc_id=x", set.dump());
  ASSERT_EQ(put.status, 200) << put.body;
  const json back = stored();
  EXPECT_EQ(back, json::parse(put.body));
  // Both sides are parsed into sets first, so a difference only in how the JSON spells the same
  // set does not count.
  EXPECT_EQ(ta::fromJson(back), ta::fromJson(set));

  // GeoJSON: read by other tools by its outlines; our own property keeps everything.
  const Answer geo = get(served_->client(), "/api/v1/annotations?doc_id=x&format=geojson");
  ASSERT_EQ(geo.status, 200);
  EXPECT_EQ(geo.contentType, "application/geo+json");
  const json g = json::parse(geo.body);
  ASSERT_EQ(g["type"], "FeatureCollection");
  ASSERT_EQ(g["features"].size(), 8u);
  const json& ellipse = g["features"][0];
  EXPECT_EQ(ellipse["geometry"]["type"], "Polygon");
  EXPECT_EQ(ellipse["geometry"]["coordinates"][0].size(), 65u);  // closed ring of 64 vertices
  // The source plane names only z and t; the c it leaves out is written as -1. The import of
  // foreign GeoJSON further down shows the way back, where a c of -1 gives a plane without c.
  EXPECT_EQ(ellipse["geometry"]["plane"], (json{{"c", -1}, {"z", 2}, {"t", 1}}));
  EXPECT_EQ(ellipse["properties"]["objectType"], "annotation");
  EXPECT_EQ(ellipse["properties"]["classification"], (json{{"name", "Nucleus"}, {"color", {255, 0, 0}}}));
  // The annotation's own colour stays apart from its class colour: #ff8000 becomes 255, 128, 0
  // here, while the classification above carries the #ff0000 of Nucleus.
  EXPECT_EQ(ellipse["properties"]["color"], (json{255, 128, 0}));
  EXPECT_EQ(ellipse["properties"]["measurements"]["Area"], 1234.5);
  // A rectangle is held as two opposite corners, (100, 100) and (200, 180), and is written as a
  // ring of its four corners with the first repeated to close it.
  EXPECT_EQ(g["features"][1]["geometry"]["coordinates"][0],
            json::parse("[[100,100],[200,100],[200,180],[100,180],[100,100]]"));
  EXPECT_EQ(g["features"][3]["geometry"]["type"], "LineString");
  EXPECT_EQ(g["features"][5]["geometry"]["type"], "MultiPoint");
  EXPECT_EQ(g["features"][6]["geometry"]["type"], "Point");
  // The ellipse was written as a 64-vertex polygon, so it can only come back as an ellipse with
  // two points if the import prefers our own property to the geometry.
  ASSERT_EQ(send("PUT", "/api/v1/annotations?doc_id=x", geo.body, "application/geo+json").status, 200);
  EXPECT_EQ(ta::fromJson(stored()), ta::fromJson(set));

  // ImageJ: every shape, name, colour and position; class, other loop positions and hidden in
  // the ROI's properties. Measurements and class colours have no place there.
  const Answer zip = get(served_->client(), "/api/v1/annotations?doc_id=x&format=imagej");
  ASSERT_EQ(zip.status, 200);
  EXPECT_EQ(zip.contentType, "application/zip");
  ASSERT_EQ(send("PUT", "/api/v1/annotations?doc_id=x", zip.body, "application/zip").status, 200);
  // The expected set is the input minus what a ROI cannot hold, so the loss of anything else fails
  // the comparison.
  ta::AnnotationSet want = ta::fromJson(set);
  want.classColors.clear();
  for (auto& a : want.items) a.measurements.clear();
  EXPECT_EQ(ta::fromJson(stored()), want);
}

// The expected values are literals, not the result of our own export, so this checks the reader
// alone against files from ImageJ.
TEST_F(ServerAnnotations, RoiSetsWrittenByImageJAreReadAsImageJDrewThem) {
  const Answer a =
      send("PUT", "/api/v1/annotations?doc_id=x", readAll(kFixtures + "/imagej_set.zip"), "application/zip");
  ASSERT_EQ(a.status, 200) << a.body;
  const json s = stored()["annotations"];
  // Keyed by name, so two annotations of the same name would collapse into one. The count of 12
  // (ten single shapes and two composite parts) therefore also proves that the names differ.
  std::map<std::string, json> byName;
  for (const auto& e : s) byName[e["name"]] = e;
  ASSERT_EQ(byName.size(), 12u) << s.dump();  // the composite's two parts are two polygons
  // Points are compared as text. Coordinates are stored as floating-point numbers, which the JSON
  // library prints with a decimal, hence 10.0 and not 10 in the expected strings.
  auto pts = [](const json& e) { return e["points"].dump(); };
  EXPECT_EQ(byName["rect int"]["kind"], "rect");
  // The points are opposite corners, not a corner and a size: this rectangle is 100 wide and 50
  // high.
  EXPECT_EQ(pts(byName["rect int"]), "[[10.0,20.0],[110.0,70.0]]");
  EXPECT_EQ(byName["rect int"]["color"], "#ff0000");
  // ImageJ counts channels, slices and frames from 1 while planes here count from 0, so channel 1,
  // slice 2, frame 3 gives this plane.
  EXPECT_EQ(byName["rect int"]["plane"], (json{{"c", 0}, {"t", 2}, {"z", 1}}));
  EXPECT_EQ(pts(byName["rect sub"]), "[[10.5,20.25],[41.0,61.0]]");
  EXPECT_EQ(byName["rect sub"]["color"], "#00ff00");
  EXPECT_EQ(byName["oval"]["kind"], "ellipse");
  EXPECT_EQ(pts(byName["oval"]), "[[50.0,60.0],[130.0,100.0]]");
  EXPECT_EQ(byName["oval"]["plane"], (json{{"c", 1}, {"t", 0}, {"z", 0}}));
  EXPECT_EQ(byName["polygon sub"]["kind"], "polygon");
  // ImageJ keeps this polygon in whole pixels (its file has no float coordinates).
  EXPECT_EQ(pts(byName["polygon sub"]), "[[100.0,100.0],[151.0,110.0],[140.0,160.0],[95.0,150.0]]");
  EXPECT_EQ(byName["freehand"]["kind"], "polygon");
  EXPECT_EQ(byName["freehand"]["points"].size(), 5u);
  EXPECT_EQ(byName["polyline"]["kind"], "polyline");
  EXPECT_EQ(pts(byName["polyline"]), "[[20.0,250.0],[60.0,270.0],[90.0,255.0]]");
  EXPECT_EQ(byName["line"]["kind"], "line");
  EXPECT_EQ(pts(byName["line"]), "[[5.5,6.5],[120.25,80.75]]");
  EXPECT_EQ(byName["arrow"]["kind"], "arrow");
  EXPECT_EQ(byName["arrow"]["color"], "#0000ff");
  EXPECT_EQ(pts(byName["arrow"]), "[[300.0,50.0],[350.0,90.0]]");
  EXPECT_EQ(byName["points"]["kind"], "point");
  EXPECT_EQ(pts(byName["points"]), "[[10.0,280.0],[20.5,285.0],[30.0,290.5]]");
  EXPECT_EQ(byName["text"]["kind"], "text");
  EXPECT_EQ(byName["text"]["text"], "Hello cells");
  EXPECT_EQ(pts(byName["text"]), "[[250.0,250.0]]");
  // A composite has one name for all its parts, so each part becomes a polygon with its number
  // added to that name.
  EXPECT_EQ(pts(byName["composite (1)"]), "[[300.0,150.0],[300.0,180.0],[340.0,180.0],[340.0,150.0]]");
  EXPECT_EQ(pts(byName["composite (2)"]), "[[360.0,200.0],[360.0,220.0],[380.0,220.0],[380.0,200.0]]");
}

// Checks what can be learned from the standard geometry and common properties alone, then sends
// the result through ImageJ's format and compares the two stored sets.
TEST_F(ServerAnnotations, GeoJsonOfOtherToolsAndImageJAgreeOnGeometryNamesColoursAndPlanes) {
  // GeoJSON as other tools write it: no property of ours.
  const json foreign = json::parse(R"({"type": "FeatureCollection", "features": [
    {"type": "Feature", "geometry": {"type": "Polygon", "coordinates": [[[10, 10], [50, 10], [50, 40], [10, 40], [10, 10]]],
      "plane": {"c": -1, "z": 3, "t": 0}},
     "properties": {"objectType": "annotation", "name": "Tumour", "classification": {"name": "Tumor", "color": [200, 0, 0]},
      "color": [10, 20, 30], "isLocked": true}},
    {"type": "Feature", "geometry": {"type": "MultiPolygon", "coordinates": [[[[0, 0], [5, 0], [5, 5], [0, 0]]], [[[9, 9], [12, 9], [12, 12], [9, 9]]]]},
     "properties": {"name": "Islets"}},
    {"type": "Feature", "geometry": {"type": "LineString", "coordinates": [[1.5, 2.5], [30.25, 40.75]]}, "properties": {}},
    {"type": "Feature", "geometry": {"type": "Point", "coordinates": [7, 8]}, "properties": {"name": "Seed"}},
    {"type": "Feature", "geometry": null, "properties": {"name": "nothing to draw"}}
  ]})");
  // Sent under the default type application/json, so the server has to recognise GeoJSON by its
  // content.
  ASSERT_EQ(send("PUT", "/api/v1/annotations?doc_id=x", foreign.dump()).status, 200);
  const json first = stored();
  // Five features also give five annotations, but not one for one: the MultiPolygon yields two and
  // the feature with a null geometry yields none.
  ASSERT_EQ(first["annotations"].size(), 5u);
  EXPECT_EQ(first["annotations"][0]["kind"], "polygon");
  EXPECT_EQ(first["annotations"][0]["plane"], (json{{"t", 0}, {"z", 3}}));
  EXPECT_EQ(first["annotations"][0]["class"], "Tumor");
  // The colour [10, 20, 30] in hexadecimal is 0a, 14, 1e; the class colour below turns 200 into c8
  // in the same way.
  EXPECT_EQ(first["annotations"][0]["color"], "#0a141e");
  EXPECT_EQ(first["annotations"][0]["locked"], true);
  EXPECT_EQ(first["classes"]["Tumor"], "#c80000");
  // Both parts of the MultiPolygon keep the feature's name unchanged, unlike the parts of an
  // ImageJ composite, which are numbered.
  EXPECT_EQ(first["annotations"][1]["name"], "Islets");
  EXPECT_EQ(first["annotations"][2]["name"], "Islets");
  EXPECT_EQ(first["annotations"][3]["kind"], "line");
  EXPECT_EQ(first["annotations"][3]["name"], "Line 1");  // unnamed ones are named as the page names them
  // Through ImageJ and back: the same shapes, names, colours and planes.
  const Answer zip = get(served_->client(), "/api/v1/annotations?doc_id=x&format=imagej");
  ASSERT_EQ(send("PUT", "/api/v1/annotations?doc_id=x", zip.body, "application/zip").status, 200);
  const json second = stored();
  ASSERT_EQ(second["annotations"].size(), first["annotations"].size());
  // Items are matched by position, so export and import must keep their order. The locked flag is
  // not among the keys compared, and class colours are left out because a ROI has no place for
  // them.
  for (size_t i = 0; i < first["annotations"].size(); ++i)
    for (const char* k : {"name", "kind", "points", "color", "plane", "class"})
      EXPECT_EQ(second["annotations"][i][k], first["annotations"][i][k]) << i << " " << k;
  // Merging adds under names of their own.
  const Answer merged = send("POST", "/api/v1/annotations?doc_id=x&merge=1",
                             R"({"annotations": [{"name": "Seed", "kind": "point", "points": [[1, 1]]}]})");
  ASSERT_EQ(merged.status, 200) << merged.body;
  // The set already holds a "Seed" from the GeoJSON import, so the merged one is appended at the
  // end and renamed, leaving the existing one as it was.
  EXPECT_EQ(stored()["annotations"].back()["name"], "Seed 2");
}

// Builds a zip archive in memory from pairs of entry name and content, so that the import test can
// send archives no ordinary tool would write.
std::string zipOf(const std::vector<std::pair<std::string, std::string>>& entries) {
  zip_error_t err;
  zip_error_init(&err);
  // An empty source that grows as it is written; ZIP_TRUNCATE then starts a new archive in it
  // without looking for an existing one.
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
  zip_t* za = zip_open_from_source(src, ZIP_TRUNCATE, &err);
  // Closing the archive gives up its reference to the source. This extra reference keeps the
  // written bytes readable afterwards and is released by zip_source_free at the end.
  zip_source_keep(src);
  for (const auto& [name, data] : entries)
    zip_file_add(za, name.c_str(), zip_source_buffer(za, data.data(), data.size(), 0), 0);
  // The entries are read and compressed here, not when they are added. The buffers were handed
  // over without a copy, so the caller's strings must stay alive and unchanged until this returns.
  zip_close(za);
  zip_source_open(src);
  // The archive's size is the position at the end of the source; the string is allocated to that
  // size before seeking back to read it whole.
  zip_source_seek(src, 0, SEEK_END);
  std::string out(static_cast<size_t>(zip_source_tell(src)), '\0');
  zip_source_seek(src, 0, SEEK_SET);
  zip_source_read(src, out.data(), out.size());
  zip_source_close(src);
  zip_source_free(src);
  zip_error_fini(&err);
  return out;
}

// A good set is stored first and compared after each refusal, so an import that is rejected only
// after part of it was applied would be noticed.
TEST_F(ServerAnnotations, HostileImportsAreRefusedAndChangeNothing) {
  ASSERT_EQ(send("PUT", "/api/v1/annotations?doc_id=x", everyKind().dump()).status, 200);
  const json before = stored();
  // A valid polygon ROI that one case cuts to 70 bytes: the 64-byte header stays whole and the
  // data after it is cut, so the refusal must come from the length and not from the header.
  const std::string roi = ta::toImageJRoi(ta::fromJson(everyKind()).items[2]);
  std::vector<std::pair<std::string, std::string>> many;
  // One entry more than the 100000 allowed. They are empty and not named .roi, so their number is
  // the only thing to object to.
  for (int i = 0; i < 100001; ++i) many.push_back({std::to_string(i) + ".txt", ""});
  struct Case {
    const char* name;
    std::string body;
    const char* message;
  };
  // Each message is a fragment the answer must contain, which proves the import was refused for
  // the intended reason. Values lie just past a limit where there is one: 3e9 exceeds 2^31
  // (2147483648), and 65 MiB of zeros exceeds the 64 MiB allowed after inflating, yet compresses
  // to far less than the 16 MiB a body may have.
  const std::vector<Case> cases = {
      {"not JSON", "{\"annotations\": [", "neither JSON nor"},
      {"wrong type", R"({"annotations": {"a": 1}})", "not an annotation set"},
      {"unknown kind", R"({"annotations": [{"kind": "blob", "points": [[1, 1]]}]})", "the kind is not"},
      {"absurd coordinate", R"({"annotations": [{"kind": "point", "points": [[3e9, 1]]}]})", "beyond 2^31"},
      {"too few points", R"({"annotations": [{"kind": "rect", "points": [[1, 1]]}]})", "takes two points"},
      {"a point that is text", R"({"annotations": [{"kind": "point", "points": [["1", 1]]}]})", "not a number"},
      {"unknown geometry",
       R"({"type": "FeatureCollection", "features": [{"type": "Feature", "geometry": {"type": "Blob"}}]})",
       "unknown geometry"},
      {"too many entries", zipOf(many), "more than 100000 entries"},
      {"inflates too much", zipOf({{"big.roi", std::string(65 << 20, '\0')}}), "inflates beyond 64 MiB"},
      {"truncated roi", zipOf({{"cut.roi", roi.substr(0, 70)}}), "cut short"},
      {"not a roi", zipOf({{"x.roi", "hello, this is no ROI at all......................................"}}),
       "not an ImageJ ROI"},
      {"damaged zip", "PK\x03\x04 this is not a zip", "zip"},
  };
  for (const Case& c : cases) {
    for (const char* method : {"PUT", "POST"}) {
      // Tells the methods apart by their second letter, O in POST and U in PUT, because only POST
      // needs merge=1. The neutral content type leaves the server nothing but the body to judge
      // the format by.
      const Answer a = send(method, std::string("/api/v1/annotations?doc_id=x") + (method[1] == 'O' ? "&merge=1" : ""),
                            c.body, "application/octet-stream");
      EXPECT_EQ(a.status, 400) << c.name << " " << method << ": " << a.body.substr(0, 200);
      EXPECT_NE(a.body.find(c.message), std::string::npos) << c.name << ": " << a.body.substr(0, 300);
    }
    EXPECT_EQ(stored(), before) << c.name;
  }
  // Larger than 16 MiB: refused by its length.
  EXPECT_EQ(send("PUT", "/api/v1/annotations?doc_id=x", std::string((16 << 20) + 1, ' ')).status, 413);
  EXPECT_EQ(send("POST", "/api/v1/annotations?doc_id=x", everyKind().dump()).status, 400);  // merge=1 missing
  EXPECT_EQ(get(served_->client(), "/api/v1/annotations?doc_id=x&format=svg").status, 500);
  EXPECT_EQ(stored(), before);
}

// Four threads replace and read the same document's set at once. The sets differ in length, so the
// number of items in an answer tells whether it is one whole set or a mixture.
TEST_F(ServerAnnotations, ConcurrentReplacementsNeverLeaveATornFile) {
  std::vector<std::string> bodies;
  // Bodies of 200, 400, 600 and 800 rectangles. A short set written over a longer one, or the
  // reverse, would leave a count or a syntax that no single body has.
  for (int k = 0; k < 4; ++k) {
    json set = {{"annotations", json::array()}};
    for (int i = 0; i < 200 * (k + 1); ++i)
      set["annotations"].push_back(
          {{"name", "A" + std::to_string(i)}, {"kind", "rect"}, {"points", {{i, k}, {i + 5, k + 5}}}});
    bodies.push_back(set.dump());
  }
  std::set<std::string> sizes;
  // Atomic because all four threads may set it; it is only ever set to true, and the test looks at
  // it after they have been joined.
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // One client for each thread, so the requests travel on separate connections and can
      // overlap.
      auto c = served_->server().client();
      for (int i = 0; i < 10; ++i) {
        // In the same round the four threads send four different bodies; thread 3 in round 2, for
        // example, sends body (3 + 2) % 4 = 1.
        auto r = c->Put("/api/v1/annotations?doc_id=x", bodies[(t + i) % 4], "application/json");
        auto g = c->Get("/api/v1/annotations?doc_id=x");
        if (!r || r->status != 200 || !g || g->status != 200) torn = true;
        // Parsed with exceptions turned off: a damaged body gives a discarded value, whereas an
        // exception leaving a thread would end the whole test program.
        const json v = json::parse(g->body, nullptr, false);
        if (v.is_discarded()) torn = true;
        const size_t n = v["annotations"].size();
        // Another thread may have replaced the set between this thread's PUT and GET, so any of
        // the four sizes is right here, not only the one just sent.
        if (n != 200 && n != 400 && n != 600 && n != 800) torn = true;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_FALSE(torn);
  // No temporary file is left beside the stored one.
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_.file("annotations"))) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
}

}  // namespace

namespace {

// Where Debian's imagej is installed: ImageJ itself reads the exported set with the right count,
// types, names and coordinates.
TEST_F(ServerAnnotations, ImageJReadsTheExportedSet) {
  const char* jar = "/usr/share/java/ij.jar";
  // The shell returns non-zero if either program is missing, and the test is then skipped, not
  // failed.
  if (!std::filesystem::exists(jar) || std::system("command -v java >/dev/null && command -v xvfb-run >/dev/null") != 0)
    GTEST_SKIP() << "ImageJ (Debian's imagej), java or xvfb-run is not installed";
  ASSERT_EQ(send("PUT", "/api/v1/annotations?doc_id=x", everyKind().dump()).status, 200);
  const Answer zip = get(served_->client(), "/api/v1/annotations?doc_id=x&format=imagej");
  const std::string path = dir_.file("export.zip");
  tqvtest::writeFile(path, zip.body);
  // ImageJ needs a display even in batch mode, which xvfb-run provides; -a picks a free display
  // number so that parallel runs do not collide. The timeout ends a hung ImageJ after 120 seconds,
  // and its error output is dropped so that only the macro's lines are parsed.
  const std::string cmd = "timeout 120 xvfb-run -a java -jar " + std::string(jar) + " -batch '" + kFixtures +
                          "/read_rois.ijm' '" + path + "' 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  std::map<std::string, std::pair<std::string, std::string>> rois;  // name → (type, coordinates)
  std::istringstream lines(out);
  std::string line, count;
  while (std::getline(lines, line)) {
    if (line.rfind("count ", 0) == 0) count = line.substr(6);
    // A line without a bar gives npos for a; a + 1 then wraps to 0 and the second search finds
    // nothing either, so the line is skipped. "Profile|line|0.50,0.50 120.25,80.75 " is split into
    // name, type and coordinates.
    const size_t a = line.find('|'), b = line.find('|', a + 1);
    if (a != std::string::npos && b != std::string::npos)
      rois[line.substr(0, a)] = {line.substr(a + 1, b - a - 1), line.substr(b + 1)};
  }
  // Kept as text and empty if ImageJ printed no count, in which case the output shown with the
  // failure is the only clue to what went wrong.
  ASSERT_EQ(count, "8") << out;
  EXPECT_EQ(rois["Nucleus 1"].first, "oval");
  // The macro prints two decimals and a space after each pair, the last one included, so the
  // expected strings end in a space. The rectangle comes back as its four corners.
  EXPECT_EQ(rois["Field"], (std::pair<std::string, std::string>{
                               "rectangle", "100.00,100.00 200.00,100.00 200.00,180.00 100.00,180.00 "}));
  EXPECT_EQ(rois["Cell outline"],
            (std::pair<std::string, std::string>{"polygon", "5.00,5.00 40.50,8.00 30.00,35.25 6.00,30.00 "}));
  EXPECT_EQ(rois["Profile"], (std::pair<std::string, std::string>{"line", "0.50,0.50 120.25,80.75 "}));
  EXPECT_EQ(rois["Look here"], (std::pair<std::string, std::string>{"arrow", "300.00,50.00 350.00,90.00 "}));
  EXPECT_EQ(rois["Counted"], (std::pair<std::string, std::string>{"point", "10.00,280.00 20.50,285.00 30.00,290.50 "}));
  EXPECT_EQ(rois["Label"].first, "text");
  EXPECT_EQ(rois["Path"], (std::pair<std::string, std::string>{"polyline", "20.00,250.00 60.00,270.00 90.00,255.00 "}));
}

}  // namespace
