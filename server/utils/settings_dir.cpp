/*
 * Works out the per-user settings folder for an application name; it only builds the path and
 * creates nothing. The environment is read in one function and the rules applied in the other,
 * which can thus be called with any home value.
 */
#include "server/utils/settings_dir.h"

#include <cstdlib>

#include "tqvfile/errors.h"

namespace tqvserver {

namespace fs = std::filesystem;

fs::path userSettingsFolderFor(const std::optional<std::string>& home, const std::string& appName) {
#if defined(_WIN32)
  const char* var = "APPDATA";
#else
  const char* var = "HOME";
#endif
  // An empty or relative value would make the result depend on the working directory.
  if (!home || home->empty() || !fs::path(*home).is_absolute())
    throw tqv::RuntimeError(std::string("no per-user settings folder: ") + var + " is not an absolute path");
  fs::path base(*home);
#if defined(_WIN32)
  // %APPDATA% is the configuration folder itself.
#elif defined(__APPLE__)
  base = base / "Library" / "Application Support";
#else
  base = base / ".config";
#endif
  return base / "Tessivane" / appName;
}

fs::path userSettingsFolder(const std::string& appName) {
#if defined(_WIN32)
  const char* value = std::getenv("APPDATA");
#else
  const char* value = std::getenv("HOME");
#endif
  // A null from getenv becomes an empty optional, since a std::string must not be built from null.
  return userSettingsFolderFor(value ? std::optional<std::string>(value) : std::nullopt, appName);
}

}  // namespace tqvserver
