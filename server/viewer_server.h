// The viewer's HTTP server on the loopback address: the API routes, the page's files under
// "/res", the Host check, error lines for failed requests and the worker pool.
#pragma once

#include <httplib.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tqvserver {

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 0;        // 0: a free port, taken by binding the listening socket itself
  bool debug = false;  // request log lines and tile timing
  std::string resDir = "res";
  size_t workers = 0;  // 0: a default that keeps a browser's and a load test's connections served
  /// The access key every /api/ request must carry (header X-TQV-Key, or the cookie the page's
  /// address sets). Empty: a fresh random key of 128 bits from the system's random source.
  std::string key;
  /// Where the line of every request that ends in status 500 goes (method, target, the
  /// exception's type and message; with debug, the request's duration). Empty: standard error.
  std::function<void(const std::string&)> errorLog;
  /// Routes of libraries built on this one (the jobs that write movies and exports), registered
  /// after the server's own.
  std::vector<std::function<void(httplib::Server&)>> extraRoutes;
};

/// Whether a Host header names this server: the loopback address or localhost (any case) with
/// its own port. Other names reach it only through DNS tricks and are refused.
bool hostIsOurs(std::string_view host, int port);

/// A fresh access key: 128 bits from the system's random source, as 32 lower-case hex digits.
std::string newAccessKey();

/// Whether text may serve as an access key: 16 to 256 characters of A-Z a-z 0-9 . _ ~ -
/// (safe in an address, a header and a cookie as they stand).
bool validAccessKey(std::string_view key);

/// A request target with the value of its "key" parameter replaced by "***", for log lines.
std::string withoutKey(std::string_view target);

/// Text safe for one log line: control and non-ASCII bytes escaped as \xNN, cut to limit bytes.
std::string logSafe(std::string_view text, size_t limit = 2000);

class ViewerServer {
 public:
  explicit ViewerServer(ServerOptions options);
  ~ViewerServer();
  // The handlers refer to this object.
  ViewerServer(const ViewerServer&) = delete;
  ViewerServer& operator=(const ViewerServer&) = delete;
  /// Binds the listening socket; returns the port. The socket listens from here on, so early
  /// requests wait in the backlog.
  int bind();
  /// Serves until stop(); returns false when serving failed.
  bool listen();
  void stop();
  int port() const { return port_; }
  std::string baseAddress() const { return "http://" + options_.host + ":" + std::to_string(port_); }
  /// The viewer page's address with the access key, the one address a person needs.
  std::string pageAddress() const { return baseAddress() + "/res/index.html?key=" + options_.key; }
  const std::string& key() const { return options_.key; }
  /// The cookie that carries the key for requests that cannot send a header (tile images).
  /// Cookies are kept per host, not per port, so two servers side by side name theirs apart.
  std::string keyCookieName() const { return "tqv_key_" + std::to_string(port_); }
  httplib::Server& http() { return *server_; }

 private:
  /// Whether an /api/ request may be answered; otherwise res holds the 403 answer.
  bool apiAllowed(const httplib::Request& req, httplib::Response& res) const;
  void logError(const std::string& line) const;

  ServerOptions options_;
  std::unique_ptr<httplib::Server> server_;
  int port_ = -1;
  int listenSocket_ = -1;
};

}  // namespace tqvserver
