// Collects the library's warnings while alive, instead of letting them reach standard error.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tqvfile/log.h"

namespace tqvtest {

class WarningCapture {
 public:
  WarningCapture() {
    previous_ = tqv::setLogSink([this](tqv::LogLevel level, const std::string& m) {
      if (level == tqv::LogLevel::Warning) messages.push_back(m);
    });
  }
  ~WarningCapture() { tqv::setLogSink(std::move(previous_)); }
  WarningCapture(const WarningCapture&) = delete;
  WarningCapture& operator=(const WarningCapture&) = delete;

  std::vector<std::string> messages;

 private:
  tqv::LogSink previous_;
};

}  // namespace tqvtest
