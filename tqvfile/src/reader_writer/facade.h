// Helpers shared by the reader and the writer; not part of the library's public names.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tqvfile/attributes.h"
#include "tqvfile/binary_layers.h"
#include "tqvfile/custom_data.h"
#include "tqvfile/experiment/experiment_level.h"
#include "tqvfile/file_chunker.h"
#include "tqvfile/metadata/picture_metadata.h"
#include "tqvfile/reader.h"
#include "tqvfile/textinfo.h"
#include "tqvfile/wellplate.h"

namespace tqv {

/// Creates the file chunker for a reader (readonly) or a writer (append: absent, true, false).
/// Paths: read-only opens "rb"; writing opens "wb", or refuses with FileExistsError when the
/// path would be appended to (append true, or absent while a regular file is there). Handles
/// must have "rb" (reader) or "rb+"/"wb" (writer), else InvalidArgumentError. Anything else
/// creates nothing (null).
std::unique_ptr<OrvBinaryIOChunker> _create_chunker(const FileLikeObject& file, bool readonly,
                                                    std::optional<bool> append, ChunkerOptions chunker_kwargs);

/// "12 B", "2kB", "5MB", ... (1024-based, whole numbers, ties to even).
std::string _size_fmt(uint64_t bytes);

/// "%d:%02d:%02d.%03d" of hours, minutes, seconds and milliseconds of t ms; empty text for a
/// time that is not a finite number of a sane size.
std::string _format_acq_time(double t);

}  // namespace tqv
