#include "server/routes/image.h"

#include <cxxabi.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <typeinfo>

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

// Optional decimal parameter with a default.
int64_t decimalOr(const httplib::Request& req, const char* name, int64_t def) {
  return req.has_param(name) ? parseDecimal(req.get_param_value(name)) : def;
}

// The query text of a request target (after "?"), as sent.
std::string_view queryOf(const std::string& target) {
  const size_t q = target.find('?');
  return q == std::string::npos ? std::string_view() : std::string_view(target).substr(q + 1);
}

std::string demangled(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && d ? std::string(d.get()) : std::string(name);
}

// When the request being answered on this worker thread started (set before routing).
thread_local std::chrono::steady_clock::time_point tRequestStart;

double requestMilliseconds() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - tRequestStart).count();
}

}  // namespace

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
  for (unsigned int i = 0; i < n && i < 16; ++i) {
    tag += hex[digest[i] >> 4];
    tag += hex[digest[i] & 15];
  }
  tag += '"';
  return tag;
}

bool etagMatches(std::string_view header, std::string_view etag) {
  size_t i = 0;
  while (i < header.size()) {
    while (i < header.size() && (header[i] == ' ' || header[i] == '\t' || header[i] == ',')) ++i;
    if (i >= header.size()) break;
    if (header[i] == '*') return true;
    if (header.compare(i, 2, "W/") == 0) i += 2;
    size_t end;
    if (i < header.size() && header[i] == '"') {
      end = header.find('"', i + 1);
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

std::string logSafe(std::string_view text, size_t limit) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (out.size() >= limit) {
      out += "... (" + std::to_string(text.size()) + " bytes)";
      break;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c >= 0x7F || c == '\\') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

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
    const int64_t selchannels =
        parseHex(req.has_param("selchannels") ? req.get_param_value("selchannels") : std::string("FFFFFFFF"));
    const int64_t selbins = parseHex(req.has_param("selbinlayers") ? req.get_param_value("selbinlayers") : "0");
    Luts luts;
    if (req.has_param("luts")) luts = classifyLuts(parseLutText(req.get_param_value("luts")));
    const bool mono = req.has_param("channelinmono") && parseDecimal(req.get_param_value("channelinmono")) != 0;
    std::optional<std::string> format;
    if (req.has_param("format")) format = req.get_param_value("format");
    const auto model = currentModel();
    // A tile is the same as long as the document's file and the query are: the browser may keep
    // it, and a request naming the tag it holds is answered 304 without rendering.
    std::optional<std::string> etag;
    if (const auto identity = model->provider()->document_identity()) {
      etag = tileEtag(*identity, queryOf(req.target));
      if (req.has_header("If-None-Match") && etagMatches(req.get_header_value("If-None-Match"), *etag)) {
        res.status = 304;
        res.set_header("ETag", *etag);
        res.set_header("Cache-Control", "private, max-age=3600");
        return;
      }
    }
    auto tile = std::make_shared<TileImage>(
        model->get_image_rgb_tile(req.get_param_value("doc_id"), seqindex, reqpower, tilex, tiley, selchannels,
                                  static_cast<uint64_t>(selbins), luts, mono, std::move(format)));
    res.status = 200;
    if (etag) {
      res.set_header("ETag", *etag);
      res.set_header("Cache-Control", "private, max-age=3600");
    }
    res.set_chunked_content_provider(tile->mediaType, [tile](size_t offset, httplib::DataSink& sink) {
      if (offset < tile->bytes.size()) sink.write(tile->bytes.data() + offset, tile->bytes.size() - offset);
      sink.done();
      return true;
    });
  });
}

ViewerServer::ViewerServer(ServerOptions options)
    : options_(std::move(options)), server_(std::make_unique<httplib::Server>()) {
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
  // Idle connections are closed after a few seconds, so stopping never waits long for them.
  s.set_keep_alive_timeout(5);

  s.set_file_extension_and_mimetype_mapping("js", "application/javascript");
  s.set_file_extension_and_mimetype_mapping("css", "text/css");
  s.set_file_extension_and_mimetype_mapping("svg", "image/svg+xml");
  std::error_code ec;
  // The page's files are revalidated on every use, so an upgraded page is never stale.
  if (std::filesystem::is_directory(options_.resDir, ec))
    s.set_mount_point("/res", options_.resDir, {{"Cache-Control", "no-cache"}});
  // API answers are not kept, except tiles, which say so themselves.
  s.set_post_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    if (req.path.rfind("/api/", 0) == 0 && !res.has_header("Cache-Control"))
      res.set_header("Cache-Control", "no-store");
  });

  // Only the loopback address or localhost with our own port may address this server, so a web
  // page cannot reach the open document through a DNS name that resolves to 127.0.0.1.
  s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    tRequestStart = std::chrono::steady_clock::now();
    if (hostIsOurs(req.get_header_value("Host"), port_)) {
      // Answers go uncompressed: over the loopback address compression only costs time (the
      // library's Brotli at its default quality takes seconds for the 3D view's script). The
      // request object is the library's own mutable one, handed to this hook as const.
      const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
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
  // A request that fails is answered with the plain 500 body; the reason goes to the error log
  // as one line, never with file contents (messages name positions and sizes, not bytes).
  s.set_exception_handler([this](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
    res.status = 500;
    std::string type = "unknown exception", what;
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      type = demangled(typeid(e).name());
      what = e.what();
    } catch (...) {
    }
    std::string line =
        "ERROR: 500 " + logSafe(req.method, 16) + " " + logSafe(req.target) + ": " + type + ": " + logSafe(what);
    if (options_.debug) {
      char ms[32];
      std::snprintf(ms, sizeof ms, " (%.3f ms)", requestMilliseconds());
      line += ms;
    }
    if (options_.errorLog) {
      options_.errorLog(line);
    } else {
      std::fprintf(stderr, "%s\n", line.c_str());
      std::fflush(stderr);
    }
    res.set_content("Internal Server Error", "text/plain");
  });
  if (options_.debug)
    s.set_logger([](const httplib::Request& req, const httplib::Response& res) {
      std::printf("DEBUG: %s %s -> %d (%.3f ms)\n", req.method.c_str(), logSafe(req.target).c_str(), res.status,
                  requestMilliseconds());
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
