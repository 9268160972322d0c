// `zemdb map FILE -o OUT.svg`: a picture of a file's nodes (map_svg.h) and a
// table of the node kinds on stdout.
#pragma once

#include <ostream>
#include <string>

#include "tools/zemdb/nodemap/node_map.h"

namespace zem::zemdb {

// Reads the nodes of the database `path` into `map` and draws them into the
// SVG file `output` (written beside it, then renamed over it). False with
// *error set when the file has no readable header or the picture cannot be
// written.
bool DrawNodeMap(const std::string& path, const std::string& output, NodeMap* map,
                 std::string* error);

// Returns kExitOk once the picture is written; kExitFailure (a line on
// `err`) when the file has no readable header or the picture cannot be
// written, and before anything is read or written when `output` names the
// file `path` or any other database (job::OutputRefusal).
int RunMap(const std::string& path, const std::string& output, std::ostream& out,
           std::ostream& err);

}  // namespace zem::zemdb
