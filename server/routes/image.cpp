#include "server/routes/image.h"

#include <sys/socket.h>

#include <cctype>
#include <cmath>
#include <filesystem>
#include <thread>

#include "server/models/file.h"
#include "server/routes/params.h"

namespace tqvserver {

namespace {

std::shared_ptr<SimpleOneFileModel> currentModel() {
  auto m = get_file_model();
  if (!m) throw std::runtime_error("No document is open");
  return m;
}

// Non-finite numbers have no JSON form: the answer fails instead of sending null.
void checkFinite(const json& j) {
  if (j.is_number_float()) {
    if (!std::isfinite(j.get<double>())) throw std::runtime_error("Out of range float values are not JSON compliant");
  } else if (j.is_structured()) {
    for (const auto& e : j) checkFinite(e);
  }
}

void sendJson(httplib::Response& res, const json& body) {
  checkFinite(body);
  res.status = 200;
  res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict), "application/json");
}

// Missing required parameters are rejected before the route runs, naming each of them.
bool requireParams(const httplib::Request& req, httplib::Response& res, std::initializer_list<const char*> names) {
  nlohmann::json detail = nlohmann::json::array();
  for (const char* n : names)
    if (!req.has_param(n))
      detail.push_back({{"loc", {"query", n}}, {"msg", "field required"}, {"type", "value_error.missing"}});
  if (detail.empty()) return true;
  res.status = 422;
  res.set_content(nlohmann::json{{"detail", detail}}.dump(), "application/json");
  return false;
}

// loperc and hiperc are validated as numbers before the route runs, like required parameters.
bool optionalFloat(const httplib::Request& req, httplib::Response& res, const char* name, std::optional<double>& out,
                   nlohmann::json& detail) {
  if (!req.has_param(name)) return true;
  out = parseFloat(req.get_param_value(name));
  if (out) return true;
  detail.push_back({{"loc", {"query", name}}, {"msg", "value is not a valid float"}, {"type", "type_error.float"}});
  (void)res;
  return false;
}

}  // namespace

bool hostIsOurs(std::string_view host, int port) {
  const std::string suffix = ":" + std::to_string(port);
  if (host.size() <= suffix.size() || host.substr(host.size() - suffix.size()) != suffix) return false;
  std::string name(host.substr(0, host.size() - suffix.size()));
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name == "127.0.0.1" || name == "localhost";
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
    nlohmann::json detail = nlohmann::json::array();
    for (const char* n : {"doc_id", "seqindex"})
      if (!req.has_param(n))
        detail.push_back({{"loc", {"query", n}}, {"msg", "field required"}, {"type", "value_error.missing"}});
    std::optional<double> lo, hi;
    optionalFloat(req, res, "loperc", lo, detail);
    optionalFloat(req, res, "hiperc", hi, detail);
    if (!detail.empty()) {
      res.status = 422;
      res.set_content(nlohmann::json{{"detail", detail}}.dump(), "application/json");
      return;
    }
    const int64_t seqindex = parseDecimal(req.get_param_value("seqindex"));
    sendJson(res, currentModel()->get_auto_luts(req.get_param_value("doc_id"), seqindex, lo, hi));
  });
  server.Get("/api/v1/image_rgb_tile", [](const httplib::Request& req, httplib::Response& res) {
    if (!requireParams(req, res, {"doc_id", "seqindex", "reqpower", "tilex", "tiley"})) return;
    const int64_t seqindex = parseDecimal(req.get_param_value("seqindex"));
    const int64_t reqpower = parseDecimal(req.get_param_value("reqpower"));
    const int64_t tilex = parseDecimal(req.get_param_value("tilex"));
    const int64_t tiley = parseDecimal(req.get_param_value("tiley"));
    const int64_t selchannels =
        parseHex(req.has_param("selchannels") ? req.get_param_value("selchannels") : std::string("FFFFFFFF"));
    const int64_t selbins = parseHex(req.has_param("selbinlayers") ? req.get_param_value("selbinlayers") : "0");
    Luts luts;
    if (req.has_param("luts")) luts = classifyLuts(parseLutText(req.get_param_value("luts")));
    const bool mono = req.has_param("channelinmono") && parseDecimal(req.get_param_value("channelinmono")) != 0;
    std::optional<std::string> format;
    if (req.has_param("format")) format = req.get_param_value("format");
    auto tile = std::make_shared<TileImage>(currentModel()->get_image_rgb_tile(
        req.get_param_value("doc_id"), seqindex, reqpower, tilex, tiley, selchannels, static_cast<uint64_t>(selbins),
        luts, mono, std::move(format)));
    res.status = 200;
    res.set_chunked_content_provider(tile->mediaType, [tile](size_t offset, httplib::DataSink& sink) {
      if (offset < tile->bytes.size()) sink.write(tile->bytes.data() + offset, tile->bytes.size() - offset);
      sink.done();
      return true;
    });
  });
}

