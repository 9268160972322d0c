#include "tools/zemdb/map_command.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "tools/zemdb/exit_codes.h"
#include "tools/zemdb/map_svg.h"
#include "tools/zemdb/node_map.h"

namespace zem::zemdb {

int RunMap(const std::string& path, const std::string& output, std::ostream& out,
           std::ostream& err) {
  NodeMap map;
  std::string error;
  if (ReadNodeMap(path, &map, &error) != kExitOk) {
    err << "zemdb: " << error << "\n";
    return kExitFailure;
  }
  {
    std::ofstream svg(output, std::ios::binary | std::ios::trunc);
    if (svg) WriteNodeMapSvg(map, std::filesystem::path(path).filename().string(), svg);
    if (!svg || !svg.flush()) {
      err << "zemdb: " << output << ": cannot write the picture\n";
      return kExitFailure;
    }
  }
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
