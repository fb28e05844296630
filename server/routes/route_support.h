// What every API route shares: the current model, the 422 answer for missing parameters, JSON
// and image answers, and the display parameters of the rendering routes.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/models/document.h"

namespace httplib {
struct Request;
struct Response;
class ContentReader;
}  // namespace httplib

namespace tqvserver {

/// The current document model; fails when none is set. A model whose file changed on disk is
/// opened again first. The model is also kept for this request (takeRequestModel).
std::shared_ptr<SimpleOneFileModel> currentModel();
/// The model the request on this thread used (null if none), forgotten by this call: once the
/// route has answered, the server checks that its file did not change during the request.
std::shared_ptr<SimpleOneFileModel> takeRequestModel();

/// Answers 200 with the compact JSON of body, keys in their insertion order; a non-finite number
/// fails the request instead.
void sendJson(httplib::Response& res, const nlohmann::ordered_json& body);
/// Answers 200 with an encoded image, streamed.
void sendImage(httplib::Response& res, TileImage image);

/// Adds the 422 detail of each required parameter the request lacks.
void addMissing(const httplib::Request& req, std::initializer_list<const char*> names, nlohmann::json& detail);
/// Answers 422 with the collected details, if any; true when the request may go on.
bool acceptable(httplib::Response& res, const nlohmann::json& detail);
/// Missing required parameters are rejected before the route runs, naming each of them (422).
bool requireParams(const httplib::Request& req, httplib::Response& res, std::initializer_list<const char*> names);
/// An optional floating parameter, validated like a required one (a 422 detail when not a number).
std::optional<double> optionalFloat(const httplib::Request& req, const char* name, nlohmann::json& detail);
/// An optional decimal parameter with a default.
int64_t decimalOr(const httplib::Request& req, const char* name, int64_t def);
/// A required decimal parameter (present: requireParams ran).
int64_t decimalParam(const httplib::Request& req, const char* name);
/// The query text of a request target (after "?"), as sent.
std::string_view queryOf(const std::string& target);

/// The request's body, or none when it is (or says it is) longer than `limit` bytes. The body is
/// read to its end either way, so that the connection stays in step, but kept only up to the limit.
std::optional<std::string> bodyUpTo(const httplib::Request& req, const httplib::ContentReader& content, size_t limit);

/// A request's parameters: those of the query, and for POST the members of a JSON object body
/// (texts as in a query, or numbers). The body has room for what a request line has not: 4096
/// frame indexes, 1024 polygon vertices.
class RequestParams {
 public:
  explicit RequestParams(const httplib::Request& req);
  bool has(const char* name) const;
  std::string get(const char* name) const;
  /// Answers 422 naming every required parameter that is missing; true when none is.
  bool require(httplib::Response& res, std::initializer_list<const char*> names) const;

 private:
  const httplib::Request& req_;
  nlohmann::json body_;
};

/// The display parameters of the rendering routes, parsed as the tile route parses them.
struct DisplayParams {
  int64_t selchannels = 0xFFFFFFFF;
  uint64_t selbinaries = 0;
  Luts luts;
  bool channelInMono = false;
  std::optional<std::string> format;
  std::vector<LayerStyle> binstyle;  // by layer position; empty: the plain overlay
};
/// selchannels, selbinlayers, luts, channelinmono, format and binstyle (Base64 of JSON, like
/// luts) of a request.
DisplayParams parseDisplayParams(const httplib::Request& req);

}  // namespace tqvserver
