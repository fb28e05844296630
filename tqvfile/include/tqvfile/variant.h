// XML "variant" documents: the metadata form of older files and of a few chunks of newer ones.
//
// decode_var turns such a document into the same kind of tree that decode_lv produces, so that
// records can be built from either form. There is no encoder: the library never writes XML.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "tqvfile/lite_variant.h"

namespace tqv {

/// Limits on what one decode may nest; fuzzers may lower them.
struct VarLimits {
  /// Element levels below the root that are still decoded; deeper documents fail.
  int maxDepth = 256;
};

/// Decodes an XML variant document and returns the root element's value (the root's own tag is
/// dropped): usually an LVMap or, when every kept child is an unnamed list element, an LVList.
///
/// A leading "<?xml ...?>" declaration is removed before parsing, so an encoding it names is
/// never used. Bytes that do not parse are retried as UTF-8 with invalid sequences dropped, then
/// as UTF-16 (little-endian unless a byte-order mark says otherwise).
///
/// Throws RuntimeError when the last parse fails (with the parser's description) or the document
/// nests deeper than limits.maxDepth, ValueError when an integer runtype holds no integer.
/// Duplicate keys are not an error: the later value wins and a warning is logged.
LVValue decode_var(std::span<const uint8_t> data, const VarLimits& limits = {});
inline LVValue decode_var(std::string_view data, const VarLimits& limits = {}) {
  return decode_var(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()), limits);
}

/// The text read as a binary64 number the way the "double" and "float" runtypes read it: optional
/// surrounding ASCII blanks, optional sign, decimal digits (single underscores between digits
/// allowed), optional fraction and exponent, or "inf", "infinity", "nan" in any case. Magnitudes
/// too large give an infinity, too small a zero. Any other text gives NaN.
double _float_or_nan(std::string_view text);

}  // namespace tqv
