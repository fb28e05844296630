/*
 * Sorts table rows by the grouping columns and describes the resulting groups as a flat JSON array
 * of nodes, each covering a range of the sorted rows. create_treeview_grouping() sorts first,
 * because Grouper only compares neighbouring rows. Grouper then recurses one column per level,
 * placing each parent before its children. Node ids are hashes of the path of values from the
 * root, so equal paths give equal ids from one call to the next. get_format_fn() separately
 * supplies number formatting code for the table view.
 */
#include "tqvfile/treeview_helper.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <nlohmann/json.hpp>

#include "tqvfile/errors.h"

namespace tqv {
namespace {

using json = nlohmann::ordered_json;

// SHA-256 state that can be copied, so that a group extends its parent's path.
class PathDigest {
 public:
  PathDigest() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) throw RuntimeError("SHA-256 unavailable");
  }
  PathDigest(const PathDigest& o) : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_MD_CTX_copy_ex(ctx_.get(), o.ctx_.get()) != 1) throw RuntimeError("SHA-256 state copy failed");
  }
  PathDigest& operator=(const PathDigest&) = delete;

  void update(const std::string& bytes) {
    if (EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) != 1) throw RuntimeError("SHA-256 update failed");
  }
  std::string hex() const {
    // Finalizing ends a digest context, so it is done on a copy; groups() goes on to extend the
    // same digest for the children.
    PathDigest copy(*this);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(copy.ctx_.get(), md, &len) != 1) throw RuntimeError("SHA-256 final failed");
    static const char* const kHex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
      // High half first: byte 0xa5 becomes "a5", and the 32 bytes of SHA-256 make 64 characters.
      out.push_back(kHex[md[i] >> 4]);
      out.push_back(kHex[md[i] & 15]);
    }
    return out;
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

// Ranks kinds so that values of different kinds never need comparing; arrays and objects share the
// last rank.
int kindRank(const json& v) {
  if (v.is_null()) return 0;
  if (v.is_boolean()) return 1;
  if (v.is_number()) return 2;
  if (v.is_string()) return 3;
  return 4;
}

// A total order over row values (numbers by value with NaN last, texts by bytes, kinds apart),
// so that sorting stays well defined for any cell content.
bool valueLess(const json& a, const json& b) {
  const int ka = kindRank(a), kb = kindRank(b);
  if (ka != kb) return ka < kb;
  switch (ka) {
    case 0:
      return false;
    case 1:
      return !a.get<bool>() && b.get<bool>();
    case 2: {
      if (a.is_number_integer() && b.is_number_integer()) {
        if (a.is_number_unsigned() || b.is_number_unsigned()) {
          if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<uint64_t>() < b.get<uint64_t>();
          // One of them is a signed integer: compare through the sign first.
          const bool aNeg = !a.is_number_unsigned() && a.get<int64_t>() < 0;
          const bool bNeg = !b.is_number_unsigned() && b.get<int64_t>() < 0;
          if (aNeg != bNeg) return aNeg;
          // Both are negative here, so both are signed. Otherwise neither is, and the unsigned
          // comparison below also handles values above the signed range.
          if (aNeg) return a.get<int64_t>() < b.get<int64_t>();
          return a.get<uint64_t>() < b.get<uint64_t>();
        }
        return a.get<int64_t>() < b.get<int64_t>();
      }
      const double x = a.get<double>(), y = b.get<double>();
      // NaN sorts after every number, and two NaNs count as equal, which puts them in one group.
      if (std::isnan(x) || std::isnan(y)) return !std::isnan(x) && std::isnan(y);
      return x < y;
    }
    case 3:
      return a.get_ref<const std::string&>() < b.get_ref<const std::string&>();
    default:
      return a.dump() < b.dump();
  }
}

// Equality comes from the ordering itself, so 1 and 1.0 fall into one group, whose title and id
// come from its first row.
bool valueEqual(const json& a, const json& b) { return !valueLess(a, b) && !valueLess(b, a); }

// A missing column reads as null, so such rows are grouped with real nulls. The static value keeps
// the returned reference valid.
const json& cell(const json& row, const std::string& col) {
  static const json kNull;
  if (!row.is_object()) return kNull;
  auto it = row.find(col);
  return it == row.end() ? kNull : *it;
}

