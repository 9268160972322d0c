// `zemdb map`: the node classification of damaged files, and the SVG.
#include "tools/zemdb/nodemap/node_map.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "platform/os/os_test_support.h"
#include "tools/zemdb/cli_run.h"
#include "tools/zemdb/exit_codes.h"
#include "tools/zemdb/info.h"
#include "tools/zemdb/nodemap/map_svg.h"

namespace zem::zemdb {
namespace {

using os::testing::TestFolder;

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Checks that `svg` is well formed as far as tags go (every element closed,
// in order; no stray '<' or '&' in text) and returns the node cells' kinds
// by node number and the legend's counts by kind.
struct SvgContent {
  std::vector<std::string> cell_kinds;
  std::map<std::string, uint32_t> legend;
};
SvgContent ParseSvg(const std::string& svg) {
  SvgContent content;
  EXPECT_EQ(svg.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg ", 0), 0u);
  std::vector<std::string> open;
  std::size_t at = svg.find("<svg");
  const std::regex tag(R"re(^<(/?)([a-z]+)((?:\s+[a-zA-Z-]+="[^"<&]*")*)\s*(/?)>)re");
  const std::regex cell_class(R"re(class="([a-z-]+)")re");
  const std::regex count(R"re(data-kind="([a-z-]+)" data-count="(\d+)")re");
  while (at < svg.size()) {
    std::size_t lt = svg.find('<', at);
    std::string text = svg.substr(at, lt - at);
    // Text between tags: entities only as &amp; &lt; &gt; &quot;.
    EXPECT_EQ(std::regex_replace(text, std::regex("&(amp|lt|gt|quot);"), "").find('&'),
              std::string::npos)
        << text;
    if (lt == std::string::npos) break;
    std::smatch m;
    std::string rest = svg.substr(lt, 400);
    if (!std::regex_search(rest, m, tag)) {
      ADD_FAILURE() << "not a tag: " << rest.substr(0, 60);
      break;
    }
    const std::string name = m[2];
    const std::string attributes = m[3];
    if (m[1] == "/") {
      EXPECT_FALSE(open.empty());
      if (open.empty()) break;
      EXPECT_EQ(open.back(), name);
      open.pop_back();
    } else if (m[4] != "/") {
      open.push_back(name);
    }
    std::smatch a;
    if (name == "rect" && m[1] != "/" && std::regex_search(attributes, a, cell_class)) {
      content.cell_kinds.push_back(a[1]);
    }
    if (name == "text" && std::regex_search(attributes, a, count)) {
      content.legend[a[1]] = uint32_t(std::stoul(a[2]));
    }
    at = lt + std::size_t(m.length(0));
  }
  EXPECT_TRUE(open.empty()) << "unclosed: " << (open.empty() ? "" : open.back());
  return content;
}

class NodeMapTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }
  std::string Generate(const std::string& name, const std::string& records = "3000") {
    std::string path = dir_.File(name);
    CliRun gen = Zemdb({"gen", path, "--records", records, "--delete-fraction", "0.9", "--seed",
                        "5", "--tables", "3"});
    EXPECT_EQ(gen.code, kExitOk) << gen.err;
    return path;
  }
  NodeMap Map(const std::string& path) {
    NodeMap map;
    std::string error;
    EXPECT_TRUE(ReadNodeMap(path, &map, &error)) << error;
    return map;
  }
  TestFolder dir_;
};

// Each kind of damage, applied to one node of a fresh file, turns exactly
// that node into the expected kind; every other node keeps its kind.
TEST_F(NodeMapTest, DamageTurnsOneNodeIntoTheExpectedKind) {
  struct Case {
    const char* damage;
    NodeKind from;  // the kind of the node chosen
    NodeKind to;
  };
  const Case cases[] = {
      {"zero-node", NodeKind::kLeaf, NodeKind::kUnreadable},
      {"zero-node", NodeKind::kFree, NodeKind::kUnreadable},
      {"flip-bytes", NodeKind::kLeaf, NodeKind::kBadChecksum},
      {"flip-bytes", NodeKind::kInternal, NodeKind::kBadChecksum},
      {"scramble-leaf", NodeKind::kLeaf, NodeKind::kDisordered},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.damage) + " on a " + NodeKindName(c.from));
    std::string path = Generate(std::string(c.damage) + "-" + NodeKindName(c.from) + ".dat");
    NodeMap before = Map(path);
    ASSERT_EQ(before.count(NodeKind::kBadChecksum) + before.count(NodeKind::kDisordered) +
                  before.count(NodeKind::kUnreadable),
              0u);
    // The last node of the kind: not the first leaf, which the catalog uses.
    uint32_t node = 0;
    bool found = false;
    for (uint32_t n = 0; n < before.cells.size(); ++n) {
      if (before.cells[n].kind == c.from) node = n, found = true;
    }
    ASSERT_TRUE(found);
    CliRun damage = Zemdb({"damage", path, "--what", c.damage, "--node", std::to_string(node)});
    ASSERT_EQ(damage.code, kExitOk) << damage.err;
    NodeMap after = Map(path);
    ASSERT_EQ(after.cells.size(), before.cells.size());
    for (uint32_t n = 0; n < after.cells.size(); ++n) {
      EXPECT_EQ(after.cells[n].kind, n == node ? c.to : before.cells[n].kind) << "node " << n;
    }
    EXPECT_EQ(after.count(c.to), before.count(c.to) + 1);
  }
}

