#include "server/viewer_server.h"

#include <cxxabi.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <typeinfo>

#include "server/routes/annotations.h"
#include "server/routes/image.h"
#include "server/routes/measure.h"
#include "server/routes/objects.h"
#include "server/routes/plate.h"
#include "server/routes/route_support.h"
#include "server/routes/views.h"
#include "tqvfile/errors.h"

namespace tqvserver {

namespace {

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

// The workers that answer connections. Each connection holds its worker while it is open (a
// keep-alive connection between requests, or a client that sends its request slowly), so a
// fixed pool is used up by as many idle or slow connections as it has threads, and every other
// client then waits. Here a connection that finds no idle worker gets a thread of its own, up to
// a hard limit; threads beyond the core ones end after a while without work.
class ElasticPool : public httplib::TaskQueue {
 public:
  ElasticPool(size_t core, size_t limit) : limit_(std::max(core, limit)) {
    std::lock_guard lock(m_);
    for (size_t i = 0; i < core; ++i) startThread(true);
  }
  ~ElasticPool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::unique_lock lock(m_);
    jobs_.push_back(std::move(fn));
    if (idle_ < jobs_.size() && threads_ < limit_) startThread(false);
    cv_.notify_one();
  }

  void shutdown() override {
    std::unique_lock lock(m_);
    stopping_ = true;
    cv_.notify_all();
    done_.wait(lock, [this] { return threads_ == 0; });
  }

 private:
  // Caller holds m_ (or is the constructor).
  void startThread(bool core) {
    ++threads_;
    try {
      std::thread([this, core] { run(core); }).detach();
    } catch (const std::system_error&) {
      // No thread to be had (limits of the process): the work waits for one that is there.
      --threads_;
    }
  }

  void run(bool core) {
    std::unique_lock lock(m_);
    for (;;) {
      ++idle_;
      const bool woke =
          cv_.wait_for(lock, std::chrono::seconds(core ? 3600 : 10), [this] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty() && (stopping_ || (!woke && !core))) break;
      if (jobs_.empty()) continue;
      auto fn = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
    }
    if (--threads_ == 0) done_.notify_all();
  }

  const size_t limit_;
  std::mutex m_;
  std::condition_variable cv_, done_;
  std::deque<std::function<void()>> jobs_;
  size_t threads_ = 0, idle_ = 0;
  bool stopping_ = false;
};

// The log line of a request answered with 500: method, target (without its key), the error.
std::string errorLine(const httplib::Request& req, const std::string& type, const std::string& what) {
  return "ERROR: 500 " + logSafe(req.method, 16) + " " + logSafe(withoutKey(req.target)) + ": " + type + ": " +
         logSafe(what);
}

// Equal texts, in a time that does not depend on where they differ.
bool sameKey(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The value of cookie `name` in a Cookie header ("a=1; b=2"), or empty.
std::string_view cookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const size_t end = std::min(header.find(';'), header.size());
    std::string_view item = header.substr(0, end);
    header.remove_prefix(std::min(end + 1, header.size()));
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    if (item.size() > name.size() && item.substr(0, name.size()) == name && item[name.size()] == '=')
      return item.substr(name.size() + 1);
  }
  return {};
}

void refuse(httplib::Response& res, const char* message) {
  res.status = 403;
  res.set_content(std::string(R"({"error":")") + message + "\"}", "application/json");
}

}  // namespace

std::string newAccessKey() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for the access key");
  static const char* hex = "0123456789abcdef";
  std::string key;
  for (unsigned char b : bytes) {
    key += hex[b >> 4];
    key += hex[b & 15];
  }
  return key;
}

bool validAccessKey(std::string_view key) {
  if (key.size() < 16 || key.size() > 256) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '~' || c == '-';
  });
}

