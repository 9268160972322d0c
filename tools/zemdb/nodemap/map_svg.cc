#include "tools/zemdb/nodemap/map_svg.h"

#include <algorithm>
#include <cstdio>

namespace zem::zemdb {
namespace {

constexpr int kCell = 10;        // side of a cell
constexpr int kPitch = 11;       // cell plus the gap to the next
constexpr int kLeftMargin = 64;  // room for the row's first node number
constexpr int kTop = 48;         // room for the title
constexpr int kLegendRow = 18;

struct Rgb {
  int r, g, b;
};

// Full-strength colour of each kind, in NodeKind order.
constexpr Rgb kKindColour[kNodeKindCount] = {
    {0x2e, 0x8b, 0x3e},  // leaf: green
    {0x1f, 0x5f, 0xbf},  // internal: blue
    {0xb8, 0xb8, 0xb8},  // free: grey
    {0xd6, 0x27, 0x28},  // bad checksum: red
    {0xf0, 0x8c, 0x00},  // out of order: orange
    {0x22, 0x22, 0x22},  // unreadable: near black
};

std::string Hex(Rgb c) {
  char text[8];
  std::snprintf(text, sizeof(text), "#%02x%02x%02x", c.r, c.g, c.b);
  return text;
}

// The colour mixed with white: share 1 gives the colour, 0 gives white.
Rgb Mix(Rgb c, double share) {
  auto part = [share](int v) { return int(255 - (255 - v) * share + 0.5); };
  return Rgb{part(c.r), part(c.g), part(c.b)};
}

bool Shaded(NodeKind kind) { return kind == NodeKind::kLeaf || kind == NodeKind::kInternal; }

std::string Escaped(const std::string& text) {
  std::string out;
  for (unsigned char ch : text) {
    switch (ch) {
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
        // Control bytes are not allowed in XML text.
        out += ch < 0x20 ? '?' : char(ch);
    }
  }
  return out;
}

// The document's opening: the svg element of the given size, a white page, the title and
// the line that says how to read the map (`total` nodes).
void WriteHeading(const std::string& title, uint64_t total, int width, int height,
                  std::ostream& out) {
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << width << "\" height=\"" << height
      << "\" viewBox=\"0 0 " << width << " " << height << "\" font-family=\"sans-serif\" "
      << "font-size=\"12\">\n"
      << "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n"
      << "<text x=\"8\" y=\"20\" font-size=\"15\" font-weight=\"bold\">" << Escaped(title)
      << "</text>\n"
      << "<text x=\"8\" y=\"38\">" << total << " nodes in file order, " << kMapColumns
      << " per row; darker = fuller</text>\n";
}

// The grid: a cell per node, kMapColumns to a row, each row led by its first node number.
void WriteNodeCells(const NodeMap& map, std::ostream& out) {
  const int cells = int(map.cells.size());
  out << "<g id=\"nodes\">\n";
  for (int n = 0; n < cells; ++n) {
    const int row = n / kMapColumns;
    const int column = n % kMapColumns;
    if (column == 0) {
      out << "<text x=\"" << kLeftMargin - 6 << "\" y=\"" << kTop + row * kPitch + kCell - 1
          << "\" text-anchor=\"end\" font-size=\"9\">" << n << "</text>\n";
    }
    const NodeCell& cell = map.cells[std::size_t(n)];
    out << "<rect x=\"" << kLeftMargin + column * kPitch << "\" y=\"" << kTop + row * kPitch
        << "\" width=\"" << kCell << "\" height=\"" << kCell << "\" fill=\"" << CellColour(cell)
        << "\" class=\"" << NodeKindName(cell.kind) << "\"><title>node " << n << ": "
        << NodeKindName(cell.kind);
    if (Shaded(cell.kind)) out << ", " << int(cell.fill * 100 + 0.5) << "% full";
    out << "</title></rect>\n";
  }
  out << "</g>\n";
}

// The legend from `top` down: each kind's colour and count, the fill scale, and the nodes
// past the end of the file when there are any.
void WriteLegend(const NodeMap& map, int top, std::ostream& out) {
  out << "<g id=\"legend\">\n";
  int y = top;
  for (int k = 0; k < kNodeKindCount; ++k, y += kLegendRow) {
    const NodeKind kind = NodeKind(k);
    out << "<rect x=\"8\" y=\"" << y << "\" width=\"" << kCell << "\" height=\"" << kCell
        << "\" fill=\"" << Hex(kKindColour[k]) << "\"/>\n"
        << "<text x=\"26\" y=\"" << y + kCell - 1 << "\" class=\"count\" data-kind=\""
        << NodeKindName(kind) << "\" data-count=\"" << map.counts[k] << "\">" << NodeKindName(kind)
        << ": " << map.counts[k] << "</text>\n";
  }
  // The fill scale: a leaf from empty to full.
  for (int step = 0; step <= 4; ++step) {
    NodeCell leaf{NodeKind::kLeaf, step / 4.0};
    out << "<rect x=\"" << 8 + step * kPitch << "\" y=\"" << y << "\" width=\"" << kCell
        << "\" height=\"" << kCell << "\" fill=\"" << CellColour(leaf) << "\"/>\n";
  }
  out << "<text x=\"" << 8 + 5 * kPitch + 8 << "\" y=\"" << y + kCell - 1
      << "\">fill of a leaf or internal node: empty to full</text>\n";
  if (map.beyond_file > 0) {
    y += kLegendRow;
    out << "<text x=\"8\" y=\"" << y + kCell - 1 << "\">" << map.beyond_file
        << " more nodes counted by the header lie past the end of the file (unreadable, "
           "not drawn)</text>\n";
  }
  out << "</g>\n";
}

}  // namespace

std::string CellColour(const NodeCell& cell) {
  Rgb base = kKindColour[int(cell.kind)];
  // Even an empty leaf keeps a quarter of its colour, so that it stays a leaf.
  return Hex(Shaded(cell.kind) ? Mix(base, 0.25 + 0.75 * std::clamp(cell.fill, 0.0, 1.0)) : base);
}

void WriteNodeMapSvg(const NodeMap& map, const std::string& title, std::ostream& out) {
  const int cells = int(map.cells.size());
  const int rows = std::max(1, (cells + kMapColumns - 1) / kMapColumns);
  const int grid_height = rows * kPitch;
  const int legend_top = kTop + grid_height + 20;
  const int legend_rows = kNodeKindCount + 1 + (map.beyond_file > 0 ? 1 : 0);
  const int width = kLeftMargin + kMapColumns * kPitch + 16;
  const int height = legend_top + legend_rows * kLegendRow + 12;
  uint64_t total = 0;
  for (uint32_t c : map.counts) total += c;

  WriteHeading(title, total, width, height, out);
  WriteNodeCells(map, out);
  WriteLegend(map, legend_top, out);
  out << "</svg>\n";
}

}  // namespace zem::zemdb
