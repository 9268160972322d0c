// Draws a NodeMap as an SVG picture, written by hand: one square cell per
// node in file order, row after row, coloured by kind and shaded by fill
// (the emptier the node, the paler its cell), with the first node number of
// each row at its left and a legend with the count of each kind.
#pragma once

#include <ostream>
#include <string>

#include "tools/zemdb/nodemap/node_map.h"

namespace zem::zemdb {

// Cells per row of the picture.
inline constexpr int kMapColumns = 64;

// Writes the whole SVG document; `title` (the file's name) heads it.
void WriteNodeMapSvg(const NodeMap& map, const std::string& title, std::ostream& out);

// The fill colour of a cell, "#rrggbb".
std::string CellColour(const NodeCell& cell);

}  // namespace zem::zemdb
