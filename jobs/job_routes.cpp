/*
 * Turns HTTP requests into background jobs and hands back their results. The two POST handlers
 * find the open document, turn the JSON body into options and start a job whose lambda writes the
 * file; the answer carries only the job's id. With that id a client polls the state, fetches the
 * result once it is "done", or cancels the job. Jobs::instance() is the state the handlers share.
 * When documentFile or body returns nothing, it has already sent the error answer, so the handler
 * just returns.
 */
#include "jobs/job_routes.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "annotations/annotations.h"
#include "export/ome_tiff.h"
#include "jobs/jobs.h"
#include "movie/movie.h"
#include "server/models/display_settings.h"
#include "server/routes/route_support.h"
#include "tqvfile/reader.h"

namespace tqvjobs {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

void answer(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(json{{"error", text}}.dump(), "application/json");
}

/// The open document's file, or an answer saying there is none.
std::optional<std::string> documentFile(httplib::Response& res) {
  const auto model = tqvserver::currentModel();
  const auto& name = model ? model->provider()->filename() : std::nullopt;
  if (!name) {
    answer(res, 409, "no file is open");
    return std::nullopt;
  }
  return *name;
}

// The request's JSON object. An empty body counts as {}, so a job can be started with defaults
// alone. The size is checked before parsing; exactly 4 MiB still passes.
std::optional<json> body(const httplib::Request& req, httplib::Response& res) {
  if (req.body.size() > (size_t{4} << 20)) {
    answer(res, 413, "the job's description is larger than 4 MiB");
    return std::nullopt;
  }
  // With exceptions turned off, a syntax error gives a discarded value, which the next check
  // answers with 400 along with arrays and plain values.
  json j = req.body.empty() ? json::object() : json::parse(req.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    answer(res, 400, "the job is described by a JSON object");
    return std::nullopt;
  }
  return j;
}

/// The movie's choices from the page's description; a wrong type is an error naming the key.
tqvmovie::MovieOptions movieOptions(const json& j) {
  tqvmovie::MovieOptions o;
  // Absent and null both mean "not given"; another type throws, which the movie handler turns into
  // a 400 carrying this text.
  auto number = [&](const char* key) -> std::optional<double> {
    const auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::nullopt;
    if (!it->is_number()) throw tqvmovie::MovieOptionError(std::string(key) + ": a number");
    return it->get<double>();
  };
  // Unlike number, this does not throw: anything but a JSON true counts as off.
  auto flag = [&](const char* key) { return j.contains(key) && j[key].is_boolean() && j[key].get<bool>(); };
  if (j.contains("dim")) {
    if (!j["dim"].is_string()) throw tqvmovie::MovieOptionError("dim: a dimension letter");
    o.dim = j["dim"].get<std::string>();
  }
  if (j.contains("range") && !j["range"].is_null()) {
    const auto& r = j["range"];
    // The parser marks only non-negative integers as unsigned, so -1 and 2.0 are both refused
    // here. The order of first and last is not checked at this point.
    if (!r.is_array() || r.size() != 2 || !r[0].is_number_unsigned() || !r[1].is_number_unsigned())
      throw tqvmovie::MovieOptionError("range: [first, last]");
    o.range = std::make_pair(r[0].get<uint32_t>(), r[1].get<uint32_t>());
  }
  // Each fixed position becomes a range of one index: {"t": 5} is stored as {5, 5}. Entries that
  // are not non-negative integers are skipped without an error.
  if (j.contains("at") && j["at"].is_object())
    for (const auto& [k, v] : j["at"].items())
      if (v.is_number_unsigned()) o.at[k] = {v.get<uint32_t>(), v.get<uint32_t>()};
  // Clamped while still a double, because converting a value outside the target type's range is
  // undefined. 0.2 becomes 1, 2.7 becomes 2 and 1e12 becomes 100000.
  if (auto v = number("step")) o.step = static_cast<uint32_t>(std::clamp(*v, 1.0, 100000.0));
  o.fps = number("fps");
  o.speed = number("speed");
  if (auto v = number("level")) o.level = static_cast<uint32_t>(std::clamp(*v, 0.0, 19.0));
  if (auto v = number("quality")) o.quality = static_cast<int>(std::clamp(*v, 0.0, 63.0));
  if (j.contains("display") && j["display"].is_object()) o.display = j["display"];
  if (j.contains("rect") && !j["rect"].is_null()) {
    const auto& r = j["rect"];
    if (!r.is_array() || r.size() != 4 ||
        !std::all_of(r.begin(), r.end(), [](const json& v) { return v.is_number_integer(); }))
      throw tqvmovie::MovieOptionError("rect: [x, y, width, height] in pixels");
    o.rect = {r[0].get<int64_t>(), r[1].get<int64_t>(), r[2].get<int64_t>(), r[3].get<int64_t>()};
  }
  if (j.contains("projection") && !j["projection"].is_null()) {
    const auto& p = j["projection"];
    tqvmovie::MovieOptions::Projection pj;
    // is_object has to come first, since value() throws on anything else. A missing key yields
    // null, which fails its type test, so absent and mistyped keys end in the same error; only dim
    // may be left out.
    if (!p.is_object() || !p.value("method", json()).is_string() || !p.value("from", json()).is_number_integer() ||
        !p.value("to", json()).is_number_integer() || (p.contains("dim") && !p["dim"].is_string()))
      throw tqvmovie::MovieOptionError("projection: {\"method\", \"dim\", \"from\", \"to\"}");
    pj.method = p["method"].get<std::string>();
    pj.dim = p.value("dim", std::string("z"));
    pj.from = p["from"].get<int64_t>();
    pj.to = p["to"].get<int64_t>();
    o.projection = pj;
  }
  o.annotations = flag("annotations");
  o.timestamp = flag("timestamp");
  o.zPosition = flag("z");
  o.scaleBar = flag("scalebar");
  o.legend = flag("legend");
  if (j.contains("title") && j["title"].is_string()) o.title = j["title"].get<std::string>().substr(0, 200);
  return o;
}

/// The file's name without its extension, as a download's name (only letters, digits, . _ -).
std::string stem(const std::string& path) {
  // The replacement works byte by byte: "my cell.tqv" gives "my_cell", and a character of several
  // UTF-8 bytes may turn into several underscores. The cast is needed because isalnum is undefined
  // for negative char values.
  std::string s = fs::path(path).stem().string();
  for (char& c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') c = '_';
  return s.empty() ? "image" : s;
}

}  // namespace

void registerJobRoutes(httplib::Server& server) {
  server.Post("/api/v1/movie", [](const httplib::Request& req, httplib::Response& res) {
    const auto file = documentFile(res);
    if (!file) return;
    const auto j = body(req, res);
    if (!j) return;
    tqvmovie::MovieOptions o;
    try {
      o = movieOptions(*j);
    } catch (const std::exception& e) {
      return answer(res, 400, e.what());
    }
    const bool webm = j->value("format", std::string("mp4")) == "webm";
    // A display sent by the page wins. Otherwise the one stored in the file is used, and if it
    // cannot be read the movie is still made, without a display.
    if (!o.display) {
      try {
        o.display = tqvserver::storedDisplayOf(tqv::TqvReader(*file));
      } catch (const std::exception&) {
      }
    }
    const std::string name = stem(*file) + "-" + o.dim + (webm ? ".webm" : ".mp4");
    try {
      const std::string id = Jobs::instance().start(
          "movie", name, webm ? "video/webm" : "video/mp4",
          [file = *file, o, webm](const fs::path& path, const std::function<void(uint64_t, uint64_t)>& progress) {
            // Captured values are const inside the lambda, so the progress callback is set on a
            // copy.
            tqvmovie::MovieOptions mo = o;
            mo.progress = progress;
            mo.force = true;
            // The container is passed on only through the file extension, while the job's result
            // is expected at the bare path; hence the rename once writing has succeeded.
            tqvmovie::writeMovie(file, path.string() + (webm ? ".webm" : ".mp4"), mo);
            fs::rename(path.string() + (webm ? ".webm" : ".mp4"), path);
          });
      tqvserver::sendJson(res, {{"job", id}});
    } catch (const TooManyJobs& e) {
      answer(res, 429, e.what());
    }
  });

  server.Post("/api/v1/export_job", [](const httplib::Request& req, httplib::Response& res) {
    const auto file = documentFile(res);
    if (!file) return;
    const auto j = body(req, res);
    if (!j) return;
    // A missing format means "ome-tiff"; any other name is refused before a job is started.
    if (j->value("format", std::string("ome-tiff")) != "ome-tiff") return answer(res, 400, "format: ome-tiff");
    tqvexport::ExportOptions o;
    try {
      if (j->contains("frames") && (*j)["frames"].is_string() && !(*j)["frames"].get<std::string>().empty())
        o.frames = tqvexport::parseFrameSelection((*j)["frames"].get<std::string>());
      // Limited as a 64-bit value before narrowing: 4294967296 would otherwise wrap to level 0,
      // whereas here it becomes 62.
      if (j->contains("level") && (*j)["level"].is_number_unsigned())
        o.level = static_cast<uint32_t>(std::min<uint64_t>((*j)["level"].get<uint64_t>(), 62));
      // Read during the request rather than in the job, so a file that cannot be read is answered
      // with 400 at once, and the job writes the annotations as they were at this moment.
      o.annotations = tqvserver::storedAnnotationsOf(tqv::TqvReader(*file), tqvannotations::kMaxTextBytes);
    } catch (const std::exception& e) {
      return answer(res, 400, e.what());
    }
    try {
      const std::string id = Jobs::instance().start(
          "ome-tiff", stem(*file) + ".ome.tif", "image/tiff",
          [file = *file, o](const fs::path& path, const std::function<void(uint64_t, uint64_t)>& progress) {
            tqvexport::ExportOptions eo = o;
            eo.progress = progress;
            eo.force = true;
            tqvexport::exportOmeTiff(file, path.string(), eo);
          });
      tqvserver::sendJson(res, {{"job", id}});
    } catch (const TooManyJobs& e) {
      answer(res, 429, e.what());
    }
  });

  // The pattern admits only ids of 16 lowercase hex digits; other paths do not reach this handler.
  server.Get(R"(/api/v1/jobs/([0-9a-f]{16}))", [](const httplib::Request& req, httplib::Response& res) {
    const auto s = Jobs::instance().status(req.matches[1]);
    if (!s) return answer(res, 404, "no such job");
    json j = {{"state", s->state}, {"done", s->done}, {"total", s->total}, {"kind", s->kind}, {"name", s->fileName}};
    if (!s->error.empty()) j["error"] = s->error;
    tqvserver::sendJson(res, j);
  });

  server.Get(R"(/api/v1/jobs/([0-9a-f]{16})/result)", [](const httplib::Request& req, httplib::Response& res) {
    const std::string id = req.matches[1];
    // The status is fetched before the result is taken, because the file name and content type are
    // still needed for the headers afterwards. Checking the state first also means an unfinished
    // job is answered with 409 and its result stays untouched.
    const auto s = Jobs::instance().status(id);
    if (!s) return answer(res, 404, "no such job");
    if (s->state != "done")
      return answer(res, 409, "the job is " + s->state + (s->error.empty() ? "" : ": " + s->error));
    const auto path = Jobs::instance().takeResult(id);
    // Still possible after the check above, when another request has taken the result in between.
    if (!path) return answer(res, 404, "no such job");
    // Streamed from the open file, which is unlinked at once: handed out once, then gone, and a
    // result of gigabytes is never held in memory.
    auto f = std::make_shared<std::ifstream>(*path, std::ios::binary);
    std::error_code ec;
    // The size must be read before the file is removed. remove() then overwrites ec, so a failed
    // size query is recognised by its return value of -1 instead.
    const auto size = fs::file_size(*path, ec);
    fs::remove(*path, ec);
    if (!*f || size == static_cast<std::uintmax_t>(-1)) return answer(res, 500, "the job's result cannot be read");
    res.set_header("Content-Disposition", "attachment; filename=\"" + s->fileName + "\"");
    res.set_header("Cache-Control", "no-store");
    // The provider's copy of the shared pointer keeps the stream open after this handler returns.
    res.set_content_provider(static_cast<size_t>(size), s->contentType,
                             [f](size_t offset, size_t length, httplib::DataSink& sink) {
                               // At most 1 MiB is sent per call, and the server calls again with
                               // the next offset. Reading nothing returns false, which ends the
                               // transfer instead of repeating it forever.
                               std::vector<char> buf(std::min<size_t>(length, size_t{1} << 20));
                               f->seekg(static_cast<std::streamoff>(offset));
                               f->read(buf.data(), static_cast<std::streamsize>(buf.size()));
                               const auto got = static_cast<size_t>(f->gcount());
                               return got > 0 && sink.write(buf.data(), got);
                             });
  });

  // Cancelling answers 404 when cancel() reports false for the id.
  server.Delete(R"(/api/v1/jobs/([0-9a-f]{16}))", [](const httplib::Request& req, httplib::Response& res) {
    if (!Jobs::instance().cancel(req.matches[1])) return answer(res, 404, "no such job");
    tqvserver::sendJson(res, {{"cancelled", true}});
  });
}

}  // namespace tqvjobs
