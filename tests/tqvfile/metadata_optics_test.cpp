/*
 * Checks the optical records: spectrum points, spectra, filters, filter paths and fluorescent
 * probes. They are built from mappings, from XML variant text and from LiteVariant bytes, and the
 * tests pin which older keys are moved, dropped, kept as unknown or refused. The small helpers at
 * the top build the input: point makes a mapping, scalar and level compose XML, and lvRoundTrip
 * writes a record under one key and reads it back. errorOf turns a refused read into its message,
 * so a test can look for the field that was named.
 */
#include <gtest/gtest.h>

#include "tqvfile/errors.h"
#include "tqvfile/lite_variant.h"
#include "tqvfile/metadata.h"

namespace tqv {
namespace {

using PT = OpticalSpectrumPointType;

// R needs to_serializable_dict and a static from_value. The record is stored one level down, under
// "r", because the encoder takes a tree of named entries; the same key then fetches it from the
// decoded map.
template <class R>
R lvRoundTrip(const R& r) {
  LVNode tree;
  tree.addLevel("r", r.to_serializable_dict());
  return R::from_value(decode_lv(encode_lv(tree)).at("r"));
}

LVMap point(int64_t type, double wavelength) { return LVMap{{"eType", type}, {"dWavelength", wavelength}}; }

// An empty result means that nothing was thrown, so a search for a non-empty text then fails as it
// should. Exceptions of other types pass through and fail the test.
std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const ValueError& e) {
    return e.what();
  }
  return "";
}

// Tag, type and value are pasted in without escaping, so callers must pass text free of quotes,
// ampersands and angle brackets.
std::string scalar(const std::string& tag, const std::string& runtype, const std::string& value) {
  return "<" + tag + " runtype=\"" + runtype + "\" value=\"" + value + "\"/>";
}
std::string level(const std::string& tag, const std::string& body) {
  return "<" + tag + " runtype=\"CLxLiteVariant\">" + body + "</" + tag + ">";
}

// The integer 488 arrives as the double 488.0, and uiWavelength does not show up among the unknown
// fields, whereas sOther does. When the older value cannot be converted, the message names the key
// that was in the input.
TEST(MetadataOptics, OlderWavelengthKeyMovesIntoDWavelength) {
  const auto p = OpticalSpectrumPoint::from_map({{"eType", 4}, {"uiWavelength", 488u}, {"sOther", "x"}});
  EXPECT_EQ(p.dWavelength, 488.0);
  EXPECT_EQ(p.eType, PT::eSptPeak);
  EXPECT_EQ(p._unknown_fields, (LVMap{{"sOther", "x"}}));
  EXPECT_NE(errorOf([] {
              OpticalSpectrumPoint::from_map({{"uiWavelength", "far"}});
            }).find("uiWavelength"),
            std::string::npos);
}

// The two kinds of sequence differ on purpose here: points stored as 10, 2 come back as 2, 10,
// while filters stored as 1, 0 stay 1, 0. A change to shared sequence reading has to keep both
// behaviours.
TEST(MetadataOptics, SequencesFromMappingsListsAndKeys) {
  // Points are ordered by the number ending their keys; filters keep their stored order.
  const auto s =
      OpticalSpectrum::from_map({{"pPoint", LVMap{{"i0000000010", point(3, 550)}, {"i0000000002", point(2, 500)}}}});
  ASSERT_EQ(s.count(), 2u);
  EXPECT_EQ(s.pPoint[0].dWavelength, 500.0);
  EXPECT_EQ(s.pPoint[1].dWavelength, 550.0);

  const auto fp = OpticalFilterPath::from_map({{"m_pFilter", LVMap{{"i0000000001", LVMap{{"m_sName", "second"}}},
                                                                   {"i0000000000", LVMap{{"m_sName", "first"}}}}}});
  ASSERT_EQ(fp.m_pFilter.size(), 2u);
  EXPECT_EQ(fp.m_pFilter[0].m_sName, "second");
  EXPECT_EQ(fp.m_pFilter[1].m_sName, "first");
  EXPECT_TRUE(fp.isValid());
  EXPECT_FALSE(OpticalFilterPath{}.isValid());

  // A plain list carries no keys to sort by, so its own order counts.
  const auto fromList = OpticalSpectrum::from_map({{"pPoint", LVList{point(2, 400), point(3, 450)}}});
  EXPECT_EQ(fromList.pPoint[1].eType, PT::eSptFallingEdge);
}

