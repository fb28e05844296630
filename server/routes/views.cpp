/*
 * Serves projections, orthogonal slices and stored display settings over HTTP. The image and value
 * routes check their parameters, build the request for the model code, and send what it returns as
 * an image or JSON. The settings routes turn the file's reader and a scope into a storage key; PUT
 * checks that the body is JSON before storing it under that key, and GET returns the stored text.
 * Helpers that already wrote an error answer signal it by their result, and the handler must then
 * return at once.
 */
#include "server/routes/views.h"

#include <httplib.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "server/models/display_settings.h"
#include "server/models/document.h"
#include "server/models/ortho.h"
#include "server/models/projection.h"
#include "server/routes/params.h"
#include "server/routes/route_support.h"
#include "tqvfile/errors.h"

namespace tqvserver {

namespace {

// p is a local copy, so its tables, format and styles can be moved out instead of copied.
TileDisplay tileDisplayOf(const httplib::Request& req) {
  DisplayParams p = parseDisplayParams(req);
  TileDisplay d;
  d.selchannels = p.selchannels;
  d.selbinaries = p.selbinaries;
  d.luts = std::move(p.luts);
  d.channelInMono = p.channelInMono;
  d.format = std::move(p.format);
  d.binstyle = std::move(p.binstyle);
  return d;
}

// Uses the same "detail" member as the 422 answers, but holding one text instead of a list.
void answerText(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(nlohmann::json{{"detail", text}}.dump(), "application/json");
}

// The request's scope ("file" when absent); an unknown one is answered 400.
std::optional<DisplayScope> scopeOf(const httplib::Request& req, httplib::Response& res) {
  // Caught here because an exception leaving the route would be answered with 500 by the server's
  // handler. An empty result means the 400 answer is already written.
  try {
    return displayScopeNamed(req.has_param("scope") ? req.get_param_value("scope") : "file");
  } catch (const tqv::ValueError& e) {
    answerText(res, 400, e.what());
    return std::nullopt;
  }
}

}  // namespace

void registerViewRoutes(httplib::Server& server) {
  server.Get("/api/v1/projection_tile", [](const httplib::Request& req, httplib::Response& res) {
    if (!requireParams(req, res, {"doc_id", "seqindex", "reqpower", "tilex", "tiley", "dim", "from", "to", "method"}))
      return;
    ProjectionAsk ask;
    // The dimension goes on as text, while the bounds of the range are parsed as decimals.
    ask.dim = req.get_param_value("dim");
    ask.from = decimalParam(req, "from");
    ask.to = decimalParam(req, "to");
    ask.method = projectionMethodNamed(req.get_param_value("method"));
    // Display parameters are parsed before the model is fetched, so a request that fails on them
    // does not cause a changed file to be reopened.
    const TileDisplay display = tileDisplayOf(req);
    const auto model = currentModel();
    sendImage(res, get_projection_tile(*model->provider(), decimalParam(req, "seqindex"), decimalParam(req, "reqpower"),
                                       decimalParam(req, "tilex"), decimalParam(req, "tiley"), ask, display));
  });
  server.Get("/api/v1/projection_values", [](const httplib::Request& req, httplib::Response& res) {
    if (!requireParams(req, res, {"doc_id", "seqindex", "x", "y", "dim", "from", "to", "method"})) return;
    // Unlike the tile route, this one takes a position x, y and no display parameters, and answers
    // with JSON instead of a picture.
    ProjectionAsk ask;
    ask.dim = req.get_param_value("dim");
    ask.from = decimalParam(req, "from");
    ask.to = decimalParam(req, "to");
    ask.method = projectionMethodNamed(req.get_param_value("method"));
    const auto model = currentModel();
    sendJson(res, get_projection_values(*model->provider(), decimalParam(req, "seqindex"), decimalParam(req, "x"),
                                        decimalParam(req, "y"), ask));
  });
  server.Get("/api/v1/ortho_slice", [](const httplib::Request& req, httplib::Response& res) {
    if (!requireParams(req, res, {"doc_id", "seqindex", "axis", "pos", "reqpower"})) return;
    const OrthoAxis axis = orthoAxisNamed(req.get_param_value("axis"));
    const TileDisplay display = tileDisplayOf(req);
    const auto model = currentModel();
    sendImage(res, get_ortho_slice(*model->provider(), decimalParam(req, "seqindex"), axis, decimalParam(req, "pos"),
                                   decimalParam(req, "reqpower"), display));
  });

  server.Get("/api/v1/display_settings", [](const httplib::Request& req, httplib::Response& res) {
    if (!requireParams(req, res, {"doc_id"})) return;
    const std::optional<DisplayScope> scope = scopeOf(req, res);
    if (!scope) return;
    const auto model = currentModel();
    // PUT must build its key from the same reader and scope, or GET would not find what was
    // stored.
    const std::string key = displaySettingsKey(model->provider()->reader(), *scope);
    const std::optional<std::string> text = DisplaySettingsStore(displaySettingsFolder()).load(key);
    // Nothing stored is a 404 by default; with missing=null the answer is 200 with the JSON text
    // null.
    if (!text) {
      // A page that asks on every load may take "none" as null instead of a failed request.
      if (req.has_param("missing") && req.get_param_value("missing") == "null") return sendJson(res, nullptr);
      return answerText(res, 404, "No display settings are stored");
    }
    res.status = 200;
    // Sent exactly as loaded, without parsing it again: PUT lets only valid JSON into the store.
    res.set_content(*text, "application/json");
  });
  server.Put("/api/v1/display_settings", [](const httplib::Request& req, httplib::Response& res,
                                            const httplib::ContentReader& content) {
    // Read before any check can return, because unread body bytes would be taken for the start of
    // the next request on a kept-alive connection. An oversized body is reported only further
    // down, so a missing doc_id is answered 422 and an unknown scope 400 even then.
    const std::optional<std::string> body = bodyUpTo(req, content, kMaxDisplaySettingsBytes);
    if (!requireParams(req, res, {"doc_id"})) return;
    const std::optional<DisplayScope> scope = scopeOf(req, res);
    if (!scope) return;
    if (!body)
      return answerText(res, 413,
                        "Display settings larger than " + std::to_string(kMaxDisplaySettingsBytes) + " bytes");
    // One JSON value and nothing else: the parser takes a NUL byte for the end of its input, so
    // what follows one would be stored unread.
    nlohmann::json parsed = body->find('\0') == std::string::npos ? nlohmann::json::parse(*body, nullptr, false)
                                                                  : nlohmann::json(nlohmann::json::value_t::discarded);
    // An empty body is discarded by the parser too and gets this 400. Any complete JSON value
    // passes, not just an object.
    if (parsed.is_discarded()) return answerText(res, 400, "Display settings are not JSON");
    const auto model = currentModel();
    const std::string key = displaySettingsKey(model->provider()->reader(), *scope);
    // The received text is stored, not a dump of parsed: nlohmann::json sorts object keys, so a
    // dump could change their order and the spacing.
    DisplaySettingsStore(displaySettingsFolder()).store(key, *body);
    sendJson(res, nlohmann::json{{"stored", true}});
  });
}

}  // namespace tqvserver
