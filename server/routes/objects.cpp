/*
 * Answers with measurement tables, per-frame summaries, channel descriptions and colour maps, as
 * JSON or, for a single table, CSV. The table and summary routes both ask the current model's
 * provider for an object table per frame; the summary reduces each table with summarize before
 * going on to the next frame. The colour map route needs no document. Nothing is kept here between
 * requests.
 */
#include "server/routes/objects.h"

#include <httplib.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/channel_summary.h"
#include "analysis/object_table.h"
#include "server/models/colormaps.h"
#include "server/models/document.h"
#include "server/routes/params.h"
#include "server/routes/route_support.h"

namespace tqvserver {

void registerObjectRoutes(httplib::Server& server) {
  server.Get("/api/v1/object_table", [](const httplib::Request& req, httplib::Response& res) {
    if (!requireParams(req, res, {"doc_id", "seqindex", "binlayer"})) return;
    const int64_t seqindex = decimalParam(req, "seqindex");
    const int64_t binlayer = decimalParam(req, "binlayer");
    const std::string format = req.has_param("format") ? req.get_param_value("format") : "json";
    // The format is checked before the table is asked for, so a wrong one costs no measuring.
    if (format != "json" && format != "csv") throw ParamError("format must be json or csv: " + format.substr(0, 40));
    const auto model = currentModel();
    const auto table = model->provider()->object_table(seqindex, binlayer);
    if (format == "json") return sendJson(res, tqvanalysis::objectTableJson(*table));
    std::ostringstream out;
    tqvanalysis::writeObjectCsv(out, *table, true);
    res.set_content(out.str(), "text/csv; charset=utf-8");
  });
  // Also POST with the parameters in a JSON body: 4096 frame indexes do not fit a request line.
  const auto summaryRoute = [](const httplib::Request& req, httplib::Response& res) {
    const RequestParams p(req);
    if (!p.require(res, {"doc_id", "seqindexes", "binlayer"})) return;
    // parseIndexList returns at least one index or throws, so the loop below runs at least once
    // and sets layer and channels.
    const std::vector<int64_t> indexes =
        parseIndexList(p.get("seqindexes"), "seqindexes", tqvanalysis::kMaxSummaryFrames);
    const int64_t binlayer = parseDecimal(p.get("binlayer"));
    // Fetched once, before the loop, so that every frame is asked of the same model even if
    // another becomes current meanwhile.
    const auto model = currentModel();
    std::vector<tqvanalysis::FrameSummary> frames;
    frames.reserve(indexes.size());
    std::string layer;
    std::vector<std::string> channels;
    for (int64_t index : indexes) {
      const auto table = model->provider()->object_table(index, binlayer);
      // Each frame overwrites the layer name and channel names, so the answer carries those of the
      // last index in the list. Frames keep the request's order, and an index named twice is
      // summarized twice.
      layer = table->layer;
      channels = table->channels;
      frames.push_back(tqvanalysis::summarize(*table));
    }
    sendJson(res, tqvanalysis::objectSummaryJson(frames, static_cast<size_t>(binlayer), layer, channels));
  };
  server.Get("/api/v1/object_summary", summaryRoute);
  // Every channel's optics and acquisition, for the information page (the tool's table).
  server.Get("/api/v1/channel_info", [](const httplib::Request& req, httplib::Response& res) {
    if (!requireParams(req, res, {"doc_id"})) return;
    const auto model = currentModel();
    sendJson(res, tqvanalysis::channelSummary(model->provider()->reader()));
  });
  // A colour map's 256 colours ("#rrggbb"), for legends drawn by the page.
  server.Get("/api/v1/colormap", [](const httplib::Request& req, httplib::Response& res) {
    if (!requireParams(req, res, {"name"})) return;
    const ColorMap& map = colorMapNamed(req.get_param_value("name"));
    nlohmann::ordered_json colors = nlohmann::ordered_json::array();
    for (const auto& c : map.colors) {
      // Exactly "#", six hex digits and the closing null, for components from 0 to 255: (255, 128,
      // 0) becomes "#ff8000".
      char buf[8];
      std::snprintf(buf, sizeof buf, "#%02x%02x%02x", c[0], c[1], c[2]);
      colors.push_back(buf);
    }
    sendJson(res, {{"name", map.name}, {"colors", std::move(colors)}});
  });
  server.Post("/api/v1/object_summary", summaryRoute);
}

}  // namespace tqvserver
