// The per-user settings folder the viewer and its desktop shell share: the company's and the
// application's folder under the user's configuration folder (on Linux
// $HOME/.config/Tessivane/TQV Viewer, on macOS $HOME/Library/Application Support/Tessivane/...,
// on Windows %APPDATA%\Tessivane\...).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tqvserver {

inline constexpr const char* kApplicationName = "TQV Viewer";

/// The folder for a given home (APPDATA on Windows) folder; fails (RuntimeError) unless that
/// folder is an absolute path, so that nothing is ever written relative to the working folder.
std::filesystem::path userSettingsFolderFor(const std::optional<std::string>& home,
                                            const std::string& appName = kApplicationName);

/// The folder of this process's user, from the environment.
std::filesystem::path userSettingsFolder(const std::string& appName = kApplicationName);

}  // namespace tqvserver