// A clean file's map agrees with `zemdb info`: its node usage, and the mean
// fill of the leaves with the leaf fill; every fill lies in 0..1.
TEST_F(NodeMapTest, CleanFileAgreesWithInfo) {
  std::string path = Generate("clean.dat");
  NodeMap map = Map(path);
  CliRun info = Zemdb({"info", path});
  ASSERT_EQ(info.code, kExitOk);
  std::string usage = "leaves " + std::to_string(map.count(NodeKind::kLeaf)) + ", internal " +
                      std::to_string(map.count(NodeKind::kInternal)) + ", free " +
                      std::to_string(map.count(NodeKind::kFree)) + "\n";
  EXPECT_NE(info.out.find("node usage:         " + usage), std::string::npos) << info.out;
  EXPECT_GT(map.count(NodeKind::kFree), 0u);
  double leaf_fill = 0;
  for (const NodeCell& cell : map.cells) {
    EXPECT_GE(cell.fill, 0.0);
    EXPECT_LE(cell.fill, 1.0);
    if (cell.kind == NodeKind::kLeaf) leaf_fill += cell.fill;
    if (cell.kind == NodeKind::kFree) {
      EXPECT_EQ(cell.fill, 0.0);
    }
  }
  FileInfo file_info;
  std::string error;
  ASSERT_EQ(ReadFileInfo(path, &file_info, &error), kExitOk) << error;
  EXPECT_NEAR(100 * leaf_fill / map.count(NodeKind::kLeaf), file_info.LeafFillPercent(), 1e-6);
}

// A header that counts more nodes than the file holds: the missing ones are
// unreadable and counted, without a cell each.
TEST_F(NodeMapTest, NodesPastTheEndAreCountedAsUnreadable) {
  std::string path = Generate("short.dat");
  NodeMap before = Map(path);
  CliRun damage = Zemdb({"damage", path, "--what", "truncate"});
  ASSERT_EQ(damage.code, kExitOk) << damage.err;
  NodeMap after = Map(path);
  EXPECT_LT(after.cells.size(), before.cells.size());
  EXPECT_EQ(after.cells.size() + after.beyond_file, before.cells.size());
  EXPECT_GE(after.count(NodeKind::kUnreadable), after.beyond_file);
  EXPECT_GT(after.beyond_file, 0u);
}

// `zemdb map` of a file with destroyed internal nodes and a scrambled leaf:
// the table on stdout, and an SVG whose cells and legend give the same counts.
TEST_F(NodeMapTest, MapCommandWritesSvgAndTable) {
  // A name that needs escaping in XML.
  std::string path = Generate("site & <test>.dat", "12000");
  ASSERT_EQ(Zemdb({"damage", path, "--what", "internal-nodes"}).code, kExitOk);
  ASSERT_EQ(Zemdb({"damage", path, "--what", "scramble-leaf"}).code, kExitOk);
  NodeMap map = Map(path);
  EXPECT_GT(map.count(NodeKind::kBadChecksum), 1u);
  EXPECT_EQ(map.count(NodeKind::kInternal), 0u);
  EXPECT_EQ(map.count(NodeKind::kDisordered), 1u);

  std::string svg_path = dir_.File("map.svg");
  CliRun run = Zemdb({"map", path, "-o", svg_path});
  ASSERT_EQ(run.code, kExitOk) << run.err;
  std::ostringstream table;
  table << path << ": " << map.cells.size() << " nodes\n";
  for (int k = 0; k < kNodeKindCount; ++k) {
    char line[64];
    std::snprintf(line, sizeof(line), "  %-14s %10u\n", NodeKindName(NodeKind(k)), map.counts[k]);
    table << line;
  }
  table << "map written to " << svg_path << "\n";
  EXPECT_EQ(run.out, table.str());

  std::string svg = ReadText(svg_path);
  EXPECT_NE(svg.find(">site &amp; &lt;test&gt;.dat</text>"), std::string::npos);
  SvgContent content = ParseSvg(svg);
  ASSERT_EQ(content.cell_kinds.size(), map.cells.size());
  for (std::size_t n = 0; n < map.cells.size(); ++n) {
    EXPECT_EQ(content.cell_kinds[n], NodeKindName(map.cells[n].kind)) << "node " << n;
  }
  for (int k = 0; k < kNodeKindCount; ++k) {
    EXPECT_EQ(content.legend[NodeKindName(NodeKind(k))], map.counts[k])
        << NodeKindName(NodeKind(k));
  }
}

