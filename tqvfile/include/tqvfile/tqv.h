// The file library's public names: include this one header to read or write TQV files.
//
//   tqv::TqvReader reader("cells.tqv");
//   const tqv::ImageAttributes& a = reader.imageAttributes();
//   tqv::FrameView frame = reader.image(0);           // a view of the mapped file
//   tqv::FrameView level = reader.downsampledImage(0, 512);
#pragma once

#include "tqvfile/attributes.h"
#include "tqvfile/binary_layers.h"
#include "tqvfile/custom_data.h"
#include "tqvfile/errors.h"
#include "tqvfile/experiment.h"
#include "tqvfile/file_chunker.h"
#include "tqvfile/frame_view.h"
#include "tqvfile/log.h"
#include "tqvfile/metadata.h"
#include "tqvfile/reader.h"
#include "tqvfile/textinfo.h"
#include "tqvfile/wellplate.h"
#include "tqvfile/writer.h"
