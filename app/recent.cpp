/*
 * Keeps the recent-file list as numbered keys in one section of the settings store. Each change
 * reads the whole list with recentFiles, edits the copy and writes the section anew through
 * storeList, so the numbering stays without gaps. Only the Config in memory changes; the caller
 * must call store to save it.
 */
#include "app/recent.h"

#include <algorithm>
#include <filesystem>
#include <optional>

namespace tqvapp {

namespace fs = std::filesystem;

namespace {

void storeList(Config& config, const std::vector<std::string>& files) {
  config.removeSection(kRecentSection);
  // Counts only the entries accepted, so a refused path leaves no gap and does not use up the
  // limit.
  std::size_t n = 0;
  for (const auto& f : files) {
    if (n == kRecentLimit) break;
    try {
      config.set(kRecentSection, "file" + std::to_string(n + 1), escapePercent(f));
      ++n;
    } catch (const std::exception&) {
      // A path with a line break (or surrounding blanks) has no one-line form: not remembered.
    }
  }
}

}  // namespace

std::vector<std::string> recentFiles(const Config& config) {
  std::vector<std::pair<std::size_t, std::string>> numbered;
  for (const auto& [key, stored] : config.storedItems(kRecentSection)) {
    if (key.size() < 5 || key.compare(0, 4, "file") != 0) continue;
    const std::string digits = key.substr(4);
    // At most three digits are taken, which also keeps std::stoul from overflowing.
    if (digits.size() > 3 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    std::optional<std::string> value;
    try {
      value = config.get(kRecentSection, key);
    } catch (const std::exception&) {
      continue;  // a hand-edited entry the store cannot read
    }
    if (!value || value->empty()) continue;
    numbered.emplace_back(std::stoul(digits), *value);
  }
  // Sorting by number puts file2 before file10, which text order would reverse.
  std::stable_sort(numbered.begin(), numbered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (auto& [n, path] : numbered)
    if (std::find(out.begin(), out.end(), path) == out.end()) out.push_back(std::move(path));
  return out;
}

void rememberRecentFile(Config& config, const std::string& path) {
  std::vector<std::string> files = recentFiles(config);
  // Paths are compared as plain text, so two spellings of one file count as two entries.
  files.erase(std::remove(files.begin(), files.end(), path), files.end());
  files.insert(files.begin(), path);
  storeList(config, files);
}

bool forgetRecentFile(Config& config, const std::string& path) {
  std::vector<std::string> files = recentFiles(config);
  auto end = std::remove(files.begin(), files.end(), path);
  if (end == files.end()) return false;
  files.erase(end, files.end());
  storeList(config, files);
  return true;
}

std::vector<std::string> existingRecentFiles(Config& config, bool* changed) {
  const std::vector<std::string> files = recentFiles(config);
  std::vector<std::string> kept;
  for (const auto& f : files) {
    std::error_code ec;
    if (fs::is_regular_file(f, ec)) kept.push_back(f);
  }
  // The section is rewritten whenever it is not already in its clean form, so a hand-edited
  // list settles into file1 … fileN too.
  const bool rewrite = kept.size() != files.size() || config.storedItems(kRecentSection).size() != files.size();
  // Three stored keys of which one is empty give only two paths, so the section is rewritten even
  // if both files exist.
  if (rewrite) storeList(config, kept);
  if (changed) *changed = rewrite;
  return kept;
}

}  // namespace tqvapp