std::string withoutKey(std::string_view target) {
  std::string out(target);
  const size_t q = out.find('?');
  if (q == std::string::npos) return out;
  for (size_t at = q; at < out.size();) {
    const size_t start = at + 1;
    if (out.compare(start, 4, "key=") == 0) {
      const size_t end = std::min(out.find('&', start), out.size());
      out.replace(start + 4, end - start - 4, "***");
    }
    at = out.find('&', start);
    if (at == std::string::npos) break;
  }
  return out;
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

ViewerServer::ViewerServer(ServerOptions options)
    : options_(std::move(options)), server_(std::make_unique<httplib::Server>()) {
  if (options_.key.empty()) options_.key = newAccessKey();
  if (!validAccessKey(options_.key))
    throw std::invalid_argument("an access key is 16 to 256 characters of A-Z a-z 0-9 . _ ~ -");
  auto& s = *server_;
  const size_t workers =
      options_.workers ? options_.workers : std::max<size_t>(32, 4 * std::max(1u, std::thread::hardware_concurrency()));
  // Past the core workers, every connection that finds none idle gets a thread of its own.
  s.new_task_queue = [workers] { return new ElasticPool(workers, std::max<size_t>(1024, workers)); };
  // A client gets 5 s for each part of its request and 2 s between two requests on one connection.
  s.set_read_timeout(5, 0);
  s.set_write_timeout(5, 0);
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
  s.set_keep_alive_timeout(2);

  s.set_file_extension_and_mimetype_mapping("js", "application/javascript");
  s.set_file_extension_and_mimetype_mapping("css", "text/css");
  s.set_file_extension_and_mimetype_mapping("svg", "image/svg+xml");
  std::error_code ec;
  // The page's files are revalidated on every use, so an upgraded page is never stale.
  // No page of another origin may frame them: it could drive the viewer through its address.
  if (std::filesystem::is_directory(options_.resDir, ec))
    s.set_mount_point("/res", options_.resDir,
                      {{"Cache-Control", "no-cache"},
                       {"Content-Security-Policy", "frame-ancestors 'none'"},
                       {"X-Frame-Options", "DENY"}});
  // The server's root leads to the page (its access key, when given, goes along).
  s.Get("/", [](const httplib::Request& req, httplib::Response& res) {
    std::string target = "/res/index.html";
    if (req.has_param("key")) {
      const std::string key = req.get_param_value("key");
      if (validAccessKey(key)) target += "?key=" + key;
    }
    res.set_redirect(target, 302);
  });
  // API answers are not kept, except tiles, which say so themselves. A page whose address
  // carries the key gets it as a cookie, for the requests that cannot carry a header (images).
  s.set_post_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (req.path.rfind("/api/", 0) == 0) {
      // What the route read came from the file as it was when it was opened, or the answer
      // is an error: a file that shrank reads zeros where its bytes went (see FileMapping).
      if (auto used = takeRequestModel()) {
        try {
          used->provider()->check_unchanged();
        } catch (const tqv::FileChangedError& e) {
          res = httplib::Response();
          res.status = 500;
          res.set_content(e.what(), "text/plain");
          logError(errorLine(req, "tqv::FileChangedError", e.what()));
        }
      }
      if (!res.has_header("Cache-Control")) res.set_header("Cache-Control", "no-store");
    } else if (req.path.rfind("/res/", 0) == 0 && req.has_param("key") &&
               sameKey(req.get_param_value("key"), options_.key)) {
      res.set_header("Set-Cookie", keyCookieName() + "=" + options_.key + "; Path=/; HttpOnly; SameSite=Strict");
    }
  });

  // Only the loopback address or localhost with our own port may address this server, so a web
  // page cannot reach the open document through a DNS name that resolves to 127.0.0.1.
  s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    tRequestStart = std::chrono::steady_clock::now();
    // A request that failed before its answer was checked leaves no model for the next one.
    (void)takeRequestModel();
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
      if (req.path.rfind("/api", 0) == 0 && !apiAllowed(req, res)) return httplib::Server::HandlerResponse::Handled;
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
    std::string line = errorLine(req, type, what);
    if (options_.debug) {
      char ms[32];
      std::snprintf(ms, sizeof ms, " (%.3f ms)", requestMilliseconds());
      line += ms;
    }
    logError(line);
    res.set_content("Internal Server Error", "text/plain");
  });
  if (options_.debug)
    s.set_logger([](const httplib::Request& req, const httplib::Response& res) {
      std::printf("DEBUG: %s %s -> %d (%.3f ms)\n", req.method.c_str(), logSafe(withoutKey(req.target)).c_str(),
                  res.status, requestMilliseconds());
      std::fflush(stdout);
    });
  registerImageRoutes(s);
  registerViewRoutes(s);
  registerPlateRoutes(s);
  registerMeasureRoutes(s);
  registerObjectRoutes(s);
  registerAnnotationRoutes(s);
  for (const auto& add : options_.extraRoutes) add(s);
  // Request bodies (long measurement queries) are small; a larger one is refused unread.
  // Annotation sets are the largest bodies (16 MiB); every other route keeps its own smaller limit.
  s.set_payload_max_length((size_t{16} << 20) + (size_t{64} << 10));
}

ViewerServer::~ViewerServer() { stop(); }

void ViewerServer::logError(const std::string& line) const {
  if (options_.errorLog) {
    options_.errorLog(line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
  }
}

bool ViewerServer::apiAllowed(const httplib::Request& req, httplib::Response& res) const {
  // A browser says where a request comes from: another site's page gets nothing, key or not.
  const std::string site = req.get_header_value("Sec-Fetch-Site");
  if (site == "cross-site") {
    refuse(res, "cross-site requests are refused");
    return false;
  }
  if (req.has_header("X-TQV-Key")) {
    if (sameKey(req.get_header_value("X-TQV-Key"), options_.key)) return true;
    refuse(res, "wrong access key");
    return false;
  }
  // The cookie travels with any request of the same host, whatever its port: a page another
  // server on this machine serves (same-site, not same-origin) does not get to use it.
  if (site != "same-site" && sameKey(cookieValue(req.get_header_value("Cookie"), keyCookieName()), options_.key))
    return true;
  refuse(res, "an access key is required: the header X-TQV-Key, or the viewer page opened with ?key=");
  return false;
}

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
