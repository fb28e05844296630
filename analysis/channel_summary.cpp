/*
 * Builds a JSON array with one entry per picture plane, joining the plane's own description with
 * the sample settings looked up for that plane. The ordered JSON type keeps the keys in the order
 * they are written here.
 */
#include "analysis/channel_summary.h"

#include <cmath>

#include "tqvfile/metadata/picture_metadata.h"
#include "tqvfile/metadata/sample_settings.h"
#include "tqvfile/reader.h"

namespace tqvanalysis {

nlohmann::ordered_json channelSummary(const tqv::TqvReader& r) {
  using json = nlohmann::ordered_json;
  // JSON has no NaN or infinity, so a missing or non-finite wavelength becomes null.
  auto optional = [](std::optional<double> v) { return v && std::isfinite(*v) ? json(*v) : json(nullptr); };
  const tqv::PictureMetadata& pm = r.pictureMetadata();
  json channels = json::array();
  for (size_t i = 0; i < pm.channels().size(); ++i) {
    const tqv::PicturePlaneDesc& p = pm.channels()[i];
    // Can be null: camera and objective then come out as empty strings, the exposure as null.
    const tqv::SampleSettings* s = pm.sampleSettings(p);
    channels.push_back(
        {{"index", i},
         {"name", p.sDescription},
         {"color", p.colorAsHtmlString()},
         {"modalities", p.modalityList()},
         {"probe", p.pFluorescentProbe.m_sName},
         {"excitation_nm", optional(p.excitationWavelengthNm())},
         {"emission_nm", optional(p.emissionWavelengthNm())},
         {"components", p.uiCompCount},
         {"camera", s ? s->cameraName() : std::string()},
         {"objective", s ? s->objectiveName() : std::string()},
         {"exposure_ms", s && std::isfinite(s->dExposureTime) ? json(s->dExposureTime) : json(nullptr)}});
  }
  return channels;
}

}  // namespace tqvanalysis
