// tqv: command-line access to TQV files.
//   tqv chunks FILE   lists the chunk map: name, position and payload size, in map order.
#include <cstdio>
#include <cstring>
#include <string>

#include "tqvfile/errors.h"
#include "tqvfile/file.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: tqv chunks FILE\n"
               "  chunks FILE   list the chunk map: name, position and size of every chunk\n");
  return 2;
}

int cmdChunks(const std::string& path) {
  auto c = tqv::OrvBinaryIOChunker::open(path, "rb");
  std::printf("%-60s %14s %14s\n", "name", "position", "size");
  for (const auto& e : c->chunkmap())
    std::printf("%-60s %14llu %14lld\n", tqv::chunkNameText(e.name).c_str(),
                static_cast<unsigned long long>(e.position), static_cast<long long>(e.size));
  c->finalize();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string cmd = argv[1];
  if (cmd == "-h" || cmd == "--help") {
    usage();
    return 0;
  }
  if (argc != 3) return usage();
  std::string file = argv[2];
  try {
    if (cmd == "chunks") return cmdChunks(file);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tqv: %s: %s\n", file.c_str(), e.what());
    return 1;
  }
  return usage();
}
