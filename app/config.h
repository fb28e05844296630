// The per-user settings store: "settings.ini" under the company's and the application's folder,
// loaded once at start-up and written back on request.
//
// The INI dialect read here is deliberately strict, so that a damaged file is noticed instead of
// half-understood: "[section]" header lines, "key = value" (or "key: value") lines, blank lines,
// and whole-line comments starting with ';' or '#'. A key line before any section, a section or a
// key given twice (keys compare without case) or any other line fails loading with an error that
// names the file and the line. Values are kept as stored text; in it "%%" stands for one "%" and
// a lone "%" is an error when the value is read.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace tqvapp {

/// A settings file that is not in the form this store reads and writes.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// A settings folder or file the system refused; reads "cannot write settings: PATH: Not a
/// directory", like the messages of other command-line tools.
class SettingsFileError : public std::filesystem::filesystem_error {
 public:
  SettingsFileError(const std::string& what, const std::filesystem::path& path, std::error_code ec)
      : std::filesystem::filesystem_error(what, path, ec), text_(what + ": " + path.string() + ": " + ec.message()) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

class Config {
 public:
  /// Loads the settings of `app_name` (used unchanged in the folder name, blanks included). When
  /// no file exists its folder is created and the store starts with an empty "global" section;
  /// the file itself is only written by store(). Throws ConfigError for a malformed file,
  /// SettingsFileError (a std::filesystem::filesystem_error) when the folder cannot be
  /// created or the file not read.
  explicit Config(std::string app_name);

  /// The value of `key` in `section` with every "%%" read as "%", or `fallback` when the section
  /// or the key is missing. Throws ConfigError for a lone "%" in the stored text.
  std::optional<std::string> get(const std::string& section, const std::string& key,
                                 std::optional<std::string> fallback = std::nullopt) const;
  /// Sets the stored text (a caller storing a path doubles its "%" first). Adds the section
  /// when it is missing. Text that cannot be written as one INI line is refused.
  void set(const std::string& section, const std::string& key, const std::string& value);
  /// Whether set takes this value: one line without blanks at its ends (the file's values are
  /// read trimmed, so anything else would not read back).
  static bool storable(const std::string& value);
  /// Drops a section with all its keys (nothing happens when there is none).
  void removeSection(const std::string& section);
  /// The keys of a section with their stored text, in file order; empty for a missing section.
  std::vector<std::pair<std::string, std::string>> storedItems(const std::string& section) const;
  /// Writes every section and key, replacing the file. The text goes to a temporary file beside
  /// it first, which then replaces the file, so a failed write never leaves half a file.
  void store() const;

  const std::string& ini_filename() const { return ini_filename_; }
  /// The application's temporary folder (not created); only defined on Windows, elsewhere
  /// tqv::NotImplementedError.
  std::string temp_folder() const;
  const std::string& app_name() const { return app_name_; }

  /// The stored text form: "[section]", "key = value" lines, an empty line after each section.
  std::string toText() const;

 private:
  using Section = std::pair<std::string, std::vector<std::pair<std::string, std::string>>>;
  void parse(const std::string& text);
  Section* findSection(const std::string& name);
  const Section* findSection(const std::string& name) const;

  std::string app_name_;
  std::string ini_filename_;
  std::vector<Section> sections_;
};

/// Where the settings of `app_name` live on this system; throws tqv::NotImplementedError on
/// systems without a known place.
std::string settingsPath(const std::string& app_name);

/// "%" doubled, the form a path is stored in.
std::string escapePercent(const std::string& text);

/// Creates the process-wide store for `app_name` (none for an absent name); errors of the
/// construction propagate and leave no store.
void init_config(std::optional<std::string> app_name);
/// The process-wide store, or null.
std::shared_ptr<Config> get_config();

}  // namespace tqvapp
