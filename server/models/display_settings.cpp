/*
 * Keeps JSON records on disk, one file per key, and picks the record that applies to an open
 * image. displaySettingsKey turns a reader into a digest, pathOf turns the digest into a path, and
 * DisplaySettingsStore reads or replaces the file there. storedDisplayOf weighs the file's own
 * record against the one shared by files with the same channel names, while storedAnnotationsOf
 * reads a single record from another folder. Both folders can be overridden for the whole process,
 * under one mutex.
 */
#include "server/models/display_settings.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <system_error>
#include <vector>

#include "server/utils/settings_dir.h"
#include "tqvfile/errors.h"
#include "tqvfile/metadata/picture_metadata.h"
#include "tqvfile/reader.h"

namespace tqvserver {

namespace fs = std::filesystem;

// The match is exact, so "File" is refused. The error repeats at most 40 bytes of the name, which
// bounds the message however long the given text is.
DisplayScope displayScopeNamed(std::string_view name) {
  if (name == "file") return DisplayScope::File;
  if (name == "channels") return DisplayScope::Channels;
  throw tqv::ValueError("Unknown display settings scope: " + std::string(name.substr(0, 40)));
}

std::string sha256Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &n, EVP_sha256(), nullptr) != 1)
    throw tqv::RuntimeError("SHA-256 failed");
  static const char* hex = "0123456789abcdef";
  std::string out;
  // Each byte gives two digits, high half first: 0xAF becomes "af". The 32 bytes of a SHA-256 thus
  // give the 64 characters that pathOf insists on.
  for (unsigned int i = 0; i < n; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

std::string displaySettingsKey(const tqv::TqvReader& r, DisplayScope scope) {
  if (scope == DisplayScope::File) {
    const std::optional<std::string> name = r.filename();
    if (!name) throw tqv::RuntimeError("the open document has no file name");
    // The path is tidied as text only: "/a/b/../c" hashes as "/a/c". Links are not resolved, so
    // one file reached by two paths has two keys.
    return sha256Hex(fs::absolute(fs::path(*name)).lexically_normal().string());
  }
  // Each name, the last included, is closed by a line feed, so "ab", "c" and "a", "bc" give
  // different keys. The order of the channels counts too. Changing this text would leave the
  // records already stored under keys no longer looked up.
  std::string joined;
  for (const std::string& n : r.pictureMetadata().componentNames()) {
    joined += n;
    joined += '\n';
  }
  return sha256Hex(joined);
}

fs::path DisplaySettingsStore::pathOf(const std::string& key) const {
  // Upper-case digits are refused as well, since sha256Hex writes lower case. With no dot or slash
  // possible, the joined name stays directly inside folder_.
  bool ok = key.size() == 64;
  for (char c : key) ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  if (!ok) throw tqv::ValueError("not a display settings key");
  return folder_ / (key + ".json");
}

std::optional<std::string> DisplaySettingsStore::load(const std::string& key) const {
  const fs::path p = pathOf(key);
  // Only a regular file of the folder's own counts: a link (to anything) is not settings.
  const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  // A missing file, a link as the last path component (ELOOP, because of O_NOFOLLOW) or a
  // non-directory on the way means nothing is stored. Other failures, such as denied permission,
  // throw.
  if (fd < 0) {
    if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return std::nullopt;
    throw tqv::RuntimeError(p.string() + ": cannot read: " + std::strerror(errno));
  }
  struct stat st {};
  // The check is made on the opened descriptor, so a path swapped meanwhile cannot change what is
  // examined. O_NONBLOCK above keeps the open from hanging on a pipe before it is turned away
  // here.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > maxBytes_) {
    ::close(fd);
    return std::nullopt;
  }
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      throw tqv::RuntimeError(p.string() + ": cannot read: " + std::strerror(err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // The file may grow after the size check, so the limit is applied again while reading. A text
    // over the limit is dropped whole below, not cut; one of exactly maxBytes_ is returned.
    if (text.size() > maxBytes_) break;
  }
  ::close(fd);
  if (text.size() > maxBytes_) return std::nullopt;
  return text;
}

void DisplaySettingsStore::store(const std::string& key, std::string_view text) const {
  const fs::path target = pathOf(key);
  std::error_code ec;
  fs::create_directories(folder_, ec);
  if (ec) throw tqv::RuntimeError("cannot write display settings: " + folder_.string() + ": " + ec.message());
  // The temporary file lies in the target's own folder because rename cannot cross file systems.
  // Its leading dot and suffix make it a name that pathOf can't produce, so load does not pick up
  // a leftover.
  std::string tmpl = (folder_ / ("." + key + ".XXXXXX")).string();
  // mkstemp writes the chosen name over the X's, so it needs a writable buffer ending in a zero
  // byte.
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  const int fd = ::mkstemp(name.data());
  if (fd < 0) throw tqv::RuntimeError("cannot write display settings: " + tmpl + ": " + std::strerror(errno));
  const std::string tmp(name.data());
  // Cleans up and throws, so the code after a call to it is not reached. errno is read before
  // close and unlink can change it.
  auto fail = [&](const std::string& what) {
    const int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    throw tqv::RuntimeError("cannot write display settings: " + what + ": " + std::strerror(err));
  };
  size_t done = 0;
  // write may accept fewer bytes than asked; the loop continues from `done` until the whole text
  // is out.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(tmp);
    }
    done += static_cast<size_t>(n);
  }
  // Flushed before the rename; otherwise a crash could leave the final name pointing at content
  // that never reached the disk.
  if (::fsync(fd) != 0) fail(tmp);
  // A failed close does not go through `fail`, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    throw tqv::RuntimeError("cannot write display settings: " + tmp + ": " + std::strerror(err));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    throw tqv::RuntimeError("cannot write display settings: " + target.string() + ": " + std::strerror(err));
  }
}