ViewerServer::ViewerServer(ServerOptions options) : options_(std::move(options)), server_(std::make_unique<httplib::Server>()) {
  auto& s = *server_;
  const size_t workers =
      options_.workers ? options_.workers : std::max<size_t>(32, 4 * std::max(1u, std::thread::hardware_concurrency()));
  s.new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
  // Without these a response waits ~40 ms for the peer's delayed ACK, and connections churn.
  s.set_tcp_nodelay(true);
  // The library's default options share the port with any later socket of the same user
  // (SO_REUSEPORT); this server's port is its own. The socket is kept to widen its backlog.
  s.set_socket_options([this](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    listenSocket_ = sock;
  });
  s.set_keep_alive_max_count(1000000);
  s.set_keep_alive_timeout(60);

  s.set_file_extension_and_mimetype_mapping("js", "application/javascript");
  s.set_file_extension_and_mimetype_mapping("css", "text/css");
  s.set_file_extension_and_mimetype_mapping("svg", "image/svg+xml");
  std::error_code ec;
  if (std::filesystem::is_directory(options_.resDir, ec)) s.set_mount_point("/res", options_.resDir);

  // Only the loopback address or localhost with our own port may address this server, so a web
  // page cannot reach the open document through a DNS name that resolves to 127.0.0.1.
  s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (hostIsOurs(req.get_header_value("Host"), port_)) {
      // Static files: no path that could climb out of the folder, whatever the file system
      // would make of it.
      if (req.path.rfind("/res", 0) == 0 &&
          (req.path.find("..") != std::string::npos || req.path.find('\\') != std::string::npos ||
           req.path.find('\0') != std::string::npos)) {
        res.status = 404;
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
    }
    res.status = 403;
    res.set_content("Forbidden", "text/plain");
    return httplib::Server::HandlerResponse::Handled;
  });
  s.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
    res.status = 500;
    std::string what = "Internal Server Error";
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    (void)what;  // not shown to the page: the framework's plain error body serves
    res.set_content("Internal Server Error", "text/plain");
  });
  if (options_.debug)
    s.set_logger([](const httplib::Request& req, const httplib::Response& res) {
      std::printf("DEBUG: %s %s -> %d\n", req.method.c_str(), req.target.c_str(), res.status);
      std::fflush(stdout);
    });
  registerImageRoutes(s);
}

ViewerServer::~ViewerServer() { stop(); }

int ViewerServer::bind() {
  if (options_.port == 0) {
    port_ = server_->bind_to_any_port(options_.host);
  } else {
    port_ = server_->bind_to_port(options_.host, options_.port) ? options_.port : -1;
  }
  if (port_ < 0) throw std::runtime_error("cannot bind " + options_.host + ":" + std::to_string(options_.port));
  // A page (or a load test) opens its connections at once; the library listens with a backlog
  // of 5, beyond which connection attempts wait a second for their retry.
  if (listenSocket_ >= 0) ::listen(listenSocket_, SOMAXCONN);
  return port_;
}

bool ViewerServer::listen() { return server_->listen_after_bind(); }

void ViewerServer::stop() {
  if (server_) server_->stop();
}

}  // namespace tqvserver
