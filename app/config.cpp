/*
 * Turns an INI file into an ordered list of sections, each an ordered list of key and value pairs,
 * and writes that list back. Loading runs in the constructor, which finds the path, reads the
 * whole text and hands it to the parser; afterwards lookups and changes touch memory alone until
 * store() replaces the file. Keys are trimmed and lowercased on every way in, so comparisons can
 * be exact, while values keep their doubled percent signs until get() reads them. One shared store
 * sits behind a mutex for the whole process.
 */
#include "app/config.h"

#include <fcntl.h>
#include <tqvfile/errors.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

namespace tqvapp {

namespace fs = std::filesystem;

namespace {

// An unset variable and an empty one both come back as "", so a caller needs one test for the two.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// "\n" is not among the blanks, so code that must refuse line breaks checks for them separately.
// "\r" is, which lets files with CRLF line ends read like the others.
std::string trim(const std::string& s) {
  const char* blanks = " \t\r\f\v";
  size_t b = s.find_first_not_of(blanks);
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(blanks);
  return s.substr(b, e - b + 1);
}

std::string lower(std::string s) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which
  // bytes of UTF-8 text can be where char is signed.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string inQuotes(const std::string& s) { return "\"" + s + "\""; }

std::mutex& configMutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<Config>& configSlot() {
  static std::shared_ptr<Config> c;
  return c;
}

}  // namespace

std::string settingsPath(const std::string& app_name) {
  // An unset, empty or relative variable would put the settings wherever the process runs (the
  // resource folder, for the installed application): refused instead.
#if defined(_WIN32)
  const char* var = "APPDATA";
#else
  const char* var = "HOME";
#endif
  const std::string home = env(var);
  if (home.empty() || !fs::path(home).is_absolute())
    throw ConfigError(std::string("no per-user settings folder: ") + var + " is not an absolute path");
#if defined(_WIN32)
  fs::path base = fs::path(home);
#elif defined(__APPLE__)
  fs::path base = fs::path(home) / "Library" / "Application Support";
#elif defined(__linux__)
  fs::path base = fs::path(home) / ".config";
#else
  (void)app_name;
  throw tqv::NotImplementedError("settings are not supported on this system");
#endif
#if defined(_WIN32) || defined(__APPLE__) || defined(__linux__)
  return (base / "Tessivane" / app_name / "settings.ini").string();
#endif
}

// The inverse of the decoding in get(): "50%done" becomes "50%%done" here and reads back as
// "50%done".
std::string escapePercent(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

// The path is computed from the member app_name_, not from the parameter, which has been moved
// from by then. This relies on app_name_ being declared before ini_filename_ in the class.
Config::Config(std::string app_name) : app_name_(std::move(app_name)), ini_filename_(settingsPath(app_name_)) {
  fs::path file(ini_filename_);
  std::error_code ec;
  if (!fs::exists(file, ec)) {
    if (file.has_parent_path()) {
      fs::create_directories(file.parent_path(), ec);
      if (ec) throw SettingsFileError("cannot create the settings folder", file.parent_path(), ec);
    }
    sections_.push_back({"global", {}});
    return;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) throw SettingsFileError("cannot read settings", file, std::error_code(errno, std::generic_category()));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw SettingsFileError("cannot read settings", file, std::error_code(EIO, std::generic_category()));
  parse(text.str());
  // An empty file, or one holding nothing but comments, loads without error and still gets its
  // "global" section.
  if (!findSection("global")) sections_.push_back({"global", {}});
}

void Config::parse(const std::string& text) {
  std::istringstream lines(text);
  std::string raw;
  size_t number = 0;
  // Points into sections_, whose growth may move the elements; it is therefore taken anew right
  // after each push_back.
  Section* current = nullptr;
  auto fail = [&](const std::string& what) {
    throw ConfigError("settings file " + ini_filename_ + ", line " + std::to_string(number) + ": " + what);
  };
  while (std::getline(lines, raw)) {
    ++number;
    std::string line = trim(raw);
    // Trimmed a second time because blanks may follow the mark, which hid them from the first
    // trim.
    if (number == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0) line = trim(line.substr(3));  // a UTF-8 byte-order mark
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      // A line of just "[" fails here, since its last character is "[" too. What passes has at
      // least two characters, so size() - 2 below cannot wrap around.
      if (line.back() != ']') fail("section header without closing \"]\"");
      std::string name = trim(line.substr(1, line.size() - 2));
      if (name.empty()) fail("section without a name");
      // Section names compare with case, unlike keys: "[A]" and "[a]" are two sections.
      if (findSection(name)) fail("section " + inQuotes(name) + " given twice");
      sections_.push_back({name, {}});
      current = &sections_.back();
      continue;
    }
    // The first of either delimiter splits the line, so "a = b:c" gives key "a" and value "b:c",
    // and "a:b=c" gives key "a" and value "b=c".
    size_t delim = line.find_first_of("=:");
    if (delim == std::string::npos) fail("line is neither a section header nor \"key = value\"");
    std::string key = lower(trim(line.substr(0, delim)));
    if (key.empty()) fail("value without a key");
    if (!current) fail("key " + inQuotes(key) + " before any section");
    for (const auto& kv : current->second)
      if (kv.first == key) fail("key " + inQuotes(key) + " given twice in section " + inQuotes(current->first));
    // Nothing after the delimiter is a valid, empty value. A ";" or "#" inside a value belongs to
    // it: "a = 1 ; x" stores "1 ; x".
    current->second.emplace_back(key, trim(line.substr(delim + 1)));
  }
}

// The returned pointer holds only until sections_ next grows or shrinks.
Config::Section* Config::findSection(const std::string& name) {
  for (auto& s : sections_)
    if (s.first == name) return &s;
  return nullptr;
}

const Config::Section* Config::findSection(const std::string& name) const {
  for (const auto& s : sections_)
    if (s.first == name) return &s;
  return nullptr;
}

// The fallback is returned untouched, without percent decoding. The section name must match
// exactly, while the key is normalised first.
std::optional<std::string> Config::get(const std::string& section, const std::string& key,
                                       std::optional<std::string> fallback) const {
  const Section* s = findSection(section);
  if (!s) return fallback;
  const std::string k = lower(trim(key));
  for (const auto& kv : s->second) {
    if (kv.first != k) continue;
    std::string out;
    const std::string& v = kv.second;
    // Pairs are consumed from the left: "%%%%" gives "%%", while "%%%" gives one "%" and then
    // throws on the third.
    for (size_t i = 0; i < v.size(); ++i) {
      if (v[i] != '%') {
        out += v[i];
      } else if (i + 1 < v.size() && v[i + 1] == '%') {
        out += '%';
        ++i;
      } else {
        throw ConfigError("settings file " + ini_filename_ + ": value of " + inQuotes(k) + " in section " +
                          inQuotes(section) + " has a lone \"%\" (write \"%%\" for a percent sign)");
      }
    }
    return out;
  }
  return fallback;
}

bool Config::storable(const std::string& value) {
  return value.find_first_of("\r\n") == std::string::npos && trim(value) == value;
}

// Every check comes before the first change, so a refused call leaves the store as it was. Percent
// signs are not checked here; a lone one shows up as an error in get().
void Config::set(const std::string& section, const std::string& key, const std::string& value) {
  const std::string k = lower(trim(key));
  const std::string sec = trim(section);
  auto oneLine = [](const std::string& s) { return s.find_first_of("\r\n") == std::string::npos; };
  if (sec.empty() || !oneLine(sec) || sec.find(']') != std::string::npos)
    throw tqv::ValueError("cannot store section name " + inQuotes(section));
  // Such keys would not survive a reload: "a:b" would come back as key "a", and a leading "[", ";"
  // or "#" would turn the line into a header or a comment.
  if (k.empty() || !oneLine(k) || k.find_first_of("=:") != std::string::npos || k[0] == '[' || k[0] == ';' ||
      k[0] == '#')
    throw tqv::ValueError("cannot store key " + inQuotes(key));
  if (!oneLine(value) || trim(value) != value)
    throw tqv::ValueError("cannot store a value with line breaks or surrounding blanks for key " + inQuotes(k));
  Section* s = findSection(sec);
  if (!s) {
    sections_.push_back({sec, {}});
    s = &sections_.back();
  }
  for (auto& kv : s->second) {
    // A known key keeps its place in the section; a new one goes to the end.
    if (kv.first == k) {
      kv.second = value;
      return;
    }
  }
  s->second.emplace_back(k, value);
}

void Config::removeSection(const std::string& section) {
  const std::string sec = trim(section);
  sections_.erase(std::remove_if(sections_.begin(), sections_.end(), [&](const Section& s) { return s.first == sec; }),
                  sections_.end());
}

// Returns a copy, so a caller may change the store while walking the result.
std::vector<std::pair<std::string, std::string>> Config::storedItems(const std::string& section) const {
  const Section* s = findSection(trim(section));
  return s ? s->second : std::vector<std::pair<std::string, std::string>>{};
}

// Comments and blank lines of a loaded file are not held in memory, so they are absent from this
// text.
std::string Config::toText() const {
  std::string out;
  for (const auto& [name, keys] : sections_) {
    out += "[" + name + "]\n";
    for (const auto& [k, v] : keys) out += k + " = " + v + "\n";
    out += "\n";
  }
  return out;
}

void Config::store() const {
  fs::path file(ini_filename_);
  if (file.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) throw SettingsFileError("cannot write settings", file.parent_path(), ec);
  }
  static std::atomic<unsigned> serial{0};
  // Kept in the same folder so that rename stays within one file system. Process id and counter
  // keep concurrent writers apart, as in "settings.ini.tmp-4711-0".
  fs::path temp = file;
  temp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
  auto systemError = [&](const char* what, const fs::path& p) {
    int err = errno;
    throw SettingsFileError(what, p, std::error_code(err, std::generic_category()));
  };
  // O_EXCL makes the call fail when the name already exists, rather than write into another file.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) systemError("cannot write settings", temp);
  const std::string text = toText();
  size_t done = 0;
  while (done < text.size()) {
    // write may take fewer bytes than offered; the loop carries on from the count already done.
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A result of 0 sets no errno, hence EIO. The code is saved because close and unlink may
      // overwrite errno, which systemError reads.
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(temp.c_str());
      errno = err;
      systemError("cannot write settings", temp);
    }
    done += static_cast<size_t>(n);
  }
  // The data is flushed before the rename, so the final name does not come to point at text still
  // waiting to reach the disk.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    errno = err;
    systemError("cannot write settings", temp);
  }
  // Replaces the old file in one step: another process opening it sees either the old text or the
  // new. On failure the old file stays.
  if (::rename(temp.c_str(), file.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    errno = err;
    systemError("cannot replace settings", file);
  }
}

std::string Config::temp_folder() const {
#if defined(_WIN32)
  std::string name = app_name_;
  // Blanks are dropped here, unlike in the settings path: "My App" gives the folder "_MyApp_".
  name.erase(std::remove(name.begin(), name.end(), ' '), name.end());
  return (fs::path(env("APPDATA")) / ".." / "Local" / "Temp" / ("_" + name + "_")).string();
#else
  throw tqv::NotImplementedError("the temporary folder is only defined on Windows");
#endif
}

void init_config(std::optional<std::string> app_name) {
  // Built before the lock is taken, so file access does not hold up get_config(), and an exception
  // leaves the slot unchanged.
  std::shared_ptr<Config> c = app_name ? std::make_shared<Config>(*app_name) : nullptr;
  std::lock_guard lock(configMutex());
  configSlot() = std::move(c);
}

// The caller shares ownership, so its Config stays alive even if init_config() replaces the slot.
// The mutex guards the pointer alone, not the contents of the Config.
std::shared_ptr<Config> get_config() {
  std::lock_guard lock(configMutex());
  return configSlot();
}

}  // namespace tqvapp