// A filter keeps undeclared keys in _unknown_fields and silently drops m_wcQnName. Spectrum, probe
// and path refuse undeclared keys, and the message names the innermost record, so a bad key in a
// probe's emission spectrum is reported as OpticalSpectrum.bogus.
TEST(MetadataOptics, StrictAndLenientRecords) {
  const auto f = OpticalFilter::from_map({{"m_sName", "GFP"}, {"m_wcQnName", "dropped"}, {"m_other", 1}});
  EXPECT_EQ(f.m_sName, "GFP");
  EXPECT_EQ(f._unknown_fields, (LVMap{{"m_other", 1}}));

  struct Case {
    const char* name;
    std::function<void()> build;
    const char* mentions;
  };
  const Case cases[] = {
      {"spectrum key",
       [] {
         OpticalSpectrum::from_map({{"uiBogus", 1}});
       },
       "OpticalSpectrum.uiBogus"},
      {"probe key",
       [] {
         FluorescentProbe::from_map({{"m_sBogus", "x"}});
       },
       "FluorescentProbe.m_sBogus"},
      {"path key",
       [] {
         OpticalFilterPath::from_map({{"m_bogus", 1}});
       },
       "OpticalFilterPath.m_bogus"},
      {"nested spectrum key",
       [] {
         FluorescentProbe::from_map({{"m_EmissionSpectrum", LVMap{{"bogus", 1}}}});
       },
       "OpticalSpectrum.bogus"},
      {"point type",
       [] {
         OpticalSpectrumPoint::from_map({{"eType", 6}});
       },
       "6 is not a valid OpticalSpectrumPointType"},
      {"placement",
       [] {
         OpticalFilter::from_map({{"m_ePlacement", 7}});
       },
       "OpticalFilterPlacement"},
      {"spectrum type 0",
       [] {
         OpticalFilter::from_map({{"m_eSpctType", 0}});
       },
       "0 is not a valid OpticalFilterSpectType"},
      {"wavelength text",
       [] {
         OpticalSpectrumPoint::from_map({{"dWavelength", "blue"}});
       },
       "dWavelength"},
      {"points not a sequence",
       [] {
         OpticalSpectrum::from_map({{"pPoint", 3}});
       },
       "pPoint"},
      {"point not a mapping",
       [] {
         OpticalSpectrum::from_map({{"pPoint", LVList{LVValue(1)}}});
       },
       "item [0]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string e = errorOf(c.build);
    EXPECT_NE(e.find(c.mentions), std::string::npos) << e;
  }
  // Filter nature is a set of flags: any bits are accepted.
  EXPECT_EQ(OpticalFilter::from_map({{"m_eNature", 0xF0F1}}).m_eNature, static_cast<OpticalFilterNature>(0xF0F1));
  // Unlike the nature flags, the spectrum type is a closed enumeration: 8 is accepted, whereas 0
  // is refused in the table above.
  EXPECT_EQ(OpticalFilter::from_map({{"m_eSpctType", 8}}).m_eSpctType, OpticalFilterSpectType::eOftEmpty);
}

// Builds a path of two filters whose fields differ from each other, so that a swapped or lost item
// shows up in a comparison.
OpticalFilterPath samplePath() {
  OpticalFilterPath fp;
  fp.m_sDescr = "path";
  fp.m_uiCount = 2;
  OpticalFilter a;
  a.m_sName = "ex";
  a.m_ePlacement = OpticalFilterPlacement::eOfpExcitation;
  // 6 = 4 + 2 sets two flag bits at once, which a plain enumeration check would turn down.
  a.m_eNature = static_cast<OpticalFilterNature>(6);
  a.m_uiColor = 0x123456;
  OpticalSpectrumPoint p;
  p.eType = PT::eSptPeak;
  p.dWavelength = 488.5;
  p.dTValue = 0.25;
  a.m_ExcitationSpectrum.pPoint = {p};
  a.m_ExcitationSpectrum.uiCount = 1;
  OpticalFilter b;
  b.m_sName = "em";
  b.m_ePlacement = OpticalFilterPlacement::eOfpEmission;
  b.m_eSpctType = OpticalFilterSpectType::eOftLowpass;
  // More than ten points are needed for keys with two significant digits, where ordering by
  // unpadded text would put 10 before 2.
  for (int i = 0; i < 12; ++i) {
    OpticalSpectrumPoint q;
    q.eType = PT::eSptPoint;
    q.dWavelength = 500.0 + i;
    b.m_EmissionSpectrum.pPoint.push_back(q);
  }
  b.m_EmissionSpectrum.bPoints = true;
  fp.m_pFilter = {a, b};
  return fp;
}

TEST(MetadataOptics, RecordsRoundTripThroughLiteVariant) {
  const OpticalFilterPath fp = samplePath();
  const OpticalFilterPath back = lvRoundTrip(fp);
  EXPECT_EQ(back, fp);
  ASSERT_EQ(back.m_pFilter.size(), 2u);
  // Twelve points come back in order (keys "i0000000000" ... "i0000000011").
  for (size_t i = 0; i < 12; ++i) EXPECT_EQ(back.m_pFilter[1].m_EmissionSpectrum.pPoint[i].dWavelength, 500.0 + i);
  // Through the mapping view as well.
  EXPECT_EQ(OpticalFilterPath::from_map(fp.asMap()), fp);

  // The probe reuses the twelve-point spectrum, so the nested sequence is also checked inside a
  // record that refuses undeclared keys.
  FluorescentProbe probe;
  probe.m_sName = "GFP";
  probe.m_EmissionSpectrum = fp.m_pFilter[1].m_EmissionSpectrum;
  EXPECT_EQ(lvRoundTrip(probe), probe);
}

// Both filters share the tag no_name, so repeated tags must stay separate items and not overwrite
// each other. The first filter also carries the older keys m_wcQnName and uiWavelength, which
// shows that XML input gets the same treatment as mappings.
TEST(MetadataOptics, FilterPathFromXmlVariant) {
  const std::string filterA = level(
      "no_name", scalar("m_sName", "CQxStringW", "DAPI ex") + scalar("m_ePlacement", "qx_uint32", "1") +
                     scalar("m_wcQnName", "CQxStringW", "old") +
                     level("m_ExcitationSpectrum",
                           scalar("bPoints", "bool", "false") +
                               level("pPoint", level("no_name", scalar("eType", "qx_uint32", "4") +
                                                                    scalar("uiWavelength", "qx_uint32", "405")))));
  const std::string filterB =
      level("no_name", scalar("m_sName", "CQxStringW", "DAPI em") + scalar("m_ePlacement", "qx_uint32", "2"));
  const std::string doc =
      "<variant>" +
      level("no_name", scalar("m_sDescr", "CQxStringW", "light path") + scalar("m_uiCount", "qx_uint32", "2") +
                           level("m_pFilter", filterA + filterB)) +
      "</variant>";
  const auto fp = OpticalFilterPath::from_var(doc);
  EXPECT_EQ(fp.m_sDescr, "light path");
  ASSERT_EQ(fp.m_pFilter.size(), 2u);
  EXPECT_EQ(fp.m_pFilter[0].m_sName, "DAPI ex");
  EXPECT_TRUE(fp.m_pFilter[0]._unknown_fields.empty());
  ASSERT_EQ(fp.m_pFilter[0].m_ExcitationSpectrum.count(), 1u);
  EXPECT_EQ(fp.m_pFilter[0].m_ExcitationSpectrum.pPoint[0].dWavelength, 405.0);
  EXPECT_EQ(fp.m_pFilter[1].m_ePlacement, OpticalFilterPlacement::eOfpEmission);
  // 405 is the one wavelength in the path's excitation spectra, so it is the closest to 460 even
  // though it lies 55 away.
  EXPECT_EQ(fp.closestExcitationWavelength(460), 405.0);
  EXPECT_EQ(lvRoundTrip(fp), fp);
}

}  // namespace
}  // namespace tqv
