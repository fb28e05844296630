// A fuzz input as a file with a path of its own (/proc/self/fd/N) that goes away with the
// descriptor, for targets that open files by path.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace fuzzsupport {

struct MemFile {
  int fd = -1;
  MemFile(const uint8_t* data, size_t size) {
    fd = memfd_create("fuzz", MFD_CLOEXEC);
    if (fd < 0) std::abort();
    size_t done = 0;
    while (done < size) {
      ssize_t w = write(fd, data + done, size - done);
      if (w <= 0) std::abort();
      done += static_cast<size_t>(w);
    }
  }
  ~MemFile() { close(fd); }
  MemFile(const MemFile&) = delete;
  MemFile& operator=(const MemFile&) = delete;
  std::string path() const { return "/proc/self/fd/" + std::to_string(fd); }
};

}  // namespace fuzzsupport
