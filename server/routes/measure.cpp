/*
 * Turns request texts into points, frame indexes and a shape, hands them to lineProfile or
 * regionStats with the current document's reader, and sends the result as JSON. Both handlers take
 * the same path: a missing parameter ends the request in require, then the texts are parsed, and
 * only then is the model fetched. A text that does not parse throws ParamError, which is not
 * caught here.
 */
#include "server/routes/measure.h"

#include <httplib.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "server/models/document.h"
#include "server/models/measure.h"
#include "server/routes/params.h"
#include "server/routes/route_support.h"

namespace tqvserver {

namespace {

// The parameter's name goes into the message to show which of several coordinates failed; at most
// 40 characters of the text are quoted.
double coordinate(std::string_view text, const char* name) {
  const std::optional<double> v = parseFloat(text);
  if (!v) throw ParamError(std::string(name) + " is not a number: " + std::string(text.substr(0, 40)));
  return *v;
}

}  // namespace

void registerMeasureRoutes(httplib::Server& server) {
  const auto lineProfileRoute = [](const httplib::Request& req, httplib::Response& res) {
    const RequestParams p(req);
    if (!p.require(res, {"doc_id", "seqindex", "x0", "y0", "x1", "y1"})) return;
    const int64_t seqindex = parseDecimal(p.get("seqindex"));
    const PointXY a{coordinate(p.get("x0"), "x0"), coordinate(p.get("y0"), "y0")};
    const PointXY b{coordinate(p.get("x1"), "x1"), coordinate(p.get("y1"), "y1")};
    const auto model = currentModel();
    sendJson(res, lineProfile(model->provider()->reader(), seqindex, a, b));
  };
  const auto regionStatsRoute = [](const httplib::Request& req, httplib::Response& res) {
    const RequestParams p(req);
    if (!p.require(res, {"doc_id", "seqindexes", "shape", "points"})) return;
    const std::vector<int64_t> indexes = parseIndexList(p.get("seqindexes"), "seqindexes", 4096);
    Shape shape;
    shape.kind = parseShapeKind(p.get("shape"));
    const std::string pointText = p.get("points");
    // The items are views into pointText, which must therefore outlive them. An empty text gives
    // one empty item and so is refused as an odd count.
    const std::vector<std::string_view> numbers = splitList(pointText);
    if (numbers.size() % 2 != 0)
      throw ParamError("points must be x,y pairs: " + std::to_string(numbers.size()) + " numbers");
    if (numbers.size() > 2 * 1024) throw ParamError("points holds more than 1024 vertices");
    // The count is even by now, so i + 1 stays in range. "10,20,30,20,30,40" gives the three
    // vertices (10,20), (30,20) and (30,40).
    for (size_t i = 0; i < numbers.size(); i += 2)
      shape.points.push_back({coordinate(numbers[i], "points"), coordinate(numbers[i + 1], "points")});
    const auto model = currentModel();
    sendJson(res, regionStats(model->provider()->reader(), indexes, shape));
  };
  // Both also answer POST with the parameters in a JSON body: a request line holds at most 8 KiB.
  server.Get("/api/v1/line_profile", lineProfileRoute);
  server.Post("/api/v1/line_profile", lineProfileRoute);
  server.Get("/api/v1/region_stats", regionStatsRoute);
  server.Post("/api/v1/region_stats", regionStatsRoute);
}

}  // namespace tqvserver