TEST_F(NodeMapTest, MapCommandFailures) {
  std::string path = Generate("ok.dat", "200");
  struct Case {
    std::string file, output, error;
  };
  const Case cases[] = {
      {dir_.File("missing.dat"), dir_.File("m.svg"), "missing.dat: no such file"},
      {path, dir_.File("no/such/folder/m.svg"), "cannot write the picture"},
  };
  for (const Case& c : cases) {
    CliRun run = Zemdb({"map", c.file, "-o", c.output});
    EXPECT_EQ(run.code, kExitFailure);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
  }
  EXPECT_EQ(Zemdb({"map", path}).code, kExitFailure);  // -o is required
}

// A job with --map draws the source as the job finds it, and its salvage
// report names the picture; a map that would overwrite a database, or one
// map for several files, is refused before anything is touched.
TEST_F(NodeMapTest, JobDrawsTheSourceBeforeItRunsAndTheReportNamesThePicture) {
  std::string path = Generate("shop.dat", "4000");
  ASSERT_EQ(Zemdb({"damage", path, "--what", "internal-nodes"}).code, kExitOk);
  const NodeMap before = Map(path);
  const std::string svg_path = dir_.File("shop-nodes.svg");
  const std::string report_path = dir_.File("shop.jsonl");
  CliRun run = Zemdb({"rebuild", path, "--replace", "--map", svg_path, "--report", report_path});
  ASSERT_NE(run.code, 2) << run.err;
  SvgContent content = ParseSvg(ReadText(svg_path));
  ASSERT_EQ(content.cell_kinds.size(), before.cells.size());
  EXPECT_EQ(content.legend[NodeKindName(NodeKind::kBadChecksum)],
            before.count(NodeKind::kBadChecksum));
  std::string report = ReadText(report_path);
  ASSERT_FALSE(report.empty());
  report.pop_back();  // the last line's end
  const auto totals = nlohmann::json::parse(report.substr(report.rfind('\n') + 1));
  EXPECT_EQ(totals["kind"], "totals");
  EXPECT_EQ(totals["node_map"], svg_path);

  const std::string source_bytes = ReadText(path);
  const std::string other = Generate("other.dat", "200");
  struct Refused {
    std::vector<std::string> args;
    std::string error;
  };
  const Refused cases[] = {
      {{"rebuild", path, "--replace", "--map", path}, "--map names the source"},
      {{"compact", other, path, "--force", "--map", path}, "--map names the destination"},
      {{"rebuild", path, other, "--replace", "--map", svg_path}, "not with several files"},
  };
  for (const Refused& c : cases) {
    CliRun refused = Zemdb(c.args);
    EXPECT_EQ(refused.code, 2);
    EXPECT_NE(refused.err.find(c.error), std::string::npos) << refused.err;
  }
  EXPECT_EQ(ReadText(path), source_bytes) << "a refused job changed the database";
}

// Fill shades a leaf from pale to full colour; the other kinds are flat.
TEST(MapSvgTest, ShadingFollowsFill) {
  EXPECT_NE(CellColour({NodeKind::kLeaf, 0.0}), CellColour({NodeKind::kLeaf, 1.0}));
  EXPECT_NE(CellColour({NodeKind::kLeaf, 0.0}), "#ffffff");
  EXPECT_EQ(CellColour({NodeKind::kInternal, 1.0}), "#1f5fbf");
  EXPECT_EQ(CellColour({NodeKind::kBadChecksum, 0.0}), CellColour({NodeKind::kBadChecksum, 1.0}));
  for (int a = 0; a < kNodeKindCount; ++a) {
    for (int b = a + 1; b < kNodeKindCount; ++b) {
      EXPECT_NE(CellColour({NodeKind(a), 1.0}), CellColour({NodeKind(b), 1.0}));
    }
  }
}

}  // namespace
}  // namespace zem::zemdb
