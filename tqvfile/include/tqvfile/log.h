// The library's diagnostic log. Debug and info messages appear only while TqvLoggerEnabled is
// set; warnings (odd but harmless metadata) always reach the sink, which by default is stderr.
#pragma once

#include <atomic>
#include <functional>
#include <string>

namespace tqv {

enum class LogLevel { Debug, Info, Warning };

/// Diagnostic logging switch, off by default.
extern std::atomic<bool> TqvLoggerEnabled;

using LogSink = std::function<void(LogLevel, const std::string&)>;

/// Replaces where messages go; an empty sink restores stderr. Returns the previous sink.
LogSink setLogSink(LogSink sink);

void tqvLog(LogLevel level, const std::string& message);
inline void logDebug(const std::string& m) { tqvLog(LogLevel::Debug, m); }
inline void logInfo(const std::string& m) { tqvLog(LogLevel::Info, m); }
inline void logWarning(const std::string& m) { tqvLog(LogLevel::Warning, m); }

}  // namespace tqv
