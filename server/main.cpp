// tqv-serve: the viewer server without a window, for any browser, scripts and tests.
//   tqv-serve [--port N] [--key K] [--debug] [FILE]
// Binds 127.0.0.1 (a free port unless --port is given), opens FILE (or the no-document state),
// prints the viewer page's address with the access key as its first line on standard output and
// the base address as its second, then serves until SIGINT/SIGTERM. The key is a fresh random one
// unless --key or the environment variable TQV_SERVE_KEY gives it.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "jobs/job_routes.h"
#include "server/models/document.h"
#include "server/routes/params.h"
#include "server/utils/resources.h"
#include "server/utils/timer.h"
#include "server/viewer_server.h"
#include "tqvfile/errors.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: tqv-serve [--port N] [--key K] [--debug] [--res DIR] [FILE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  tqvserver::ServerOptions options;
  std::optional<std::string> file;
  std::optional<std::string> res;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--debug") {
      options.debug = true;
    } else if (a == "--port" && i + 1 < argc) {
      try {
        options.port = static_cast<int>(tqvserver::parseDecimal(argv[++i]));
      } catch (const std::exception&) {
        return usage();
      }
    } else if (a == "--key" && i + 1 < argc) {
      options.key = argv[++i];
      if (!tqvserver::validAccessKey(options.key)) {
        std::fprintf(stderr, "tqv-serve: --key: 16 to 256 characters of A-Z a-z 0-9 . _ ~ -\n");
        return 2;
      }
    } else if (a == "--res" && i + 1 < argc) {
      res = argv[++i];
    } else if (a == "-h" || a == "--help") {
      usage();
      return 0;
    } else if (!a.empty() && a[0] == '-') {
      return usage();
    } else if (!file) {
      file = a;
    } else {
      return usage();
    }
  }
  if (options.key.empty()) {
    if (const char* k = std::getenv("TQV_SERVE_KEY"); k && *k) {
      options.key = k;
      if (!tqvserver::validAccessKey(options.key)) {
        std::fprintf(stderr, "tqv-serve: TQV_SERVE_KEY: 16 to 256 characters of A-Z a-z 0-9 . _ ~ -\n");
        return 2;
      }
    }
  }
  options.resDir = res ? *res : tqvserver::findResDir(argv[0]);
  tqvserver::setDebugTiming(options.debug);

  // Block the stop signals in every thread; one thread waits for them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  try {
    if (file) {
      std::string abs = std::filesystem::absolute(*file).string();
      tqvserver::set_file_model(abs, tqvserver::shellProviderSettings());
    } else {
      tqvserver::set_file_model(std::nullopt, tqvserver::shellProviderSettings());
    }
  } catch (const tqv::OSError& e) {
    // The system's errors name their file themselves: "tqv-serve: FILE: No such file or directory".
    std::fprintf(stderr, "tqv-serve: %s\n", e.what());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tqv-serve: %s: %s\n", file ? file->c_str() : "", e.what());
    return 1;
  }

  options.extraRoutes.push_back(tqvjobs::registerJobRoutes);  // movies and exports as jobs
  tqvserver::ViewerServer server(options);
  try {
    server.bind();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tqv-serve: %s\n", e.what());
    return 1;
  }
  // The page's address with the key is the first line (people open it, scripts take the key from
  // it); the base address follows.
  std::printf("%s\n", server.pageAddress().c_str());
  std::printf("%s\n", server.baseAddress().c_str());
  std::fflush(stdout);

  std::thread waiter([&] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    server.stop();
  });
  bool ok = server.listen();
  // listen returned: either a signal stopped it, or serving failed; wake the waiter either way.
  if (!ok) pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  return ok ? 0 : 1;
}