std::string titleOf(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

struct Grouper {
  const std::vector<json>& rows;
  const std::vector<std::string>& groupby;
  json out = json::array();

  // Adds the groups of the node at out[nodeIndex] (depth d, rows [start, end)) and, below
  // them, their own groups; returns nothing, updates the node's counts.
  void groups(size_t nodeIndex, const PathDigest& parent, size_t depth, size_t start, size_t end) {
    // Past the last column the node is a leaf and keeps its full row count.
    if (depth >= groupby.size()) return;
    const std::string& col = groupby[depth];
    size_t count = 0, covered = 0;
    for (size_t s = start; s < end;) {
      const json& value = cell(rows[s], col);
      size_t e = s + 1;
      while (e < end && valueEqual(cell(rows[e], col), value)) ++e;
      PathDigest digest(parent);
      // Hashes the JSON form, in which text is quoted, so the text "1" and the number 1 get
      // different ids although their titles match.
      digest.update(value.dump(-1, ' ', true, json::error_handler_t::replace));
      json node;
      node["id"] = digest.hex();
      node["title"] = titleOf(value);
      node["colid"] = col;
      node["depth"] = depth + 1;
      node["groupcount"] = 0;
      node["rowcount"] = e - s;
      // Half-open range: rows s up to but not including e.
      node["rows"] = json::array({s, e});
      const size_t index = out.size();
      out.push_back(std::move(node));
      groups(index, digest, depth + 1, s, e);
      ++count;
      covered += e - s;
      s = e;
    }
    // Looked up by index only now, because the recursive calls append to out and may move its
    // elements.
    json& node = out[nodeIndex];
    // Only rows outside any subgroup stay counted: 10 rows split into groups of 6 and 4 leave 0
    // here, while the rows range still shows all 10.
    node["rowcount"] = node["rowcount"].get<size_t>() - covered;
    node["groupcount"] = count;
  }
};

}  // namespace

json create_treeview_grouping(json& rows, const std::vector<std::string>& groupby, const TreeviewOrdering& ordering) {
  if (!rows.is_array()) throw ValueError("tree-view rows must be an array, got " + std::string(rows.type_name()));
  auto& list = rows.get_ref<json::array_t&>();
  // Stable sorts from the last column to the first make the first one decide: for A then B, rows
  // are sorted by B, then by A, which keeps the B order among equal A. The caller's array itself
  // is reordered, and the ranges in the nodes refer to that new order.
  for (auto col = groupby.rbegin(); col != groupby.rend(); ++col) {
    const auto ranks = ordering.find(*col);
    if (ranks == ordering.end()) {
      std::stable_sort(list.begin(), list.end(),
                       [&](const json& a, const json& b) { return valueLess(cell(a, *col), cell(b, *col)); });
      continue;
    }
    const auto& rankOf = ranks->second;
    std::stable_sort(list.begin(), list.end(), [&](const json& a, const json& b) {
      const json& va = cell(a, *col);
      const json& vb = cell(b, *col);
      const auto ra = rankOf.find(va), rb = rankOf.find(vb);
      const bool hasA = ra != rankOf.end(), hasB = rb != rankOf.end();
      // Values with a rank come first, in rank order; the others follow, ordered by value.
      if (hasA != hasB) return hasA;
      if (hasA && ra->second != rb->second) return ra->second < rb->second;
      return !hasA && valueLess(va, vb);
    });
  }

  PathDigest root;
  root.update("root");
  Grouper g{list, groupby};
  json node;
  node["id"] = root.hex();
  node["title"] = "All";
  node["depth"] = 0;
  node["groupcount"] = 0;
  node["rowcount"] = list.size();
  node["rows"] = json::array({size_t{0}, list.size()});
  // The root must be at index 0 before groups() runs, since that call updates its counts. Without
  // grouping columns it remains the only node.
  g.out.push_back(std::move(node));
  g.groups(0, root, 0, 0, list.size());
  // A member of a local object is not moved implicitly, so this avoids copying the array.
  return std::move(g.out);
}

// Sets minimum and maximum to the same number, so with 2 digits the value 1.5 shows two decimals,
// using the separators of the browser's language.
std::string get_format_fn(unsigned digits) {
  const std::string d = std::to_string(digits);
  return "(coldef) => { \n"
         "            coldef._number_format = Intl.NumberFormat(navigator.language, { minimumFractionDigits : " +
         d + ", maximumFractionDigits: " + d +
         " });\n"
         "            coldef.fmtfn = function(val) {               \n"
         "                return this._number_format.format(val);\n"
         "            };\n"
         "            coldef.fmtfn.bind(coldef);\n"
         "        };";
}

}  // namespace tqv
