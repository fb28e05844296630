/*
 * Passes each call on to one chunker made in the constructor, which holds the output file. Getters
 * and setters reach it through chunker(), which throws once the file is closed, whereas finalize()
 * and rollback() test that state themselves and then do nothing. Either may therefore be called
 * repeatedly, and the destructor finalizes whatever is still open.
 */
#include "tqvfile/writer.h"

#include "reader_writer/facade.h"

namespace tqv {

TqvWriter::TqvWriter(const FileLikeObject& file, std::optional<bool> append, ChunkerOptions chunker_kwargs)
    : chunker_(_create_chunker(file, false, append, std::move(chunker_kwargs))) {}

FileVersion TqvWriter::version() const { return chunker().fileVersion(); }
const ImageAttributes& TqvWriter::imageAttributes() const { return chunker().imageAttributes(); }
std::shared_ptr<const ExperimentLevel> TqvWriter::experiment() const { return chunker().experiment(); }
const PictureMetadata& TqvWriter::pictureMetadata() const { return chunker().pictureMetadata(); }
void TqvWriter::setChunk(std::string_view name, std::string_view data) { chunker().setChunk(name, data); }
void TqvWriter::setImage(uint64_t seq_index, const FrameView& data) { chunker().setImage(seq_index, data); }

TqvWriter::~TqvWriter() {
  // A block that ends by an error still finishes the file with what was written so far.
  try {
    // An exception leaving a destructor would end the program, so errors are dropped here; a
    // caller who needs to see them must call finalize() first.
    finalize();
  } catch (...) {
  }
}

OrvBinaryIOChunker& TqvWriter::chunker() const {
  if (!chunker_) throw RuntimeError("The writer has no file");
  if (chunker_->closed()) throw ValueError("I/O operation on a finished writer");
  return *chunker_;
}

// An absent value returns before chunker() is reached, so it neither changes anything nor throws
// on a closed writer.
void TqvWriter::setImageAttributes(const std::optional<ImageAttributes>& attributes) {
  if (attributes) chunker().setImageAttributes(*attributes);
}
void TqvWriter::setExperiment(const std::optional<ExperimentLevel>& experiment) {
  if (experiment) chunker().setExperiment(*experiment);
}
void TqvWriter::setPictureMetadata(const std::optional<PictureMetadata>& metadata) {
  if (metadata) chunker().setPictureMetadata(*metadata);
}

void TqvWriter::finalize() {
  if (chunker_ && !chunker_->closed()) chunker_->finalize();
}

void TqvWriter::rollback() {
  if (chunker_ && !chunker_->closed()) chunker_->rollback();
}

}  // namespace tqv
