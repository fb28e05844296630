/*
 * Sends log messages to a replaceable sink, or to stderr when none is set, and renders names with
 * unprintable bytes as plain ASCII. Replacing the sink and delivering a message take the same
 * mutex.
 */
#include "tqvfile/log.h"

#include <cstdio>
#include <mutex>

#include "tqvfile/errors.h"

namespace tqv {

std::atomic<bool> TqvLoggerEnabled{false};

namespace {
std::mutex& sinkMutex() {
  static std::mutex m;
  return m;
}
LogSink& sink() {
  static LogSink s;
  return s;
}
}  // namespace

LogSink setLogSink(LogSink s) {
  std::lock_guard lock(sinkMutex());
  LogSink old = std::move(sink());
  sink() = std::move(s);
  return old;
}

void tqvLog(LogLevel level, const std::string& message) {
  // Warnings pass even while logging is switched off.
  if (level != LogLevel::Warning && !TqvLoggerEnabled.load(std::memory_order_relaxed)) return;
  // The sink runs with this non-recursive lock held, so it must not log or replace the sink
  // itself.
  std::lock_guard lock(sinkMutex());
  if (sink()) {
    sink()(level, message);
    return;
  }
  static const char* const kNames[] = {"DEBUG", "INFO", "WARNING"};
  std::fprintf(stderr, "%s:tqvfile:%s\n", kNames[static_cast<int>(level)], message.c_str());
}

std::string chunkNameText(const std::string& name) {
  std::string out;
  out.reserve(name.size());
  static const char* const kHex = "0123456789abcdef";
  for (unsigned char c : name) {
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace tqv