namespace {

// One mutex guards both overrides below. Their accessors return bare references, so callers hold
// the lock while they read or assign.
std::mutex& folderMutex() {
  static std::mutex m;
  return m;
}
std::optional<fs::path>& folderOverride() {
  static std::optional<fs::path> f;
  return f;
}
std::optional<fs::path>& annotationsOverride() {
  static std::optional<fs::path> f;
  return f;
}

}  // namespace

fs::path displaySettingsFolder() {
  {
    // The override is copied out under the lock, which is released before the per-user folder is
    // looked up.
    std::lock_guard lock(folderMutex());
    if (folderOverride()) return *folderOverride();
  }
  return userSettingsFolder() / "display";
}

void useDisplaySettingsFolder(std::optional<fs::path> folder) {
  std::lock_guard lock(folderMutex());
  folderOverride() = std::move(folder);
}

fs::path annotationsFolder() {
  {
    std::lock_guard lock(folderMutex());
    if (annotationsOverride()) return *annotationsOverride();
  }
  return userSettingsFolder() / "annotations";
}

void useAnnotationsFolder(std::optional<fs::path> folder) {
  std::lock_guard lock(folderMutex());
  annotationsOverride() = std::move(folder);
}

}  // namespace tqvserver

namespace tqvserver {

std::optional<nlohmann::json> storedDisplayOf(const tqv::TqvReader& r) {
  const DisplaySettingsStore store(displaySettingsFolder());
  auto parsed = [](const std::optional<std::string>& text) -> std::optional<nlohmann::json> {
    if (!text) return std::nullopt;
    // With exceptions switched off, malformed text gives a discarded value, which counts as no
    // record, as does JSON that is not an object.
    nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    return j;
  };
  const auto own = parsed(store.load(displaySettingsKey(r, DisplayScope::File)));
  // A "defaults" key marks the file's record as a reset one. Without that key the own record wins
  // at once and the channels record is not read.
  if (own && !own->contains("defaults")) return own;
  const auto byChannels = parsed(store.load(displaySettingsKey(r, DisplayScope::Channels)));
  if (!byChannels) return std::nullopt;
  if (!own) return byChannels;
  // A reset file keeps its defaults until a channels default is stored after the reset.
  auto at = [](const nlohmann::json& j) {
    const auto it = j.find("at");
    return it != j.end() && it->is_number() ? it->get<double>() : 0.0;
  };
  // A reset at 150 gives way to a channels record stored at 200, but not to one at 150 or earlier.
  // A record without a numeric "at" counts as time 0.
  return at(*byChannels) > at(*own) ? byChannels : std::nullopt;
}

}  // namespace tqvserver

namespace tqvserver {

std::optional<nlohmann::json> storedAnnotationsOf(const tqv::TqvReader& r, size_t maxBytes) {
  // Annotations use the same File key as displays; the folder alone keeps the two kinds of record
  // apart.
  const DisplaySettingsStore store(annotationsFolder(), maxBytes);
  const auto text = store.load(displaySettingsKey(r, DisplayScope::File));
  if (!text) return std::nullopt;
  nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

}  // namespace tqvserver
