/*
 * Gives the API routes their common steps: reading and checking parameters, getting the open
 * document, and writing JSON, image or 422 answers. A route normally checks its parameters, stops
 * if that wrote an answer, then calls currentModel and one of the send functions. currentModel
 * also leaves the model in a per-thread slot, which the server empties before routing and takes
 * again afterwards to check the file once more. Problems with parameters are collected in a JSON
 * array, so one 422 answer can name several.
 */
#include "server/routes/route_support.h"

#include <httplib.h>

#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "server/models/document.h"
#include "server/routes/params.h"
#include "tqvfile/errors.h"

namespace tqvserver {

namespace {

// Non-finite numbers have no JSON form: the answer fails instead of sending null.
void checkFinite(const nlohmann::ordered_json& j) {
  // Integers are never infinite or NaN, so only floats are tested; arrays and objects are walked
  // to any depth. A NaN inside {"a":[1.0,NaN]} is therefore found on the third level.
  if (j.is_number_float()) {
    if (!std::isfinite(j.get<double>())) throw std::runtime_error("Out of range float values are not JSON compliant");
  } else if (j.is_structured()) {
    for (const auto& e : j) checkFinite(e);
  }
}

}  // namespace

namespace {
// One slot per worker thread, so requests answered at the same time do not see each other's model.
// It shares ownership, which keeps the model alive after the route has returned.
thread_local std::shared_ptr<SimpleOneFileModel> tRequestModel;
}  // namespace

std::shared_ptr<SimpleOneFileModel> currentModel() {
  auto m = get_file_model();
  if (!m) throw std::runtime_error("No document is open");
  try {
    m->provider()->check_unchanged();
  } catch (const tqv::FileChangedError&) {
    // From here on m is the reopened model, so the slot and the caller get the same one. Other
    // exceptions pass through to the caller.
    m = reopen_changed_model(m);
  }
  tRequestModel = m;
  return m;
}

std::shared_ptr<SimpleOneFileModel> takeRequestModel() { return std::exchange(tRequestModel, nullptr); }

void sendJson(httplib::Response& res, const nlohmann::ordered_json& body) {
  // Checked before res is touched, because dump() would write a non-finite number as null without
  // complaint.
  checkFinite(body);
  res.status = 200;
  // The strict handler makes dump() throw on text that is not valid UTF-8 instead of replacing
  // bytes.
  res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict), "application/json");
}

void sendImage(httplib::Response& res, TileImage image) {
  // The provider runs after the route has returned, so the bytes need an owner that lives as long
  // as the lambda does.
  auto shared = std::make_shared<TileImage>(std::move(image));
  res.status = 200;
  res.set_chunked_content_provider(shared->mediaType, [shared](size_t offset, httplib::DataSink& sink) {
    // The first call comes with offset 0 and writes the whole image at once. An empty image writes
    // nothing and only ends the stream with done().
    if (offset < shared->bytes.size()) sink.write(shared->bytes.data() + offset, shared->bytes.size() - offset);
    sink.done();
    return true;
  });
}

void addMissing(const httplib::Request& req, std::initializer_list<const char*> names, nlohmann::json& detail) {
  for (const char* n : names)
    if (!req.has_param(n))
      detail.push_back({{"loc", {"query", n}}, {"msg", "field required"}, {"type", "value_error.missing"}});
}

bool acceptable(httplib::Response& res, const nlohmann::json& detail) {
  if (detail.empty()) return true;
  res.status = 422;
  res.set_content(nlohmann::json{{"detail", detail}}.dump(), "application/json");
  return false;
}

bool requireParams(const httplib::Request& req, httplib::Response& res, std::initializer_list<const char*> names) {
  nlohmann::json detail = nlohmann::json::array();
  addMissing(req, names, detail);
  return acceptable(res, detail);
}

