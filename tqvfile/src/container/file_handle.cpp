/*
 * Wraps a POSIX descriptor in an object that owns it and tracks its own position. A handle comes
 * from opening a path, where the mode string picks the flags, or from adopting an existing
 * descriptor. Reads and writes then go through pread and pwrite at explicit offsets, so the
 * kernel's file offset plays no part. Failed system calls surface as exceptions that carry the
 * errno text.
 */
#include "tqvfile/file_handle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tqvfile/errors.h"

namespace tqv {
namespace {
// The system's reason after the file's name and, for a failed operation on an open file, what
// was being done: "/data/x.tqv: No such file or directory", "/data/x.tqv: Cannot read: ...".
[[noreturn]] void throwErrno(const std::string& what, const std::string& path) {
  // Taken before any string work, since building the message may change errno.
  const int e = errno;
  std::string message = path.empty() ? "" : path + ": ";
  if (!what.empty()) message += "Cannot " + what + ": ";
  throw OSError(message + std::strerror(e));
}
}  // namespace

std::shared_ptr<FileHandle> FileHandle::open(const std::string& path, const std::string& mode) {
  int flags;
  if (mode == "rb" || mode == "r") {
    flags = O_RDONLY;
  } else if (mode == "rb+" || mode == "r+b" || mode == "r+") {
    flags = O_RDWR;
  } else if (mode == "wb" || mode == "w+b" || mode == "wb+" || mode == "w") {
    flags = O_RDWR | O_CREAT | O_TRUNC;
  } else if (mode == "xb" || mode == "x+b" || mode == "xb+") {
    flags = O_RDWR | O_CREAT | O_EXCL;
  } else {
    throw ValueError("invalid mode: '" + mode + "'");
  }
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) throw FileExistsError(path + ": " + std::strerror(EEXIST));
    throwErrno("", path);
  }
  // A read-only open of a directory succeeds on POSIX, so it is caught here. No FileHandle owns fd
  // yet, hence the explicit close.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    throw OSError(path + ": " + std::strerror(EISDIR));
  }
  return std::shared_ptr<FileHandle>(new FileHandle(fd, mode, path));
}

// The handle takes over fd and closes it in its destructor, so the caller must not close it too.
std::shared_ptr<FileHandle> FileHandle::fromFd(int fd, const std::string& mode, const std::string& path) {
  return std::shared_ptr<FileHandle>(new FileHandle(fd, mode, path));
}

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

void FileHandle::checkOpen() const {
  if (fd_ < 0) throw ValueError("I/O operation on closed file.");
}

uint64_t FileHandle::size() const {
  checkOpen();
  struct stat st {};
  if (::fstat(fd_, &st) != 0) throwErrno("stat", path_);
  return static_cast<uint64_t>(st.st_size);
}

uint64_t FileHandle::seek(int64_t offset, int whence) {
  checkOpen();
  // Any whence other than 0 or 1 counts from the end of the file.
  int64_t base = whence == 0 ? 0 : whence == 1 ? static_cast<int64_t>(pos_) : static_cast<int64_t>(size());
  int64_t p = base + offset;
  if (p < 0) throw ValueError("negative seek position " + std::to_string(p));
  pos_ = static_cast<uint64_t>(p);
  return pos_;
}

std::string FileHandle::read(uint64_t n) {
  std::string s = readAt(pos_, n);
  pos_ += s.size();
  return s;
}

std::string FileHandle::readAt(uint64_t pos, uint64_t n) const {
  checkOpen();
  uint64_t sz = size();
  if (pos >= sz) return {};
  // After the check above sz - pos cannot wrap, whereas pos + n could. With 10 bytes, pos 8 and n
  // 5, n becomes 2.
  if (n > sz - pos) n = sz - pos;
  std::string out(static_cast<size_t>(n), '\0');
  size_t done = 0;
  while (done < out.size()) {
    ssize_t r = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(pos + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      throwErrno("read", path_);
    }
    // The file may have shrunk since size() was taken; the result is then cut to the bytes read.
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  out.resize(done);
  return out;
}

void FileHandle::write(std::span<const uint8_t> bytes) {
  checkOpen();
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t w = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(pos_ + done));
    if (w < 0) {
      if (errno == EINTR) continue;
      throwErrno("write", path_);
    }
    done += static_cast<size_t>(w);
  }
  // Advances once all bytes are out, so a failed pwrite leaves pos_ at the start of the block.
  pos_ += done;
}

void FileHandle::writeZeros(uint64_t n) {
  static const uint8_t kZeros[65536] = {};
  while (n > 0) {
    // 70000 zeros go out as one block of 65536 and one of 4464.
    uint64_t step = n < sizeof kZeros ? n : sizeof kZeros;
    write(std::span<const uint8_t>(kZeros, static_cast<size_t>(step)));
    n -= step;
  }
}

void FileHandle::truncate() {
  checkOpen();
  // The new length is the current position, so seek first; a position past the end extends the
  // file.
  if (::ftruncate(fd_, static_cast<off_t>(pos_)) != 0) throwErrno("truncate", path_);
}

void FileHandle::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Marks the handle closed: a second close() and the destructor do nothing, and checkOpen()
    // throws.
    fd_ = -1;
  }
}

}  // namespace tqv
