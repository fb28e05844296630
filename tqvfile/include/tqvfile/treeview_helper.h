// Group trees and number-format snippets for the tables of the image-information view.
//
// A table is sent to the page as column descriptions plus rows (JSON objects from column id to
// text or number); a grouped table also carries a tree of group nodes over its sorted rows.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace tqv {

/// Column id -> (value -> rank): a column listed here sorts by the ranks of its values, values
/// without a rank after all ranked ones, by value. Other columns sort by their values.
using TreeviewOrdering = std::map<std::string, std::map<nlohmann::ordered_json, int64_t>>;

/// Sorts rows (a JSON array of row objects) in place, stably, by the groupby columns (first
/// column first), and returns the group nodes: the root ("All") and then every group in
/// depth-first order, each {"id", "title", "colid", "depth", "groupcount", "rowcount", "rows"}
/// (the root has no "colid"). A node's id is the SHA-256 hex digest of its path: "root" and the
/// ASCII JSON text of each group value on the way. A missing column reads as null.
/// ValueError when rows is not an array.
nlohmann::ordered_json create_treeview_grouping(nlohmann::ordered_json& rows, const std::vector<std::string>& groupby,
                                                const TreeviewOrdering& ordering = {});

/// The script snippet that makes a column format its numbers with exactly digits decimals.
std::string get_format_fn(unsigned digits);

}  // namespace tqv
