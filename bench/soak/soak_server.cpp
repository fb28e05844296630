// tqv-soak-server: the viewer server for the load test's soak mode. It serves FILE_A and,
// every --interval-ms milliseconds, replaces the open document, alternating with FILE_B (the
// same content under another name), as a user opening files while the page keeps asking.
//
//   tqv-soak-server [--port N] [--interval-ms 100] [--warmup 5] [--window 10] [--seconds S] FILE_A FILE_B
//
// The base address is the first line on standard output. Serving ends on SIGINT/SIGTERM, or
// after --seconds (0: no limit); then it prints the requests by status, the 500s by reason, the
// count of 500s whose reason is not the no-document one (the short window while a document is
// being replaced), and the resident memory under load after warm-up (the median of the readings
// in the --window seconds from --warmup seconds after the first request on) and at the end (the
// median of the last --window seconds under load, and once idle), with the growth in percent
// (the larger of the two end readings against the first).
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/models/document.h"
#include "server/routes/params.h"
#include "server/utils/resources.h"
#include "server/viewer_server.h"

namespace {

using Clock = std::chrono::steady_clock;

// The message of the error every query gives while no document is open.
constexpr const char* kNoDocumentMessage = "No document is open";

int usage() {
  std::fprintf(stderr,
               "usage: tqv-soak-server [--port N] [--interval-ms MS] [--warmup S] [--window S] [--seconds S] FILE_A "
               "FILE_B\n");
  return 2;
}

// A "Vm…:" figure of this process in KiB (VmRSS: resident now, VmHWM: the peak), or -1.
long statusKiB(const std::string& key = "VmRSS:") {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
  }
  return -1;
}

// The reason part of an error line "ERROR: 500 METHOD TARGET: TYPE: MESSAGE": "TYPE: MESSAGE".
// A target has no spaces, so the reason starts after the first ": " that follows it.
std::string reasonOf(const std::string& line) {
  const std::string prefix = "ERROR: 500 ";
  size_t from = line.rfind(prefix, 0) == 0 ? prefix.size() : 0;
  const size_t space = line.find(' ', from);  // after the method
  if (space != std::string::npos) from = space + 1;
  const size_t sep = line.find(": ", from);
  return sep == std::string::npos ? line : line.substr(sep + 2);
}

// Whether a reason "TYPE: MESSAGE" carries the no-document message.
bool isNoDocument(const std::string& reason) {
  const std::string tail = std::string(": ") + kNoDocumentMessage;
  return reason.size() >= tail.size() && reason.compare(reason.size() - tail.size(), tail.size(), tail) == 0;
}

struct Tally {
  std::mutex mutex;
  std::map<std::string, uint64_t> reasons;  // 500s by reason
  std::map<int, uint64_t> statuses;         // every answer by status
  std::optional<Clock::time_point> firstRequest;
  uint64_t answered = 0;
};

}  // namespace

