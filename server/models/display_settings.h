// The display a user set up for a file (windows, colours, maps, visible channels and layers,
// layer styles), stored as the page's JSON text in the per-user settings folder, under display/:
// one file per open file (named by the SHA-256 of its absolute path) or per set of channel names
// (the SHA-256 of the names, one per line), so a display can be the default for every file with
// the same channels. Files are replaced whole through a temporary file, never half written.
#pragma once

#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tqv {
class TqvReader;
}

namespace tqvserver {

enum class DisplayScope { File, Channels };

/// "file" or "channels"; ValueError "Unknown display settings scope: TEXT" otherwise.
DisplayScope displayScopeNamed(std::string_view name);

/// The largest JSON text stored.
inline constexpr size_t kMaxDisplaySettingsBytes = 256 * 1024;

/// The lower-case hexadecimal SHA-256 of text.
std::string sha256Hex(std::string_view text);

/// The key of the open file's display: SHA-256 of its absolute path (File) or of its channel
/// names joined by line feeds (Channels).
std::string displaySettingsKey(const tqv::TqvReader& r, DisplayScope scope);

/// The settings files in one folder; keys are 64 hexadecimal digits (anything else is refused,
/// so a key can never name a path outside the folder).
class DisplaySettingsStore {
 public:
  explicit DisplaySettingsStore(std::filesystem::path folder, size_t maxBytes = kMaxDisplaySettingsBytes)
      : folder_(std::move(folder)), maxBytes_(maxBytes) {}
  /// The stored text, or nothing.
  std::optional<std::string> load(const std::string& key) const;
  /// Stores the text (created folder, temporary file, flushed to disk, renamed over the old one).
  void store(const std::string& key, std::string_view text) const;
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path pathOf(const std::string& key) const;
  std::filesystem::path folder_;
  size_t maxBytes_;
};

/// The display the viewer opens the file with: its own stored display, else the default of
/// files with the same channels (when the file has no display of its own, or was reset before
/// that default was stored); none when neither applies. Unreadable records count as absent.
std::optional<nlohmann::json> storedDisplayOf(const tqv::TqvReader& r);

/// The annotations kept with the file, in their stored form; none when none are (or the record
/// is unreadable). `maxBytes`: the largest record read.
std::optional<nlohmann::json> storedAnnotationsOf(const tqv::TqvReader& r, size_t maxBytes);

/// The folder the API stores displays in: display/ in the per-user settings folder, or the
/// folder given to useDisplaySettingsFolder.
std::filesystem::path displaySettingsFolder();
/// Makes the API use another folder (a test's scratch folder); nothing: the per-user folder.
void useDisplaySettingsFolder(std::optional<std::filesystem::path> folder);

/// The folder annotations are kept in, one file per image file by the same key as its display:
/// annotations/ in the per-user settings folder, or the folder given to useAnnotationsFolder.
std::filesystem::path annotationsFolder();
void useAnnotationsFolder(std::optional<std::filesystem::path> folder);

}  // namespace tqvserver
