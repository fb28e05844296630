// The picture metadata, experiment and text information records of a chunker: found by chunk
// name, decoded once, adjusted once, cached; the first two can be written.
#include "tqvfile/attributes.h"
#include "tqvfile/base_chunker.h"
#include "tqvfile/binary_layers.h"
#include "tqvfile/experiment/experiment_level.h"
#include "tqvfile/metadata/picture_metadata.h"
#include "tqvfile/textinfo.h"

namespace tqv {

namespace {
// The picture metadata of frame 0 stands for the whole file.
constexpr std::string_view kPictureMetadataLV = "ImageMetadataSeqLV|0!";
constexpr std::string_view kPictureMetadataVar = "ImageMetadataSeq|0!";
}  // namespace

const PictureMetadata& BaseChunker::pictureMetadata() const {
  return *_picture_metadata.get([this] {
    PictureMetadata pm;
    if (auto lv = chunk(kPictureMetadataLV))
      pm = PictureMetadata::from_lv(*lv);
    else if (auto var = chunk(kPictureMetadataVar))
      pm = PictureMetadata::from_var(*var);
    else
      throw RuntimeError("Missing PictureMetadata");
    if (!pm.valid()) pm.makeValid(imageAttributes().componentCount());
    return pm;
  });
}

void BaseChunker::setPictureMetadata(const PictureMetadata& metadata) {
  if (is_readonly()) throw PermissionError("Cannot set PictureMetadata to readonly chunker");
  setChunk(kPictureMetadataLV, metadata.to_lv());
  _picture_metadata.set(metadata);
}

std::shared_ptr<const ExperimentLevel> BaseChunker::experiment() const {
  if (auto cached = _experiment.peek()) return cached;
  std::lock_guard lock(recordFill_);
  if (auto cached = _experiment.peek()) return cached;
  std::optional<ExperimentLevel> exp;
  if (auto lv = chunk(TQV_CHUNK_NAME_ImageMetadataLV))
    exp = ExperimentLevel::from_lv(*lv);
  else if (auto var = chunk(TQV_CHUNK_NAME_ImageMetadata))
    exp = ExperimentLevel::from_var(*var);
  if (!exp) return nullptr;  // not cached: looked up again next time
  if (ExperimentLevel* spectral = exp->findLevel(ExperimentLoopType::eEtSpectLoop)) {
    const PictureMetadata* pm = nullptr;
    try {
      pm = &pictureMetadata();
    } catch (...) {
      // Without picture metadata the experiment stays cached as decoded, and the error propagates.
      _experiment.set(*exp);
      throw;
    }
    spectral->uLoopPars.replacePlanes(pm->sPicturePlanes);
  }
  _experiment.set(std::move(*exp));
  return _experiment.peek();
}

void BaseChunker::setExperiment(const ExperimentLevel& experiment) {
  if (is_readonly()) throw PermissionError("Cannot set ExperimentLevel to readonly chunker");
  setChunk(TQV_CHUNK_NAME_ImageMetadataLV, experiment.to_lv());
  _experiment.set(experiment);
}

std::shared_ptr<const ImageTextInfo> BaseChunker::imageTextInfo() const {
  if (auto cached = _image_text_info.peek()) return cached;
  std::lock_guard lock(recordFill_);
  if (auto cached = _image_text_info.peek()) return cached;
  std::optional<ImageTextInfo> info;
  if (auto lv = chunk(TQV_CHUNK_NAME_ImageTextInfoLV))
    info = ImageTextInfo::from_lv(*lv);
  else if (auto var = chunk(TQV_CHUNK_NAME_ImageTextInfo))
    info = ImageTextInfo::from_var(*var);
  if (!info) return nullptr;
  _image_text_info.set(std::move(*info));
  return _image_text_info.peek();
}

}  // namespace tqv
