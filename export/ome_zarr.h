// OME-Zarr (NGFF 0.4, Zarr v2 on disk) export of a TQV file: each series an image group with its
// pyramid levels as arrays (axes t, c, z, y, x, those the file has), chunks compressed with Blosc
// or zlib and written in parallel; the display as "omero" metadata; each binary layer a label
// image under labels/; plate files as a plate of wells and fields, other multi-position files in
// the bioformats2raw layout (one image group per position). Written into a temporary folder that
// is renamed when complete.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "export/ome_tiff.h"

namespace tqvexport {

enum class ZarrCompressor { BloscZstd, BloscLz4, Zlib, None };

/// "blosc-zstd", "blosc-lz4", "zlib", "none"; ExportOptionError for anything else.
ZarrCompressor parseZarrCompressor(const std::string& name);

/// How one channel is shown: its window in the data's units, its colour ("rrggbb") and whether
/// it is shown.
struct ChannelDisplay {
  double low = 0, high = 0;
  std::string color;
  bool active = true;
};

struct ZarrOptions {
  FrameSelection frames;  // empty: every frame
  uint32_t level = 0;     // 0 full resolution, 1 half, ...
  bool force = false;     // replace an existing output
  uint32_t chunk = 512;   // chunk width and height (16 … 8192)
  ZarrCompressor compressor = ZarrCompressor::BloscZstd;
  int compressionLevel = 5;  // Blosc 0 … 9, zlib 0 … 9
  /// The display stored with the file, as the viewer stores it (see channelDisplayFromStored);
  /// absent, or not a display: windows from the data.
  std::optional<nlohmann::json> storedDisplay;
  /// Called after every written frame with (frames written, frames in all), from one thread.
  std::function<void(uint64_t, uint64_t)> progress;
};

struct ZarrResult {
  uint64_t series = 0;  // image groups
  uint64_t frames = 0;  // frames written (absent ones are not counted)
  uint64_t absent = 0;  // frames of the selection the file does not hold
  uint64_t levels = 0;  // arrays per image
  uint64_t labels = 0;  // label images per image
  uint64_t chunks = 0;  // chunk files written
  uint64_t bytes = 0;   // their size on disk
  std::string layout;   // "image", "plate" or "bioformats2raw"
};

/// Writes the folder `out` from the TQV file `in`. Input problems throw the library's errors,
/// output problems ExportOutputError, options that do not fit the file ExportOptionError; on any
/// failure nothing is left at `out`.
ZarrResult exportOmeZarr(const std::string& in, const std::string& out, const ZarrOptions& options);

/// The display of a file as the viewer stores it ({"version": 1, "windows": [{"low", "high"}],
/// "ch": [visible channels] or null, "looks": {"channels": [{"color"}]}}) for `comps` channels
/// whose own colours are `fileColors` ("rrggbb"); none when the record is not a display (absent,
/// "defaults", another version, windows that do not fit).
std::optional<std::vector<ChannelDisplay>> channelDisplayFromStored(const nlohmann::json& stored, size_t comps,
                                                                    const std::vector<std::string>& fileColors);

}  // namespace tqvexport
