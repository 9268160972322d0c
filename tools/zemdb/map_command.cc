/*
 * Turns a database file into an SVG picture and a table of node counts. The command checks the
 * output name first, then has the file classified and drawn, and prints the table only after the
 * picture is in place, so a failure leaves `out` untouched.
 */
#include "tools/zemdb/map_command.h"

#include <cstdio>
#include <filesystem>
#include <sstream>

#include "job/output_guard.h"
#include "platform/site/atomic_file.h"
#include "tools/zemdb/exit_codes.h"
#include "tools/zemdb/nodemap/map_svg.h"

namespace zem::zemdb {

bool DrawNodeMap(const std::string& path, const std::string& output, NodeMap* map,
                 std::string* error) {
  if (!ReadNodeMap(path, map, error)) return false;
  // The document is built in memory because the replacement takes the whole contents at once.
  std::ostringstream svg;
  WriteNodeMapSvg(*map, std::filesystem::path(path).filename().string(), svg);
  if (!site::ReplaceFileContents(output, svg.str())) {
    *error = output + ": cannot write the picture";
    return false;
  }
  return true;
}

int RunMap(const std::string& path, const std::string& output, std::ostream& out,
           std::ostream& err) {
  // The picture replaces whatever is under its name: never the mapped file
  // itself, nor any other database.
  job::JobPathChoice mapped;
  mapped.source = path;
  const std::string refusal = job::OutputRefusal("-o", output, mapped);
  if (!refusal.empty()) {
    err << "zemdb map: " << refusal << "\n";
    return kExitFailure;
  }
  NodeMap map;
  std::string error;
  if (!DrawNodeMap(path, output, &map, &error)) {
    err << "zemdb: " << error << "\n";
    return kExitFailure;
  }
  // With 100 nodes in the header and 80 in the file, 80 cells plus 20 beyond give 100, matching
  // the sum of the rows below.
  out << path << ": " << map.cells.size() + map.beyond_file << " nodes\n";
  for (int k = 0; k < kNodeKindCount; ++k) {
    char line[64];
    std::snprintf(line, sizeof(line), "  %-14s %10u\n", NodeKindName(NodeKind(k)), map.counts[k]);
    out << line;
  }
  out << "map written to " << output << "\n";
  return kExitOk;
}

}  // namespace zem::zemdb
