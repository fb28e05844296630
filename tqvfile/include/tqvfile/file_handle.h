// An open file with a mode text, the handle every chunker is made from.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace tqv {

/// A binary file opened by path ("rb" read-only, "rb+" read and write, "wb"/"w+b" created or
/// truncated, "xb" created only when absent). Reads at an explicit position use pread, so
/// concurrent readers never share a file position; the sequential position is for writing.
class FileHandle {
 public:
  static std::shared_ptr<FileHandle> open(const std::string& path, const std::string& mode);
  /// Adopts an open descriptor (closed with the handle); path may be empty.
  static std::shared_ptr<FileHandle> fromFd(int fd, const std::string& mode, const std::string& path);

  ~FileHandle();
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  const std::string& mode() const { return mode_; }
  const std::string& path() const { return path_; }
  int fileno() const { return fd_; }
  bool closed() const { return fd_ < 0; }

  uint64_t tell() const { return pos_; }
  uint64_t seek(int64_t offset, int whence = 0);
  uint64_t size() const;

  /// Reads up to n bytes at the current position and advances it.
  std::string read(uint64_t n);
  /// Reads up to n bytes at pos without touching the current position (thread-safe).
  std::string readAt(uint64_t pos, uint64_t n) const;
  void write(std::span<const uint8_t> bytes);
  void write(std::string_view bytes) {
    write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  }
  /// Writes n zero bytes.
  void writeZeros(uint64_t n);
  /// Cuts the file at the current position.
  void truncate();
  void close();

 private:
  FileHandle(int fd, std::string mode, std::string path) : fd_(fd), mode_(std::move(mode)), path_(std::move(path)) {}
  void checkOpen() const;
  int fd_;
  std::string mode_;
  std::string path_;
  uint64_t pos_ = 0;
};

}  // namespace tqv
