// Frames written under attributes that ask for compression: stored as those attributes are read.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/temp_dir.h"
#include "tqvfile/attributes.h"
#include "tqvfile/errors.h"
#include "tqvfile/file_chunker.h"
#include "tqvfile/reader.h"
#include "tqvfile/writer.h"

using namespace tqv;
using tqvtest::TempDir;

namespace {

// Each sample is 1000 * y + 10 * x + k, so the last one of a 48 by 63 by 3 frame is 47000 + 620 +
// 2 = 47622. That fits in 16 bits, and no two samples of that frame are equal, so swapped rows,
// columns or channels would show up in sameValues.
FrameView pattern(uint64_t h, uint64_t w, uint64_t c) {
  FrameView f = FrameView::zeros(DType::u16, h, w, c);
  for (uint64_t y = 0; y < h; ++y)
    for (uint64_t x = 0; x < w; ++x)
      for (uint64_t k = 0; k < c; ++k) {
        const uint16_t v = static_cast<uint16_t>(1000 * y + 10 * x + k);
        std::memcpy(f.mutablePtr(y, x, k), &v, 2);
      }
  return f;
}

TEST(CompressedWrite, LosslessFramesAreStoredAsZlibStreamsAndReadBackEqual) {
  TempDir dir;
  const std::string path = dir.file("lossless.tqv");
  ImageAttributes a = ImageAttributes::create(63, 48, 3, 16, 2);  // padded rows
  a.eCompression = ImageAttributesCompression::ictLossLess;
  // The crop covers the whole frame, so f1 has the same values as f0 but reaches the writer as the
  // result of crop.
  const FrameView f0 = pattern(48, 63, 3), f1 = pattern(48, 63, 3).crop(Rect{0, 0, 63, 48});
  {
    TqvWriter w(path);
    w.setImageAttributes(a);
    w.setImage(0, f0);
    w.setImage(1, f1);
    w.finalize();
  }
  TqvReader r(path);
  EXPECT_TRUE(r.image(0).sameValues(f0));
  EXPECT_TRUE(r.image(1).sameValues(f1));
  // A smooth pattern deflates: the stored payload is smaller than the raw frame.
  uint64_t stored = 0;
  // If no chunk has this name, stored stays 0. The check for more than zero catches that, since
  // the size comparison alone would pass.
  for (const auto& e : r.chunker().chunkmap())
    if (std::string(e.name) == "ImageDataSeq|0!") stored = static_cast<uint64_t>(e.size);
  EXPECT_GT(stored, 0u);
  EXPECT_LT(stored, a.imageBytes());
}

TEST(CompressedWrite, LossyFramesAreRefusedRatherThanStoredRaw) {
  TempDir dir;
  const std::string path = dir.file("lossy.tqv");
  ImageAttributes a = ImageAttributes::create(8, 4, 1, 8, 1);
  a.eCompression = ImageAttributesCompression::ictLossy;
  TqvWriter w(path);
  w.setImageAttributes(a);
  // A try block is used because the exact message is checked as well as the exception type.
  try {
    w.setImage(0, FrameView::zeros(DType::u8, 4, 8, 1));
    FAIL() << "a lossy frame was written";
  } catch (const NotImplementedError& e) {
    EXPECT_STREQ(e.what(), "Compression ImageAttributesCompression.ictLossy (1) not supported for writing");
  }
  w.rollback();
}

}  // namespace
