/*
 * Answers four GET routes about plates and single frames: the layout and measured values as JSON,
 * the whole-plate picture and the thumbnail as encoded images. Each handler rejects missing
 * parameters first, parses whatever else it needs, and only then fetches the model whose provider
 * feeds the layout, value and render calls. The handlers share no state of their own. doc_id has
 * to be present, but its value is not read here: the data come from currentModel.
 */
#include "server/routes/plate.h"

#include <httplib.h>

#include <cstdint>
#include <utility>

#include "server/models/document.h"
#include "server/models/plate.h"
#include "server/models/plate_values.h"
#include "server/models/render.h"
#include "server/routes/params.h"
#include "server/routes/route_support.h"

namespace tqvserver {

namespace {

// Binary layers and their styles are left out of these pictures, and the format is used later, by
// encoded().
PictureDisplay pictureDisplayOf(const DisplayParams& p) {
  PictureDisplay d;
  d.selchannels = p.selchannels;
  d.luts = p.luts;
  d.channelInMono = p.channelInMono;
  return d;
}

// The media type comes back from the encoder with the bytes instead of being derived from
// p.format. Without a format parameter, "jpeg" is asked for.
TileImage encoded(const tqv::FrameView& rgb, const DisplayParams& p) {
  auto [media, bytes] = _rgb_to_jpeg_bytes(rgb, p.format ? *p.format : "jpeg");
  return {std::move(media), std::move(bytes)};
}

}  // namespace

void registerPlateRoutes(httplib::Server& server) {
  server.Get("/api/v1/plate_layout", [](const httplib::Request& req, httplib::Response& res) {
    if (!requireParams(req, res, {"doc_id"})) return;
    const auto layout = plateLayoutOf(currentModel()->provider());
    res.status = 200;
    // The layout already holds its JSON as text, so it is sent as it is, without passing through
    // sendJson.
    res.set_content(layout->jsonText, "application/json");
  });
  server.Get("/api/v1/plate_sheet", [](const httplib::Request& req, httplib::Response& res) {
    if (!requireParams(req, res, {"doc_id", "seqindex", "cell"})) return;
    const int64_t seqindex = decimalParam(req, "seqindex");
    const int64_t cell = decimalParam(req, "cell");
    const DisplayParams display = parseDisplayParams(req);
    const auto model = currentModel();
    const auto layout = plateLayoutOf(model->provider());
    // Only the exact text "all" turns the last argument on: fields=ALL or fields=1 counts the same
    // as no fields parameter.
    const tqv::FrameView sheet =
        renderPlateSheet(*model->provider(), *layout, seqindex, cell, pictureDisplayOf(display),
                         req.has_param("fields") && req.get_param_value("fields") == "all");
    sendImage(res, encoded(sheet, display));
  });
  server.Get("/api/v1/plate_values", [](const httplib::Request& req, httplib::Response& res) {
    if (!requireParams(req, res, {"doc_id", "seqindex", "measure"})) return;
    const int64_t seqindex = decimalParam(req, "seqindex");
    PlateValuesAsk ask;
    ask.measure = req.get_param_value("measure");
    // The default depends on the measure: measure=objects without stat asks for "count", any other
    // measure for "mean". A stat that was sent wins in both cases.
    ask.stat = req.has_param("stat") ? req.get_param_value("stat") : ask.measure == "objects" ? "count" : "mean";
    if (req.has_param("channel")) ask.channel = parseDecimal(req.get_param_value("channel"));
    if (req.has_param("binlayer")) ask.binlayer = parseDecimal(req.get_param_value("binlayer"));
    // A column name longer than 256 bytes is cut, not refused.
    if (req.has_param("column")) ask.column = req.get_param_value("column").substr(0, 256);
    if (req.has_param("wells")) ask.wells = parseIndexList(req.get_param_value("wells"), "wells", 100000);
    const auto model = currentModel();
    const auto layout = plateLayoutOf(model->provider());
    sendJson(res, plateValues(*model->provider(), *layout, seqindex, ask));
  });
  server.Get("/api/v1/thumbnail", [](const httplib::Request& req, httplib::Response& res) {
    if (!requireParams(req, res, {"doc_id", "seqindex", "size"})) return;
    const int64_t seqindex = decimalParam(req, "seqindex");
    const int64_t size = decimalParam(req, "size");
    const DisplayParams display = parseDisplayParams(req);
    const auto model = currentModel();
    const tqv::FrameView picture = renderThumbnail(*model->provider(), seqindex, size, pictureDisplayOf(display));
    sendImage(res, encoded(picture, display));
  });
}

}  // namespace tqvserver
