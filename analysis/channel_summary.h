// What a person wants to know of each channel of a file: name, colour, modalities, probe,
// excitation and emission wavelengths, camera, objective and exposure. The tool's summary and
// the information page show the same table.
#pragma once

#include <nlohmann/json.hpp>

namespace tqv {
class TqvReader;
}

namespace tqvanalysis {

/// [{"index", "name", "color", "modalities", "probe", "excitation_nm", "emission_nm",
/// "components", "camera", "objective", "exposure_ms"}] in channel order; absent values null.
nlohmann::ordered_json channelSummary(const tqv::TqvReader& r);

}  // namespace tqvanalysis
