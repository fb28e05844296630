/*
 * Turns a DocSpec into a file on disk by driving one TqvWriter through to finalize. The image
 * attributes come first, and their dtype() later fixes the memory type of each frame. Metadata and
 * chunks follow, then frames, then layer rasters. Pixels and labels come from the spec's
 * callbacks, called per coordinate, so a test can compute the same values without reading the
 * file.
 */
#include "server_support.h"

#include "tqvfile/binary_layers.h"
#include "tqvfile/chunk_names.h"
#include "tqvfile/experiment/experiment_level.h"
#include "tqvfile/file_chunker.h"
#include "tqvfile/metadata/picture_metadata.h"
#include "tqvfile/textinfo.h"
#include "tqvfile/writer.h"

namespace servertest {

void writeDoc(const std::string& path, const DocSpec& d) {
  tqv::TqvWriter w(path, false);
  const tqv::ImageAttributes ia = attributesOf(d);
  w.setImageAttributes(ia);
  tqv::PictureMetadata pm;
  if (d.rgbPlane) {
    pm.makeValid(3);
  } else {
    // One single-component plane per channel (makeValid takes three components for one RGB plane).
    pm.makeValid(d.comps == 3 ? 1 : d.comps);
    if (d.comps == 3) {
      const tqv::PicturePlaneDesc plane = pm.sPicturePlanes.sPlaneNew[0];
      pm.sPicturePlanes.sPlaneNew.push_back(plane);
      pm.sPicturePlanes.sPlaneNew.push_back(plane);
      // The two copies of plane 0 bring the list to three, so both counts are set by hand to match
      // it.
      pm.sPicturePlanes.uiCount = pm.sPicturePlanes.uiCompCount = 3;
    }
    if (pm.sPicturePlanes.sPlaneNew.size() != d.comps) throw std::logic_error("planes do not match the components");
    // With fewer channels than components, the remaining planes keep what makeValid gave them;
    // surplus channels are ignored.
    for (size_t c = 0; c < d.channels.size() && c < d.comps; ++c) {
      pm.sPicturePlanes.sPlaneNew[c].sDescription = d.channels[c].first;
      pm.sPicturePlanes.sPlaneNew[c].uiColor = d.channels[c].second;
    }
  }
  if (d.calibration > 0) {
    pm.bCalibrated = true;
    pm.dCalibration = d.calibration;
  }
  w.setPictureMetadata(pm);
  if (d.experiment) w.setExperiment(*d.experiment);
  if (d.textInfo) w.setChunk("ImageTextInfoLV!", d.textInfo->to_lv());
  for (const auto& [name, bytes] : d.chunks) w.setChunk(name, bytes);
  if (d.writeFrames) {
    for (uint64_t f = 0; f < d.frames; ++f) {
      // Skipping leaves a gap at f; later frames keep their own index.
      if (d.frameMissing && d.frameMissing(f)) continue;
      FrameView frame = FrameView::zeros(ia.dtype(), d.height, d.width, d.comps);
      tqv::visitDType(ia.dtype(), [&](auto t) {
        using T = decltype(t);
        if constexpr (std::is_arithmetic_v<T>) {
          for (uint64_t y = 0; y < d.height; ++y)
            for (uint64_t x = 0; x < d.width; ++x)
              for (uint64_t c = 0; c < d.comps; ++c) {
                // For integer types the cast drops the fraction (7.9 is stored as 7), so samples
                // must fit the range of T.
                const T v = static_cast<T>(d.sample(f, y, x, c));
                std::memcpy(frame.mutablePtr(y, x, c), &v, sizeof v);
              }
        } else {
          throw std::runtime_error("sample type not used by these tests");
        }
      });
      w.setImage(f, frame);
    }
  }
  if (!d.layers.empty()) {
    tqv::BinaryRasterMetadata meta;
    for (const auto& l : d.layers) {
      tqv::BinaryRasterMetadataItem item;
      item.binWidth = d.width;
      item.binHeight = d.height;
      item.binTileWidth = item.binTileHeight = 256;
      item.binLayerId = l.id;
      item.binName = l.name;
      item.binUuid = "{layer-" + std::to_string(l.id) + "}";
      item.binComp = "Segmentation";
      item.binColor = l.color;
      meta.append(item);
    }
    w.setChunk(tqv::TQV_CHUNK_NAME_BinaryMetadata_v2, meta.to_json());
    // Labels are written for every frame, even those skipped by frameMissing or when writeFrames
    // is false.
    for (const auto& l : d.layers)
      for (uint64_t f = 0; f < d.frames; ++f) {
        tqv::LabelArray labels(d.height, d.width);
        for (uint64_t y = 0; y < d.height; ++y)
          for (uint64_t x = 0; x < d.width; ++x) labels.row(y)[x] = l.label(f, y, x);
        w.chunker().setBinaryRasterData(l.id, f, labels);
      }
  }
  // Not reached if anything above throws.
  w.finalize();
}

}  // namespace servertest
