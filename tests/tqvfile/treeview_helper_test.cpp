/*
 * Checks how a JSON array of rows is sorted in place and summed up as a flat list of groups, the
 * root first and each group followed by its subgroups. A group refers to its rows by a half-open
 * index range into the sorted array, so ranges are meaningful only together with the reordered
 * rows. Ids depend on the values along the path from the root, which keeps them stable between
 * calls. The last test pins the JavaScript text made for number formatting.
 */
#include "tqvfile/treeview_helper.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "tqvfile/errors.h"

namespace tqv {
namespace {

using json = nlohmann::ordered_json;

// Reference digests: SHA-256 of "root" followed by the JSON text of each value on the path.
constexpr const char* kRootId = "4813494d137e1631bba301d5acab6e7bb7aa74ce1185d456565ef51d737677b2";
// The JSON text of a string includes its quotes, so the digest covers root"A" here and root"A"1
// for the next constant.
constexpr const char* kIdA = "ff5def9f5db8ba82f8df8aab22f91ed511d2abcbbb3d206a44c840a40c046c22";       // "A"
constexpr const char* kIdA1 = "d1053f13209a96f18748aafbd3cf1861f19201defe0fe6941d63abfb63d08093";      // "A", 1
constexpr const char* kIdB1 = "cc44be6fe6a265dfad7d119a6ab91bf98ed9e43bbe6ce9bf6372e8841f6659b1";      // "B", 1
constexpr const char* kIdEAcute = "9ad1b07d691800406e71396d828334b48bfdc1e416e310e51893e6b741f84eed";  // "\u00e9"
constexpr const char* kId1_5 = "b8bb1f243bb9b63009cd1797f21861de030a1c8f95db2ad9e598026687acb8ca";     // 1.5

// Both cells are taken as json so that a test can pass text or numbers.
json row(json camera, json channel) { return json{{"camera", std::move(camera)}, {"channel", std::move(channel)}}; }

TEST(TreeviewGrouping, NoRowsGivesTheRootAlone) {
  json rows = json::array();
  // The call reorders its first argument, so the rows must be a modifiable variable and not a
  // temporary.
  json groups = create_treeview_grouping(rows, {"camera", "channel"});
  json expected = json::array(
      {json{{"id", kRootId}, {"title", "All"}, {"depth", 0}, {"groupcount", 0}, {"rowcount", 0}, {"rows", {0, 0}}}});
  EXPECT_EQ(groups, expected);
}

TEST(TreeviewGrouping, TwoLevelsListGroupsDepthFirstWithRanges) {
  // Given out of order: the rows are sorted in place by camera, then channel.
  json rows = json::array({row("B", 2), row("A", 2), row("B", 1), row("A", 1)});
  json groups = create_treeview_grouping(rows, {"camera", "channel"});

  EXPECT_EQ(rows, json::array({row("A", 1), row("A", 2), row("B", 1), row("B", 2)}));
  // A null colid marks the root, which has no column. The range is half open: start is included,
  // end is not.
  struct Expect {
    const char* title;
    const char* colid;
    int depth, groupcount, rowcount, start, end;
  };
  // In the sorted rows A takes positions 0 and 1, so its range is 0 to 2, and B continues from 2
  // to 4. groupcount counts direct subgroups only, 2 for the root and not 6. rowcount is set only
  // on the deepest level, where a group holds rows itself.
  const Expect table[] = {
      {"All", nullptr, 0, 2, 0, 0, 4}, {"A", "camera", 1, 2, 0, 0, 2}, {"1", "channel", 2, 0, 1, 0, 1},
      {"2", "channel", 2, 0, 1, 1, 2}, {"B", "camera", 1, 2, 0, 2, 4}, {"1", "channel", 2, 0, 1, 2, 3},
      {"2", "channel", 2, 0, 1, 3, 4},
  };
  ASSERT_EQ(groups.size(), std::size(table));
  for (size_t i = 0; i < std::size(table); ++i) {
    SCOPED_TRACE(i);
    const json& g = groups[i];
    const Expect& e = table[i];
    // The ordered type makes this a check of the key order too; colid has to be absent from the
    // root, not null.
    std::vector<std::string> keys;
    for (auto it = g.begin(); it != g.end(); ++it) keys.push_back(it.key());
    if (e.colid) {
      EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "colid", "depth", "groupcount", "rowcount", "rows"}));
      EXPECT_EQ(g["colid"], e.colid);
    } else {
      EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "depth", "groupcount", "rowcount", "rows"}));
    }
    EXPECT_EQ(g["title"], e.title);
    EXPECT_EQ(g["depth"], e.depth);
    EXPECT_EQ(g["groupcount"], e.groupcount);
    EXPECT_EQ(g["rowcount"], e.rowcount);
    EXPECT_EQ(g["rows"], json::array({e.start, e.end}));
  }
  EXPECT_EQ(groups[0]["id"], kRootId);
  EXPECT_EQ(groups[1]["id"], kIdA);
  EXPECT_EQ(groups[2]["id"], kIdA1);
  EXPECT_EQ(groups[5]["id"], kIdB1);
  // Same title, different parents: different ids.
  EXPECT_NE(groups[2]["id"], groups[5]["id"]);
}

