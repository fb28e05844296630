/*
 * Answers the read-only image requests over HTTP: each handler checks that its required query
 * parameters are present, turns the numeric ones into integers and hands them to the model that is
 * current at that moment. The results go out as JSON, except for the tile route, which sends an
 * encoded picture. That route also ties the two free functions together: one derives a tag from
 * the document's identity and the query, the other looks for that tag in the request's header
 * before anything is rendered. The handlers capture nothing, so they share no state beyond the
 * current model.
 */
#include "server/routes/image.h"

#include <httplib.h>
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "server/models/document.h"
#include "server/routes/params.h"
#include "server/routes/route_support.h"

namespace tqvserver {

// The newline between the two parts keeps different pairs apart: identity "ab" with query "c"
// hashes other text than "a" with "bc". The query is hashed as written, so the same parameters in
// another order give another tag.
std::string tileEtag(const std::string& documentIdentity, std::string_view query) {
  std::string text = documentIdentity;
  text += '\n';
  text.append(query);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &n, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
  static const char* hex = "0123456789abcdef";
  std::string tag = "\"";
  // Only the first 16 of SHA-256's 32 bytes are used, high half of each byte first (0xA7 becomes
  // "a7"), so the tag is 32 hex digits plus its two quotes.
  for (unsigned int i = 0; i < n && i < 16; ++i) {
    tag += hex[digest[i] >> 4];
    tag += hex[digest[i] & 15];
  }
  tag += '"';
  return tag;
}

// Walks the header's comma-separated list and stops at the first match; an empty header matches
// nothing. The etag must be passed with its quotes, since entries are compared with theirs. For
// "a", W/"b" the entries compared are "a" and then "b".
bool etagMatches(std::string_view header, std::string_view etag) {
  size_t i = 0;
  while (i < header.size()) {
    while (i < header.size() && (header[i] == ' ' || header[i] == '\t' || header[i] == ',')) ++i;
    if (i >= header.size()) break;
    if (header[i] == '*') return true;
    // A weak tag counts as equal to the strong one, as If-None-Match compares them.
    if (header.compare(i, 2, "W/") == 0) i += 2;
    size_t end;
    if (i < header.size() && header[i] == '"') {
      end = header.find('"', i + 1);
      // The closing quote belongs to the entry, and a comma between the quotes does not split it.
      // Without a closing quote the entry takes the rest of the header.
      end = end == std::string_view::npos ? header.size() : end + 1;
    } else {
      end = header.find(',', i);
      if (end == std::string_view::npos) end = header.size();
    }
    if (header.substr(i, end - i) == etag) return true;
    i = end;
  }
  return false;
}

void registerImageRoutes(httplib::Server& server) {
  server.Get("/api/v1/image_metadata", [](const httplib::Request& req, httplib::Response& res) {
    if (!requireParams(req, res, {"doc_id"})) return;
    sendJson(res, currentModel()->get_image_metadata(req.get_param_value("doc_id")));
  });
  server.Get("/api/v1/image_info", [](const httplib::Request& req, httplib::Response& res) {
    if (!requireParams(req, res, {"doc_id"})) return;
    sendJson(res, currentModel()->get_image_info(req.get_param_value("doc_id")));
  });
  server.Get("/api/v1/image_recorded_data", [](const httplib::Request& req, httplib::Response& res) {
    if (!requireParams(req, res, {"doc_id"})) return;
    sendJson(res, currentModel()->get_recorded_data(req.get_param_value("doc_id")));
  });
  server.Get("/api/v1/volume_info", [](const httplib::Request& req, httplib::Response& res) {
    if (!requireParams(req, res, {"doc_id", "seqindex", "reqpower"})) return;
    const int64_t seqindex = parseDecimal(req.get_param_value("seqindex"));
    const int64_t reqpower = parseDecimal(req.get_param_value("reqpower"));
    sendJson(res, currentModel()->get_volume_info(req.get_param_value("doc_id"), seqindex, reqpower));
  });
  server.Get("/api/v1/image_auto_luts", [](const httplib::Request& req, httplib::Response& res) {
    // The missing parameters and the findings on both percentages gather in one array, which is
    // judged once before the model is asked.
    nlohmann::json detail = nlohmann::json::array();
    addMissing(req, {"doc_id", "seqindex"}, detail);
    const std::optional<double> lo = optionalFloat(req, "loperc", detail);
    const std::optional<double> hi = optionalFloat(req, "hiperc", detail);
    if (!acceptable(res, detail)) return;
    const int64_t seqindex = parseDecimal(req.get_param_value("seqindex"));
    sendJson(res, currentModel()->get_auto_luts(req.get_param_value("doc_id"), seqindex, lo, hi));
  });
  server.Get("/api/v1/pixel_values", [](const httplib::Request& req, httplib::Response& res) {
    if (!requireParams(req, res, {"doc_id", "seqindex", "x", "y"})) return;
    const int64_t seqindex = parseDecimal(req.get_param_value("seqindex"));
    const int64_t x = parseDecimal(req.get_param_value("x"));
    const int64_t y = parseDecimal(req.get_param_value("y"));
    sendJson(res, currentModel()->get_pixel_values(req.get_param_value("doc_id"), seqindex, x, y));
  });
  server.Get("/api/v1/image_histogram", [](const httplib::Request& req, httplib::Response& res) {
    if (!requireParams(req, res, {"doc_id", "seqindex"})) return;
    const int64_t seqindex = parseDecimal(req.get_param_value("seqindex"));
    const int64_t bins = decimalOr(req, "bins", 256);
    sendJson(res, currentModel()->get_image_histogram(req.get_param_value("doc_id"), seqindex, bins));
  });
  server.Get("/api/v1/image_rgb_tile", [](const httplib::Request& req, httplib::Response& res) {
    if (!requireParams(req, res, {"doc_id", "seqindex", "reqpower", "tilex", "tiley"})) return;
    const int64_t seqindex = parseDecimal(req.get_param_value("seqindex"));
    const int64_t reqpower = parseDecimal(req.get_param_value("reqpower"));
    const int64_t tilex = parseDecimal(req.get_param_value("tilex"));
    const int64_t tiley = parseDecimal(req.get_param_value("tiley"));
    const DisplayParams display = parseDisplayParams(req);
    // The same model supplies the identity and renders the tile, so the tag describes the picture
    // sent with it.
    const auto model = currentModel();
    // A tile is the same as long as the document's file and the query are: the browser may keep
    // it, and a request naming the tag it holds is answered 304 without rendering.
    std::optional<std::string> etag;
    // Without an identity there is no tag and no caching header, and the tile is rendered on every
    // request.
    if (const auto identity = model->provider()->document_identity()) {
      etag = tileEtag(*identity, queryOf(req.target));
      if (req.has_header("If-None-Match") && etagMatches(req.get_header_value("If-None-Match"), *etag)) {
        res.status = 304;
        res.set_header("ETag", *etag);
        // Sent again with the 304 so that the browser's stored copy counts as fresh for another
        // 3600 seconds; private keeps it out of shared caches.
        res.set_header("Cache-Control", "private, max-age=3600");
        return;
      }
    }
    TileImage tile = model->get_image_rgb_tile(req.get_param_value("doc_id"), seqindex, reqpower, tilex, tiley,
                                               display.selchannels, display.selbinaries, display.luts,
                                               display.channelInMono, display.format, display.binstyle);
    // Set only once rendering has returned, so an exception from it leaves no caching headers on
    // the response.
    if (etag) {
      res.set_header("ETag", *etag);
      res.set_header("Cache-Control", "private, max-age=3600");
    }
    sendImage(res, std::move(tile));
  });
}

}  // namespace tqvserver
