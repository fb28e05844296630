/*
 * Turns a DocSpec into a file: one TqvWriter takes the attributes, picture metadata, optional
 * records, frames and binary layers, and finalize comes last. Layers go one of two ways for the
 * whole file: as run-length chunks listed in a variant XML record, with payloads built by
 * rlePayload, or as label rasters listed in JSON metadata and stored through the writer's chunker.
 * Pixels and labels are pulled from the DocSpec's functions one coordinate at a time, so those
 * functions must give the same answer on every call.
 */
#include "server_support.h"

#include <map>

#include "tools/variant_xml.h"
#include "tqvfile/binary_layers.h"
#include "tqvfile/chunk_names.h"
#include "tqvfile/experiment/experiment_level.h"
#include "tqvfile/file_chunker.h"
#include "tqvfile/metadata/picture_metadata.h"
#include "tqvfile/textinfo.h"
#include "tqvfile/writer.h"

namespace servertest {

namespace {
// Appends v lowest byte first whatever the host's byte order: 0x01020304 becomes the bytes 04 03
// 02 01.
void putLE(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
}  // namespace

std::string rlePayload(uint32_t width, uint32_t height, const std::function<uint32_t(uint64_t y, uint64_t x)>& label) {
  // Each object's rows of runs, objects in order of first appearance.
  std::vector<uint32_t> order;
  // Label, then row, then (first column, length) pairs. The maps sort by label and by row, so the
  // order of first appearance has to be kept separately in order.
  std::map<uint32_t, std::map<uint32_t, std::vector<std::pair<uint32_t, uint32_t>>>> runs;
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width;) {
      const uint32_t id = label(y, x);
      // e ends one past the run: labels 0 0 5 5 5 0 give label 5 the single run {2, 3}. Background
      // (label 0) is skipped over but never stored.
      uint32_t e = x + 1;
      while (e < width && label(y, e) == id) ++e;
      if (id != 0) {
        // This test must come before the next line, whose runs[id] creates the entry and would
        // make every label look already known.
        if (!runs.count(id)) order.push_back(id);
        runs[id][y].push_back({x, e - x});
      }
      x = e;
    }
  std::string objects;
  for (uint32_t id : order) {
    std::string rows;
    // Bounding box with left and top inclusive, right and bottom exclusive. A lone run {2, 3} in
    // row 4 gives l 2, t 4, r 5, b 5.
    uint32_t l = UINT32_MAX, t = UINT32_MAX, r = 0, b = 0;
    for (const auto& [y, segs] : runs[id]) {
      putLE(rows, y);
      putLE(rows, static_cast<uint32_t>(segs.size()));
      for (const auto& [x, n] : segs) {
        putLE(rows, x);
        putLE(rows, n);
        l = std::min(l, x), r = std::max(r, x + n), t = std::min(t, y), b = std::max(b, y + 1);
      }
    }
    std::string rec;
    // 36 is the size of these nine words, so the sixth word covers the record and its rows. One
    // row with one run takes 16 bytes, which gives 52; the seventh word counts the rows that hold
    // runs.
    for (uint32_t v :
         {id, l, t, r, b, static_cast<uint32_t>(36 + rows.size()), static_cast<uint32_t>(runs[id].size()), 0u, 0u})
      putLE(rec, v);
    objects += rec + rows;
  }
  std::string body;
  // 28 is the size of these seven words, so the fifth word is the length of the whole uncompressed
  // body.
  for (uint32_t v :
       {3u, width, height, static_cast<uint32_t>(order.size()), static_cast<uint32_t>(28 + objects.size()), 0u, 0u})
    putLE(body, v);
  body += objects;
  std::string payload;
  // The prefix holds the length before compression, not that of the zlib stream after it.
  putLE(payload, static_cast<uint32_t>(body.size()));
  return payload + zlibCompress(body);
}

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
      // Growing the plane vector leaves these counters alone, so they are set to match it.
      pm.sPicturePlanes.uiCount = pm.sPicturePlanes.uiCompCount = 3;
    }
    // The loop below indexes planes up to d.comps and relies on this check.
    if (pm.sPicturePlanes.sPlaneNew.size() != d.comps) throw std::logic_error("planes do not match the components");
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
  // Without frames the attributes still announce d.frames. A frame skipped below leaves a gap too,
  // as later frames keep their own index.
  if (d.writeFrames) {
    for (uint64_t f = 0; f < d.frames; ++f) {
      if (d.frameMissing && d.frameMissing(f)) continue;
      FrameView frame = FrameView::zeros(ia.dtype(), d.height, d.width, d.comps);
      tqv::visitDType(ia.dtype(), [&](auto t) {
        using T = decltype(t);
        // Decided at compile time, because a sample type that is not arithmetic need not be
        // convertible from double. Asking for such a type throws when the file is written.
        if constexpr (std::is_arithmetic_v<T>) {
          for (uint64_t y = 0; y < d.height; ++y)
            for (uint64_t x = 0; x < d.width; ++x)
              for (uint64_t c = 0; c < d.comps; ++c) {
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
  // The first layer decides the form, and a layer that differs throws before the file is
  // finalized.
  const bool rle = !d.layers.empty() && d.layers.front().rle;
  for (const auto& l : d.layers)
    if (l.rle != rle) throw std::logic_error("run-length and tiled layers in one test file");
  if (rle) {
    std::string items;
    for (const auto& l : d.layers)
      items += "<BinaryItem runtype=\"CLxListVariant\">" +
               tqvtool::xmlScalar("uiBinLayerID", "qx_uint32", std::to_string(l.id)) +
               tqvtool::xmlScalar("strUuid", "CQxStringW", "{layer-" + std::to_string(l.id) + "}") +
               tqvtool::xmlScalar("uiColor", "qx_uint32", std::to_string(l.color)) +
               tqvtool::xmlScalar("strName", "CQxStringW", l.name) +
               tqvtool::xmlScalar("strCompName", "CQxStringW", "Segmentation") +
               tqvtool::xmlScalar("strFileTag", "CQxStringW", "Rle" + std::to_string(l.id)) + "</BinaryItem>";
    w.setChunk(tqv::TQV_CHUNK_NAME_BinaryMetadata_v1,
               "<variant runtype=\"CLxListVariant\"><BinaryMetadata_v1 runtype=\"CLxListVariant\">" + items +
                   "</BinaryMetadata_v1></variant>");
    // The middle part of the chunk name repeats the layer's strFileTag from the metadata: layer 7,
    // frame 2 is stored as CustomDataSeq|Rle7|2!.
    for (const auto& l : d.layers)
      for (uint64_t f = 0; f < d.frames; ++f)
        w.setChunk("CustomDataSeq|Rle" + std::to_string(l.id) + "|" + std::to_string(f) + "!",
                   rlePayload(d.width, d.height, [&](uint64_t y, uint64_t x) { return l.label(f, y, x); }));
  } else if (!d.layers.empty()) {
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
    for (const auto& l : d.layers)
      for (uint64_t f = 0; f < d.frames; ++f) {
        tqv::LabelArray labels(d.height, d.width);
        for (uint64_t y = 0; y < d.height; ++y)
          for (uint64_t x = 0; x < d.width; ++x) labels.row(y)[x] = l.label(f, y, x);
        w.chunker().setBinaryRasterData(l.id, f, labels);
      }
  }
  w.finalize();
}

}  // namespace servertest
