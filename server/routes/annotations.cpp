/*
 * Serves the open file's annotation set from one JSON text per document key in a settings store,
 * and writes changes back to it. A read goes from the key through loadSet to sendSet; a change
 * goes from the request body through parseImport, an optional merge and validate to the store,
 * then answers with the resulting set. Both take storeMutex around their use of the store, and a
 * change keeps it from load to store, so that of two merges at once neither loses the other's
 * items.
 */
#include "server/routes/annotations.h"

#include <httplib.h>

#include <mutex>
#include <string>

#include "annotations/annotations.h"
#include "server/models/display_settings.h"
#include "server/models/document.h"
#include "server/routes/params.h"
#include "server/routes/route_support.h"

namespace tqvserver {

namespace {

namespace ta = tqvannotations;

// Reading, changing and storing one file's annotations is one step at a time in this process;
// the file is replaced whole, so a reader elsewhere never sees half of it.
std::mutex& storeMutex() {
  // One mutex serves every key, so changes to different files also wait for each other.
  static std::mutex m;
  return m;
}

void answerDetail(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(nlohmann::json{{"detail", text}}.dump(), "application/json");
}

DisplaySettingsStore annotationStore() { return DisplaySettingsStore(annotationsFolder(), ta::kMaxTextBytes); }

// A key with nothing stored gives an empty set, so a first merge needs no special case. Parsing
// with exceptions off yields a discarded value for bad JSON, which becomes an AnnotationError
// here.
ta::AnnotationSet loadSet(const std::string& key) {
  const std::optional<std::string> text = annotationStore().load(key);
  if (!text) return {};
  const nlohmann::json value = nlohmann::json::parse(*text, nullptr, false);
  if (value.is_discarded()) throw ta::AnnotationError("the stored annotations are damaged");
  return ta::fromJson(value);
}

void sendSet(httplib::Response& res, const ta::AnnotationSet& set, const std::string& format) {
  if (format == "geojson") {
    res.set_content(ta::toGeoJson(set).dump(), "application/geo+json");
  } else if (format == "imagej") {
    res.set_content(ta::toImageJZip(set), "application/zip");
    res.set_header("Content-Disposition", "attachment; filename=\"annotations.zip\"");
  } else {
    sendJson(res, ta::toJson(set));
  }
}

std::string formatOf(const httplib::Request& req) {
  const std::string f = req.has_param("format") ? req.get_param_value("format") : "json";
  if (f != "json" && f != "geojson" && f != "imagej")
    throw ParamError("format must be json, geojson or imagej: " + f.substr(0, 40));
  return f;
}

}  // namespace

void registerAnnotationRoutes(httplib::Server& server) {
  server.Get("/api/v1/annotations", [](const httplib::Request& req, httplib::Response& res) {
    if (!requireParams(req, res, {"doc_id"})) return;
    const std::string format = formatOf(req);
    const auto model = currentModel();
    const std::string key = displaySettingsKey(model->provider()->reader(), DisplayScope::File);
    ta::AnnotationSet set;
    {
      std::lock_guard lock(storeMutex());
      set = loadSet(key);
    }
    sendSet(res, set, format);
  });

  // PUT replaces the stored set; POST with merge=1 adds to it (names made unique). The body is a
  // native JSON set, GeoJSON, an ImageJ ROI zip or one .roi file. A body that is none of them
  // changes nothing and is answered 400 with what is wrong.
  const auto change = [](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& content) {
    // The body is read before any answer is given, but its size is judged only after the
    // parameters and the merge rule: a POST without merge=1 gets 400 even when its body is too
    // large.
    const std::optional<std::string> body = bodyUpTo(req, content, ta::kMaxTextBytes);
    if (!requireParams(req, res, {"doc_id"})) return;
    const bool merge = req.method == "POST";
    if (merge && !(req.has_param("merge") && req.get_param_value("merge") == "1"))
      return answerDetail(res, 400, "POST adds annotations: give merge=1 (PUT replaces them)");
    if (!body) return answerDetail(res, 413, "Annotations larger than 16 MiB");
    ta::AnnotationSet incoming;
    try {
      incoming = ta::parseImport(*body);
    } catch (const ta::AnnotationError& e) {
      return answerDetail(res, 400, e.what());
    }
    const auto model = currentModel();
    const std::string key = displaySettingsKey(model->provider()->reader(), DisplayScope::File);
    ta::AnnotationSet result;
    {
      std::lock_guard lock(storeMutex());
      if (merge) {
        // This load stands outside the try blocks: damaged stored text throws out of the handler
        // instead of being blamed on the request, and is not overwritten. PUT does not load, so
        // such text does not stop it.
        result = loadSet(key);
        for (ta::Annotation& a : incoming.items) {
          // Names are compared with the growing result, so two incoming items of the same name
          // also end up different. An unnamed item starts from the name of its kind.
          a.name = ta::uniqueName(result, a.name.empty() ? std::string(ta::kindName(a.kind)) : a.name);
          result.items.push_back(std::move(a));
        }
        // emplace leaves an existing key alone: a class that already has a stored colour keeps it,
        // and only new classes take the incoming one.
        for (const auto& [k, c] : incoming.classColors) result.classColors.emplace(k, c);
      } else {
        result = std::move(incoming);
      }
      // The whole result is validated, not just the incoming items, and before storing, so a
      // refused change leaves the stored set as it was.
      try {
        ta::validate(result);
      } catch (const ta::AnnotationError& e) {
        return answerDetail(res, 400, e.what());
      }
      // The size is measured again on the text to be stored: a merged set, or a compact import
      // such as a zip, can exceed the limit that its body passed.
      const std::string text = ta::toJson(result).dump();
      if (text.size() > ta::kMaxTextBytes) return answerDetail(res, 413, "Annotations larger than 16 MiB");
      annotationStore().store(key, text);
    }
    sendJson(res, ta::toJson(result));
  };
  server.Put("/api/v1/annotations", change);
  server.Post("/api/v1/annotations", change);
}

}  // namespace tqvserver
