// Error types of the file library. Every failure is an exception derived from TqvError;
// the four container errors keep the fields callers inspect.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

namespace tqv {

/// Root of every error the library raises.
class TqvError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// A failure while running an operation (the generic kind: bad file format, missing record, ...).
class RuntimeError : public TqvError {
 public:
  using TqvError::TqvError;
};

/// Bytes of a file that cannot mean what they claim; carries the file offset.
class CorruptFileError : public RuntimeError {
 public:
  CorruptFileError(uint64_t at, const std::string& what)
      : RuntimeError(what + " at pos " + std::to_string(at)), offset(at) {}
  uint64_t offset;
};

/// The open file shrank or was rewritten in place while it was read: what was read from it is
/// not the file's. Reopen the file.
class FileChangedError : public RuntimeError {
 public:
  explicit FileChangedError(const std::string& path) : RuntimeError("the file " + path + " changed while open") {}
};

/// Writing through a read-only object, or reading through a write-only one.
class PermissionError : public TqvError {
 public:
  using TqvError::TqvError;
};

/// A value of the right type but outside what is allowed (enumeration values, keys, ranges).
class ValueError : public TqvError {
 public:
  using TqvError::TqvError;
};

/// A value of the wrong kind (text where a number was expected, ...).
class TypeError : public TqvError {
 public:
  using TqvError::TqvError;
};

class NotImplementedError : public TqvError {
 public:
  using TqvError::TqvError;
};

class FileExistsError : public TqvError {
 public:
  using TqvError::TqvError;
};

class InvalidArgumentError : public TqvError {
 public:
  using TqvError::TqvError;
};

/// Operating-system level failure (open, read, write, truncate).
class OSError : public TqvError {
 public:
  using TqvError::TqvError;
};

/// Shows a chunk name given as bytes as ASCII text; bytes outside printable ASCII as \xNN.
std::string chunkNameText(const std::string& name);

class NameNotInChunkmapError : public TqvError {
 public:
  explicit NameNotInChunkmapError(std::string name)
      : TqvError("Name not in Chunk Map: " + chunkNameText(name)), chunk_name(std::move(name)), message(what()) {}
  std::string chunk_name;
  std::string message;
};

class UnsupportedChunkmapError : public TqvError {
 public:
  UnsupportedChunkmapError(std::pair<int, int> version, std::string name)
      : TqvError("File version (" + std::to_string(version.first) + ", " + std::to_string(version.second) +
                 ") with unsupported Chunk Map signature: " + chunkNameText(name)),
        file_version(version),
        chunk_name(std::move(name)),
        message(what()) {}
  std::pair<int, int> file_version;
  std::string chunk_name;
  std::string message;
};

class BinaryIdNotFountError : public TqvError {
 public:
  explicit BinaryIdNotFountError(int64_t id)
      : TqvError("Binary Id not found: " + std::to_string(id)), binid(id), message(what()) {}
  int64_t binid;
  std::string message;
};

class UnexpectedCallError : public TqvError {
 public:
  UnexpectedCallError(std::string function, std::string name)
      : TqvError("Unexpected call (" + function + "): " + chunkNameText(name)),
        function_name(std::move(function)),
        chunk_name(std::move(name)),
        message(what()) {}
  std::string function_name;
  std::string chunk_name;
  std::string message;
};

}  // namespace tqv
