// TqvWriter: the library's entry for creating (or appending to) a TQV file.
#pragma once

#include "tqvfile/reader.h"

namespace tqv {

class TqvWriter {
 public:
  /// append: absent creates the file only when none exists; false truncates; true (or an
  /// existing file with append absent) is refused with FileExistsError for paths.
  explicit TqvWriter(const FileLikeObject& file, std::optional<bool> append = std::nullopt,
                     ChunkerOptions chunker_kwargs = {});
  /// Leaving the scope finalizes, also when an error is propagating.
  ~TqvWriter();
  TqvWriter(const TqvWriter&) = delete;
  TqvWriter& operator=(const TqvWriter&) = delete;

  FileVersion version() const;
  const ImageAttributes& imageAttributes() const;
  /// Writes the record and keeps it; an absent value changes nothing.
  void setImageAttributes(const std::optional<ImageAttributes>& attributes);
  std::shared_ptr<const ExperimentLevel> experiment() const;
  void setExperiment(const std::optional<ExperimentLevel>& experiment);
  const PictureMetadata& pictureMetadata() const;
  void setPictureMetadata(const std::optional<PictureMetadata>& metadata);
  OrvBinaryIOChunker& chunker() const;
  void setChunk(std::string_view name, std::string_view data);
  /// Frame seq_index: height × width × components, or a plane (FrameView::asPlane).
  void setImage(uint64_t seq_index, const FrameView& data);
  void finalize();
  void rollback();

 private:
  std::unique_ptr<OrvBinaryIOChunker> chunker_;
};

}  // namespace tqv
