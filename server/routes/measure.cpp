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

// The comma-separated items of a list parameter; an empty item is kept (and fails to parse).
std::vector<std::string_view> splitList(std::string_view text) {
  std::vector<std::string_view> items;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    items.push_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return items;
}

double coordinate(std::string_view text, const char* name) {
  const std::optional<double> v = parseFloat(text);
  if (!v) throw ParamError(std::string(name) + " is not a number: " + std::string(text.substr(0, 40)));
  return *v;
}

// A request's parameters: those of the query, and for POST the members of a JSON object body
// (texts as in a query, or numbers). The body has room for what a request line has not: 4096
// frame indexes, 1024 polygon vertices.
class Params {
 public:
  explicit Params(const httplib::Request& req) : req_(req) {
    if (req.method != "POST") return;
    body_ = nlohmann::json::parse(req.body, nullptr, false);
    if (!body_.is_object()) throw ParamError("the request body is not a JSON object");
  }
  bool has(const char* name) const { return req_.has_param(name) || (body_.is_object() && body_.contains(name)); }
  std::string get(const char* name) const {
    if (req_.has_param(name)) return req_.get_param_value(name);
    const nlohmann::json& v = body_.at(name);
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number()) return v.dump();
    throw ParamError(std::string(name) + " is neither a text nor a number");
  }
  /// Answers 422 naming every required parameter that is missing; true when none is.
  bool require(httplib::Response& res, std::initializer_list<const char*> names) const {
    nlohmann::json detail = nlohmann::json::array();
    for (const char* n : names)
      if (!has(n))
        detail.push_back({{"loc", {"query", n}}, {"msg", "field required"}, {"type", "value_error.missing"}});
    return acceptable(res, detail);
  }

 private:
  const httplib::Request& req_;
  nlohmann::json body_;
};

}  // namespace

void registerMeasureRoutes(httplib::Server& server) {
  const auto lineProfileRoute = [](const httplib::Request& req, httplib::Response& res) {
    const Params p(req);
    if (!p.require(res, {"doc_id", "seqindex", "x0", "y0", "x1", "y1"})) return;
    const int64_t seqindex = parseDecimal(p.get("seqindex"));
    const PointXY a{coordinate(p.get("x0"), "x0"), coordinate(p.get("y0"), "y0")};
    const PointXY b{coordinate(p.get("x1"), "x1"), coordinate(p.get("y1"), "y1")};
    const auto model = currentModel();
    sendJson(res, lineProfile(model->provider()->reader(), seqindex, a, b));
  };
  const auto regionStatsRoute = [](const httplib::Request& req, httplib::Response& res) {
    const Params p(req);
    if (!p.require(res, {"doc_id", "seqindexes", "shape", "points"})) return;
    const std::string indexText = p.get("seqindexes");
    const std::vector<std::string_view> indexItems = splitList(indexText);
    if (indexItems.size() > 4096)
      throw ParamError("seqindexes names more than 4096 frames: " + std::to_string(indexItems.size()));
    std::vector<int64_t> indexes;
    indexes.reserve(indexItems.size());
    for (std::string_view item : indexItems) indexes.push_back(parseDecimal(item));
    Shape shape;
    shape.kind = parseShapeKind(p.get("shape"));
    const std::string pointText = p.get("points");
    const std::vector<std::string_view> numbers = splitList(pointText);
    if (numbers.size() % 2 != 0)
      throw ParamError("points must be x,y pairs: " + std::to_string(numbers.size()) + " numbers");
    if (numbers.size() > 2 * 1024) throw ParamError("points holds more than 1024 vertices");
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
