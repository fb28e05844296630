// tqv-viewer: the desktop application. Starts the viewer server on the loopback address and
// shows its page in a window.
//   tqv-viewer [--debug] [--automation] [--res DIR] [FILE]
//     --debug       port 8080, request log, tile timing, developer tools
//     --automation  lets a WebDriver session (WebKitWebDriver) drive the main window
//     --res DIR     the page's folder (default: the installed one, or the source tree's)
//     FILE          a .tqv file to open at start
// Exit status: 0 after the last window closed, 1 when start-up failed (settings, port), 2 for a
// wrong command line, 3 when no display could be opened.
#include <glib.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/config.h"
#include "app/shell.h"
#include "app/webview.h"
#include "jobs/job_routes.h"
#include "server/models/document.h"
#include "server/utils/resources.h"
#include "server/utils/timer.h"
#include "server/viewer_server.h"

namespace fs = std::filesystem;

namespace {

int usage(FILE* to) {
  std::fprintf(to, "usage: tqv-viewer [--debug] [--automation] [--res DIR] [FILE]\n");
  return to == stderr ? 2 : 0;
}

/// The pages' preferred languages from the user's locale, "en-US" last. With LANG=C.UTF-8 the
/// web view would otherwise report the language "C", which number formatting cannot use.
std::vector<std::string> preferredLanguages() {
  std::vector<std::string> out;
  for (const char* const* n = g_get_language_names(); *n; ++n) {
    std::string name = *n;
    if (name == "C" || name == "POSIX" || name.find_first_of(".@") != std::string::npos) continue;
    for (char& c : name)
      if (c == '_') c = '-';
    bool seen = false;
    for (const auto& o : out) seen = seen || o == name;
    if (!seen) out.push_back(name);
  }
  bool haveFallback = false;
  for (const auto& o : out) haveFallback = haveFallback || o == "en-US";
  if (!haveFallback) out.push_back("en-US");
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // GTK's own options (--display, ...) first; what is left is ours.
  tqvapp::parseToolkitArgs(&argc, &argv);
  bool debug = false;
  bool automation = false;
  std::optional<std::string> file;
  std::optional<std::string> res;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--debug") {
      debug = true;
    } else if (a == "--automation") {
      automation = true;
    } else if (a == "--res" && i + 1 < argc) {
      res = argv[++i];
    } else if (a == "-h" || a == "--help") {
      return usage(stdout);
    } else if (a.size() > 1 && a[0] == '-') {
      return usage(stderr);
    } else if (!file) {
      file = a;
    } else {
      return usage(stderr);
    }
  }
  std::signal(SIGPIPE, SIG_IGN);

  // Paths from the command line are the caller's; the working directory changes below.
  std::error_code ec;
  if (file) file = fs::absolute(*file, ec).lexically_normal().string();
  std::string resDir = res ? fs::absolute(*res, ec).string() : tqvserver::findResDir(argv[0]);
  // The resource folder (the one holding res/) becomes the working directory.
  fs::path resourceFolder = fs::path(resDir).parent_path();
  if (!resourceFolder.empty()) fs::current_path(resourceFolder, ec);

  try {
    tqvapp::init_config(tqvapp::kAppName);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tqv-viewer: %s\n", e.what());
    return 1;
  }

  tqvapp::ToolkitOptions toolkit;
  toolkit.automation = automation;
  toolkit.devTools = debug;
  toolkit.languages = preferredLanguages();
  if (!tqvapp::initToolkit(&argc, &argv, toolkit)) return 3;

  tqvserver::setDebugTiming(debug);
  tqvserver::ServerOptions options;
  options.host = "127.0.0.1";
  options.port = debug ? 8080 : 0;
  options.debug = debug;
  options.resDir = resDir;
  // A key of this start's own: no other account on the machine, and no page of another origin,
  // can use the server the window talks to.
  options.key = tqvserver::newAccessKey();
  // The server lives as long as the process: its thread is never joined, and the process ends
  // without stopping it, however many tiles are on their way.
  options.extraRoutes.push_back(tqvjobs::registerJobRoutes);  // movies and exports as jobs
  auto* server = new tqvserver::ViewerServer(options);
  try {
    // Binding here (port 0 lets the system pick a free port for this very socket) means a port
    // that is taken ends the start-up with a message, instead of a window whose page never loads.
    server->bind();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tqv-viewer: %s: %s\n", e.what(),
                 debug ? "port 8080 is in use (another server started with --debug?)" : "no free port");
    return 1;
  }
  std::thread([server] {
    if (!server->listen()) std::fprintf(stderr, "tqv-viewer: the viewer server stopped serving\n");
  }).detach();
  if (debug) std::printf("tqv-viewer: serving %s from %s\n", server->pageAddress().c_str(), resDir.c_str());

  auto* api = new tqvapp::Api(server->baseAddress(), server->key());
  api->createMainWindow();
  // Once the loop runs, the start step opens FILE (or sets the no-document state) off the UI thread.
  tqvapp::postToUiThread([api, file] { std::thread([api, file] { api->init(file); }).detach(); });
  tqvapp::runLoop();

  // The last window has closed. Threads still answering requests or bridge calls are not
  // waited for: the process ends now.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(0);
}