// An empty result means either absent or malformed; only the malformed case adds to detail. The
// caller has to pass detail to acceptable() to tell them apart.
std::optional<double> optionalFloat(const httplib::Request& req, const char* name, nlohmann::json& detail) {
  if (!req.has_param(name)) return std::nullopt;
  std::optional<double> value = parseFloat(req.get_param_value(name));
  if (!value)
    detail.push_back({{"loc", {"query", name}}, {"msg", "value is not a valid float"}, {"type", "type_error.float"}});
  return value;
}

int64_t decimalOr(const httplib::Request& req, const char* name, int64_t def) {
  // The default stands in for an absent parameter only; a malformed value still goes to
  // parseDecimal.
  return req.has_param(name) ? parseDecimal(req.get_param_value(name)) : def;
}

int64_t decimalParam(const httplib::Request& req, const char* name) { return parseDecimal(req.get_param_value(name)); }

std::string_view queryOf(const std::string& target) {
  const size_t q = target.find('?');
  // The view points into target, which must outlive it. "/a?x=1" gives "x=1".
  return q == std::string::npos ? std::string_view() : std::string_view(target).substr(q + 1);
}

std::optional<std::string> bodyUpTo(const httplib::Request& req, const httplib::ContentReader& content, size_t limit) {
  std::string body;
  // A body longer than the limit is never kept: its length says it all.
  bool tooLarge = std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10) > limit;
  // The announced length may be absent (then it counts as 0), so the received bytes are counted
  // too. With a limit of 10, chunks of 6 and 6 bytes make 12: the second one drops the body, and
  // later chunks are read but not kept.
  content([&](const char* data, size_t length) {
    if (tooLarge || body.size() + length > limit) {
      tooLarge = true;
      body.clear();
    } else {
      body.append(data, length);
    }
    return true;
  });
  if (tooLarge) return std::nullopt;
  return body;
}

DisplayParams parseDisplayParams(const httplib::Request& req) {
  DisplayParams p;
  p.selchannels = parseHex(req.has_param("selchannels") ? req.get_param_value("selchannels") : std::string("FFFFFFFF"));
  p.selbinaries =
      static_cast<uint64_t>(parseHex(req.has_param("selbinlayers") ? req.get_param_value("selbinlayers") : "0"));
  if (req.has_param("luts")) p.luts = classifyLuts(parseLutText(req.get_param_value("luts")));
  // Any number but 0 turns it on; an absent parameter is never parsed.
  p.channelInMono = req.has_param("channelinmono") && parseDecimal(req.get_param_value("channelinmono")) != 0;
  if (req.has_param("format")) p.format = req.get_param_value("format");
  if (req.has_param("binstyle")) p.binstyle = classifyLayerStyles(parseLutText(req.get_param_value("binstyle")));
  return p;
}

RequestParams::RequestParams(const httplib::Request& req) : req_(req) {
  if (req.method != "POST") return;
  if (req.body.size() > (size_t{1} << 20)) throw ParamError("the request body is larger than 1 MiB");
  // Parsing without exceptions turns broken or empty text into a discarded value, which the object
  // test below refuses as well.
  body_ = nlohmann::json::parse(req.body, nullptr, false);
  if (!body_.is_object()) throw ParamError("the request body is not a JSON object");
}

bool RequestParams::has(const char* name) const {
  // For requests other than POST body_ stays null, hence the object test before the lookup.
  return req_.has_param(name) || (body_.is_object() && body_.contains(name));
}

std::string RequestParams::get(const char* name) const {
  // The query wins when a name is in both places. Numbers from the body become text again, 2.5 as
  // "2.5", so callers parse both sources alike.
  if (req_.has_param(name)) return req_.get_param_value(name);
  const nlohmann::json& v = body_.at(name);
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) return v.dump();
  throw ParamError(std::string(name) + " is neither a text nor a number");
}

bool RequestParams::require(httplib::Response& res, std::initializer_list<const char*> names) const {
  nlohmann::json detail = nlohmann::json::array();
  for (const char* n : names)
    if (!has(n)) detail.push_back({{"loc", {"query", n}}, {"msg", "field required"}, {"type", "value_error.missing"}});
  return acceptable(res, detail);
}

}  // namespace tqvserver
