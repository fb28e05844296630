// The list of recently opened files, kept in the settings store in a section of its own:
//
//   [recent_files]
//   file1 = /data/newest.tqv
//   file2 = /data/50%%done/older.tqv
//
// newest first, at most kRecentLimit entries, each path stored the way the store keeps paths
// (every "%" doubled). The store itself is not thread-safe: callers serialise access.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "app/config.h"

namespace tqvapp {

inline constexpr const char* kRecentSection = "recent_files";
inline constexpr std::size_t kRecentLimit = 10;

/// The stored list, newest first. Keys other than file1 … fileN, empty values and values the
/// store cannot read (a lone "%") are skipped, as are repeats of a path already listed.
std::vector<std::string> recentFiles(const Config& config);

/// Puts `path` at the head of the list (taking it out of its old place) and keeps the newest
/// kRecentLimit entries. Paths that cannot be stored as one line are left out.
void rememberRecentFile(Config& config, const std::string& path);

/// Takes `path` out of the list; returns whether it was listed.
bool forgetRecentFile(Config& config, const std::string& path);

/// The files of the list that still exist as regular files; entries that do not are dropped
/// from the store (the caller decides whether to write it). `changed` tells whether the stored
/// section was rewritten.
std::vector<std::string> existingRecentFiles(Config& config, bool* changed = nullptr);

}  // namespace tqvapp
