// Small writers for the XML variant documents and raw arrays the demo file and the browser
// tests' files carry (application information, the recorded-data description). The library only
// reads this form, so its writers live here with the tools that make files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tqvtool {

inline std::string xmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

/// <tag runtype="..." value="..."/>
inline std::string xmlScalar(const std::string& tag, const char* runtype, const std::string& value) {
  return "<" + tag + " runtype=\"" + runtype + "\" value=\"" + xmlEscape(value) + "\"/>";
}

/// The document around a root element.
inline std::string xmlDocument(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><variant version=\"1.0\">" + body + "</variant>";
}

/// One recorded-data column as its description lists it.
struct RecordedColumnDesc {
  std::string id, desc, unit;
  int type;     // 1 text, 3 double
  size_t size;  // values in the column
};

/// The recorded-data description (the CustomDataVar chunk): one Tag<i> per column.
inline std::string recordedDataXml(const std::vector<RecordedColumnDesc>& columns) {
  std::string tags;
  for (size_t i = 0; i < columns.size(); ++i) {
    const RecordedColumnDesc& c = columns[i];
    const std::string tag = "Tag" + std::to_string(i);
    tags += "<" + tag + " runtype=\"CLxListVariant\">" + xmlScalar("ID", "CQxStringW", c.id) +
            xmlScalar("Desc", "CQxStringW", c.desc) + xmlScalar("Unit", "CQxStringW", c.unit) +
            xmlScalar("Type", "qx_int32", std::to_string(c.type)) + xmlScalar("Group", "qx_int32", "1") +
            xmlScalar("Size", "qx_int32", std::to_string(c.size)) + "</" + tag + ">";
  }
  return xmlDocument("<CustomTagDescription_v1.0 runtype=\"CLxListVariant\">" + tags + "</CustomTagDescription_v1.0>");
}

/// The values as little-endian binary64, whatever the host's byte order.
inline std::string f64Array(const std::vector<double>& values) {
  std::string out(values.size() * 8, '\0');
  for (size_t i = 0; i < values.size(); ++i) {
    uint64_t bits;
    std::memcpy(&bits, &values[i], 8);
    for (int b = 0; b < 8; ++b) out[i * 8 + b] = static_cast<char>((bits >> (8 * b)) & 0xFF);
  }
  return out;
}

}  // namespace tqvtool
