/*
 * Finds the page folder by listing candidates in order of preference and taking the first that
 * holds an index.html. Filesystem queries here report through error codes, so an unreadable place
 * is passed over.
 */
#include "server/utils/resources.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>
#include <vector>

namespace tqvserver {

namespace {

namespace fs = std::filesystem;

// The running executable's folder: /proc/self/exe is exact even when argv0 is a bare name
// found on PATH.
std::optional<fs::path> exeDir(const char* argv0) {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // A successful canonical call clears ec, so the next test judges whichever lookup ran last.
  if (ec && argv0) exe = fs::canonical(fs::path(argv0), ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe.parent_path();
}

bool isPageFolder(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p / "index.html", ec);
}

}  // namespace

std::string findResDir(const char* argv0) {
  std::vector<fs::path> candidates;
  if (auto dir = exeDir(argv0)) {
    candidates.push_back(*dir / ".." / "share" / "tqv-viewer" / "res");
    candidates.push_back(*dir / "res");
  }
#ifdef TQV_SOURCE_RES_DIR
  candidates.emplace_back(TQV_SOURCE_RES_DIR);
#endif
  std::error_code ec;
  for (fs::path p = fs::current_path(ec); !ec && !p.empty(); p = p.parent_path()) {
    candidates.push_back(p / "res");
    // The root's parent path is the root itself, so without this break the loop would never end.
    if (p == p.root_path()) break;
  }
  for (const auto& c : candidates)
    if (isPageFolder(c)) return fs::weakly_canonical(c, ec).string();
  return "res";
}

}  // namespace tqvserver