TEST(TreeviewGrouping, IdsHashTheAsciiJsonTextOfValues) {
  struct Case {
    json value;
    const char* id;
    const char* title;
  };
  // A text value becomes its own title without quotes, while a number is shown as its JSON text.
  const Case cases[] = {{"\u00e9", kIdEAcute, "\u00e9"}, {1.5, kId1_5, "1.5"}, {"A", kIdA, "A"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    json rows = json::array({json{{"k", c.value}}});
    json groups = create_treeview_grouping(rows, {"k"});
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[1]["id"], c.id);
    EXPECT_EQ(groups[1]["title"], c.title);
    // The same path always gives the same id.
    json again = json::array({json{{"k", c.value}, {"other", 1}}});
    EXPECT_EQ(create_treeview_grouping(again, {"k"})[1]["id"], c.id);
  }
}

TEST(TreeviewGrouping, OrderingRanksValuesAndSortIsStable) {
  // n records the original position, so the order after sorting can be read from it.
  json rows = json::array({json{{"c", "A"}, {"n", 1}}, json{{"c", "Z"}, {"n", 2}}, json{{"c", "A"}, {"n", 3}},
                           json{{"c", "M"}, {"n", 4}}, json{{"c", "Z"}, {"n", 5}}});
  // Ranks are given per column. M has none and goes last, although it lies between A and Z in the
  // alphabet.
  TreeviewOrdering ordering{{"c", {{json("Z"), 0}, {json("A"), 1}}}};
  json groups = create_treeview_grouping(rows, {"c"}, ordering);
  std::vector<int> order;
  for (const auto& r : rows) order.push_back(r["n"].get<int>());
  // Ranked values first by rank, unranked after; equal values keep their order.
  EXPECT_EQ(order, (std::vector<int>{2, 5, 1, 3, 4}));
  ASSERT_EQ(groups.size(), 4u);
  EXPECT_EQ(groups[1]["title"], "Z");
  EXPECT_EQ(groups[1]["rows"], json::array({0, 2}));
  EXPECT_EQ(groups[2]["title"], "A");
  EXPECT_EQ(groups[3]["title"], "M");
}

TEST(TreeviewGrouping, UngroupedRowsAndMissingCellsAndMixedValues) {
  // No grouping columns: the root holds every row itself.
  json rows = json::array({row("A", 1), row("B", 2)});
  json groups = create_treeview_grouping(rows, {});
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0]["rowcount"], 2);
  EXPECT_EQ(groups[0]["groupcount"], 0);

  // A missing cell groups as null; numbers of both kinds and NaN sort without fault.
  json mixed = json::array({json{{"k", 2}}, json::object(), json{{"k", std::nan("")}}, json{{"k", 1.5}},
                            json{{"k", "t"}}, json{{"k", 2.0}}});
  json g = create_treeview_grouping(mixed, {"k"});
  std::vector<std::string> titles;
  for (size_t i = 1; i < g.size(); ++i) titles.push_back(g[i]["title"]);
  ASSERT_EQ(titles.size(), 5u);  // null, 1.5, 2, NaN (after every number), "t"
  EXPECT_EQ(titles[0], "null");
  EXPECT_EQ(titles[1], "1.5");
  EXPECT_EQ(titles[2], "2");
  EXPECT_EQ(titles[4], "t");
  // Sorted, the rows are null, 1.5, 2, 2.0, NaN and "t", which puts NaN at index 4.
  EXPECT_TRUE(mixed[4]["k"].is_number_float() && std::isnan(mixed[4]["k"].get<double>()));
  EXPECT_EQ(g[3]["rows"], json::array({2, 4}));  // 2 and 2.0 are one group

  json notArray = json::object();
  EXPECT_THROW(create_treeview_grouping(notArray, {"k"}), ValueError);
}

TEST(TreeviewFormatFn, SnippetHasTheDigitsAndExactBlanks) {
  // The text is compared character by character, including the blanks before the line breaks, so
  // tidying up the template breaks this test.
  const std::string expected =
      "(coldef) => { \n"
      "            coldef._number_format = Intl.NumberFormat(navigator.language, { minimumFractionDigits : 3, "
      "maximumFractionDigits: 3 });\n"
      "            coldef.fmtfn = function(val) {               \n"
      "                return this._number_format.format(val);\n"
      "            };\n"
      "            coldef.fmtfn.bind(coldef);\n"
      "        };";
  EXPECT_EQ(get_format_fn(3), expected);
  // A count of two digits must appear in both options.
  EXPECT_NE(get_format_fn(12).find("minimumFractionDigits : 12, maximumFractionDigits: 12 }"), std::string::npos);
}

}  // namespace
}  // namespace tqv
