// Names of the container's chunks. Every name is ASCII and ends in its only "!"; "%u" stands for
// a whole number in decimal without leading zeros.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tqv {

inline constexpr uint32_t TQV_CHUNK_MAGIC = 0x0ABECEDA;
inline constexpr uint32_t JP2_MAGIC = 0x0C000000;
inline constexpr std::string_view TQV_FILE_SIGNATURE = "TQV FILE SIGNATURE CHUNK NAME01!";
inline constexpr std::string_view TQV_CHUNKMAP_SIGNATURE = "TQV CHUNK MAP SIGNATURE 0000001!";
inline constexpr std::string_view TQV_FILEMAP_SIGNATURE = "TQV FILEMAP SIGNATURE NAME 0001!";
inline constexpr uint64_t TQV_CHUNK_ALIGNMENT = 4096;
inline constexpr uint64_t TQV_CHUNK_NAME_RESERVE = 20;
inline constexpr uint64_t TQV_CHUNK_HEADER_SIZE = 16;
inline constexpr uint64_t TQV_FILE_HEADER_SIZE = 112;
inline constexpr uint64_t TQV_TRAILER_SIZE = 40;
inline constexpr uint64_t TQV_MAP_ENTRY_TAIL_SIZE = 16;

inline constexpr std::string_view TQV_CHUNK_NAME_ImageAttributes = "ImageAttributes!";
inline constexpr std::string_view TQV_CHUNK_NAME_ImageAttributesLV = "ImageAttributesLV!";
inline constexpr std::string_view TQV_CHUNK_NAME_ImageMetadata = "ImageMetadata!";
inline constexpr std::string_view TQV_CHUNK_NAME_ImageMetadataLV = "ImageMetadataLV!";
inline constexpr std::string_view TQV_CHUNK_NAME_ImageTextInfo = "ImageTextInfo!";
inline constexpr std::string_view TQV_CHUNK_NAME_ImageTextInfoLV = "ImageTextInfoLV!";
inline constexpr std::string_view TQV_CHUNK_FORMAT_ImageMetadata_1p = "ImageMetadataSeq|%u!";
inline constexpr std::string_view TQV_CHUNK_RE_ImageMetadata_1p = R"(^ImageMetadataSeq\|(\d+)!$)";
inline constexpr std::string_view TQV_CHUNK_FORMAT_ImageMetadataLV_1p = "ImageMetadataSeqLV|%u!";
inline constexpr std::string_view TQV_CHUNK_RE_ImageMetadataLV_1p = R"(^ImageMetadataSeqLV\|(\d+)!$)";
inline constexpr std::string_view TQV_CHUNK_NAME_AcqTimesCache = "CustomData|AcqTimesCache!";
inline constexpr std::string_view TQV_CHUNK_NAME_AcqTimes2Cache = "CustomData|AcqTimes2Cache!";
inline constexpr std::string_view TQV_CHUNK_NAME_AcqFramesCache = "CustomData|AcqFramesCache!";
inline constexpr std::string_view TQV_CHUNK_NAME_TimeSourceCache = "CustomData|TimeSourceCache!";
inline constexpr std::string_view TQV_CHUNK_NAME_FloatRangeCache = "CustomData|FloatRangeCache!";
inline constexpr std::string_view TQV_CHUNK_FORMAT_FloatCompRangeCache_1p = "CustomData|FloatCompRangeCache%u!";
inline constexpr std::string_view TQV_CHUNK_NAME_CustomDataVar = "CustomDataVar|CustomDataV2_0!";
inline constexpr std::string_view TQV_CHUNK_NAME_CustomDataVarLI = "CustomDataVar|CustomDataV2_0LI!";
inline constexpr std::string_view TQV_CHUNK_NAME_BinaryMetadata_v1 = "CustomDataVar|BinaryMetadata_v1!";
inline constexpr std::string_view TQV_CHUNK_NAME_BinaryMetadata_v2 = "CustomData|BinaryMetadata_v2!";
inline constexpr std::string_view TQV_CHUNK_FORMAT_ImageDataSeq_1p = "ImageDataSeq|%u!";
inline constexpr std::string_view TQV_CHUNK_RE_ImageDataSeq_1p = R"(^ImageDataSeq\|(\d+)!$)";
inline constexpr std::string_view TQV_CHUNK_FORMAT_DownsampledColorData_2p =
    "CustomDataSeq|DownsampledColorData_%u|%u!";
inline constexpr std::string_view TQV_CHUNK_RE_DownsampledColorData_2p =
    R"(^CustomDataSeq\|DownsampledColorData_(\d+)\|(\d+)!$)";
inline constexpr std::string_view TQV_CHUNK_FORMAT_TiledRasterBinaryData_4p =
    "CustomDataSeq|TiledRasterBinaryData_%u_%u_%u|%u!";
inline constexpr std::string_view TQV_CHUNK_RE_TiledRasterBinaryData_4p =
    R"(^CustomDataSeq\|TiledRasterBinaryData_(\d+)_(\d+)_(\d+)\|(\d+)!$)";
inline constexpr std::string_view TQV_CHUNK_FORMAT_TiledRasterBinaryData_2p =
    "CustomDataSeq|TiledRasterBinaryData_%u|%u!";
inline constexpr std::string_view TQV_CHUNK_RE_TiledRasterBinaryData_2p =
    R"(^CustomDataSeq\|TiledRasterBinaryData_(\d+)\|(\d+)!$)";
inline constexpr std::string_view TQV_CHUNK_FORMAT_DownsampledTiledRasterBinaryData_5p =
    "CustomDataSeq|DownsampledTiledRasterBinaryData_%u_%u_%u_%u|%u!";
inline constexpr std::string_view TQV_CHUNK_RE_DownsampledTiledRasterBinaryData_5p =
    R"(^CustomDataSeq\|DownsampledTiledRasterBinaryData_(\d+)_(\d+)_(\d+)_(\d+)\|(\d+)!$)";
inline constexpr std::string_view TQV_CHUNK_FORMAT_DownsampledTiledRasterBinaryData_3p =
    "CustomDataSeq|DownsampledTiledRasterBinaryData_%u_%u|%u!";
inline constexpr std::string_view TQV_CHUNK_RE_DownsampledTiledRasterBinaryData_3p =
    R"(^CustomDataSeq\|DownsampledTiledRasterBinaryData_(\d+)_(\d+)\|(\d+)!$)";

/// Puts the numbers into a "%u" format ("ImageDataSeq|%u!", {7} -> "ImageDataSeq|7!").
std::string formatChunkName(std::string_view format, std::initializer_list<uint64_t> values);

/// Matches name as a whole against a "%u" format, each "%u" standing for one or more ASCII
/// digits. Returns the digit groups, or nothing when the name does not match.
std::optional<std::vector<std::string_view>> matchChunkName(std::string_view format, std::string_view name);

/// The same, with the groups as numbers; nothing also when a group does not fit 64 bits.
std::optional<std::vector<uint64_t>> matchChunkNumbers(std::string_view format, std::string_view name);

/// True for the frame and tile data names that only the frame and tile operations read and write.
bool isDataChunkName(std::string_view name);

}  // namespace tqv