int main(int argc, char** argv) {
  tqvserver::ServerOptions options;
  std::vector<std::string> files;
  long intervalMs = 100;
  double warmupSeconds = 5;
  double windowSeconds = 10;
  double limitSeconds = 0;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string a = argv[i];
      const bool hasValue = i + 1 < argc;
      if (a == "--port" && hasValue) {
        options.port = static_cast<int>(tqvserver::parseDecimal(argv[++i]));
      } else if (a == "--interval-ms" && hasValue) {
        intervalMs = static_cast<long>(tqvserver::parseDecimal(argv[++i]));
      } else if (a == "--warmup" && hasValue) {
        warmupSeconds = std::stod(argv[++i]);
      } else if (a == "--window" && hasValue) {
        windowSeconds = std::stod(argv[++i]);
      } else if (a == "--seconds" && hasValue) {
        limitSeconds = std::stod(argv[++i]);
      } else if (!a.empty() && a[0] == '-') {
        return usage();
      } else {
        files.push_back(std::filesystem::absolute(a).string());
      }
    }
  } catch (const std::exception&) {
    return usage();
  }
  if (files.size() != 2 || intervalMs <= 0 || warmupSeconds < 0 || windowSeconds <= 0 || limitSeconds < 0)
    return usage();
  options.resDir = tqvserver::findResDir(argv[0]);

  // The stop signals are blocked in every thread; the swapping thread waits for them between
  // replacements.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  try {
    tqvserver::set_file_model(files[0], tqvserver::shellProviderSettings());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tqv-soak-server: %s: %s\n", files[0].c_str(), e.what());
    return 1;
  }

  Tally tally;
  options.errorLog = [&tally](const std::string& line) {
    std::lock_guard lock(tally.mutex);
    ++tally.reasons[reasonOf(line)];
  };
  tqvserver::ViewerServer server(options);
  server.http().set_logger([&tally](const httplib::Request&, const httplib::Response& res) {
    std::lock_guard lock(tally.mutex);
    ++tally.statuses[res.status];
    ++tally.answered;
    if (!tally.firstRequest) tally.firstRequest = Clock::now();
  });
  try {
    server.bind();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tqv-soak-server: %s\n", e.what());
    return 1;
  }
  // As tqv-serve: the page's address with the access key, then the base address.
  std::printf("%s\n%s\n", server.pageAddress().c_str(), server.baseAddress().c_str());
  std::fflush(stdout);

  // Resident memory at every replacement after warm-up while requests were being answered
  // (seconds since the first request, KiB).
  std::vector<std::pair<double, long>> samples;
  uint64_t answeredAtLastTick = 0;
  uint64_t swaps = 0, failedOpens = 0;
  std::string lastOpenError;
  std::thread swapper([&] {
    const auto start = Clock::now();
    const auto interval = std::chrono::milliseconds(intervalMs);
    auto next = start + interval;
    size_t which = 0;
    for (;;) {
      const auto now = Clock::now();
      if (limitSeconds > 0 && now - start >= std::chrono::duration<double>(limitSeconds)) break;
      if (next > now) {
        const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(next - now).count();
        timespec ts{static_cast<time_t>(wait / 1000000000), static_cast<long>(wait % 1000000000)};
        if (sigtimedwait(&stopSignals, nullptr, &ts) > 0) break;
      }
      next += interval;
      if (next < Clock::now()) next = Clock::now();  // an open that took longer than the interval
      which ^= 1;
      try {
        tqvserver::set_file_model(files[which], tqvserver::shellProviderSettings());
      } catch (const std::exception& e) {
        ++failedOpens;
        lastOpenError = e.what();
      }
      ++swaps;
      std::lock_guard lock(tally.mutex);
      if (tally.firstRequest && tally.answered != answeredAtLastTick) {
        const double t = std::chrono::duration<double>(Clock::now() - *tally.firstRequest).count();
        if (t >= warmupSeconds) samples.emplace_back(t, statusKiB());
      }
      answeredAtLastTick = tally.answered;
    }
    server.stop();
  });
  const bool ok = server.listen();
  if (!ok) pthread_kill(swapper.native_handle(), SIGTERM);
  swapper.join();

  const long endRss = statusKiB();
  const long peakRss = statusKiB("VmHWM:");
  std::lock_guard lock(tally.mutex);
  uint64_t total = 0, unexpected = 0, other = 0;
  for (const auto& [status, n] : tally.statuses) {
    total += n;
    if (status != 200 && status != 500) other += n;
  }
  std::printf("requests: %llu\n", static_cast<unsigned long long>(total));
  for (const auto& [status, n] : tally.statuses)
    std::printf("  status %d: %llu\n", status, static_cast<unsigned long long>(n));
  std::printf("document replacements: %llu (failed opens: %llu)\n", static_cast<unsigned long long>(swaps),
              static_cast<unsigned long long>(failedOpens));
  if (failedOpens) std::printf("  last open error: %s\n", lastOpenError.c_str());
  std::printf("500 by reason:\n");
  if (tally.reasons.empty()) std::printf("  none\n");
  for (const auto& [reason, n] : tally.reasons) {
    std::printf("  %llu  %s\n", static_cast<unsigned long long>(n), reason.c_str());
    if (!isNoDocument(reason)) unexpected += n;
  }
  std::printf("unexpected 500s: %llu\n", static_cast<unsigned long long>(unexpected));
  std::printf("other statuses: %llu\n", static_cast<unsigned long long>(other));
  // Requests in flight hold frames and tiles, so single readings under load scatter widely: the
  // medians of the readings in the first and the last --window seconds under load are compared.
  auto median = [](std::vector<long> v) -> long {
    if (v.empty()) return -1;
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  };
  std::vector<long> firstWindow, lastWindow;
  for (const auto& [t, kib] : samples) {
    if (t < samples.front().first + windowSeconds) firstWindow.push_back(kib);
    if (t > samples.back().first - windowSeconds) lastWindow.push_back(kib);
  }
  const long warm = median(firstWindow);
  const long loadedRss = median(lastWindow);
  std::printf("rss readings under load: %zu (medians over %g s)\n", samples.size(), windowSeconds);
  std::printf("rss after warm-up: %ld KiB\n", warm);
  std::printf("rss under load at end: %ld KiB\n", loadedRss);
  std::printf("rss at end: %ld KiB\n", endRss);
  std::printf("rss peak: %ld KiB\n", peakRss);
  // The growth counts the larger of the last reading under load and the idle one at the end, so
  // memory held by requests in flight at warm-up cannot hide a leak.
  const long last = std::max(loadedRss, endRss);
  if (warm > 0 && last > 0)
    std::printf("rss growth: %.1f %%\n", 100.0 * static_cast<double>(last - warm) / static_cast<double>(warm));
  else
    std::printf("rss growth: unknown (no request reached the warm-up)\n");
  std::fflush(stdout);
  return ok ? 0 : 1;
}
