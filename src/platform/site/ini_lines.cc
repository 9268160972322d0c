/*
 * Splits ini text into lines with byte offsets and a kind, which lets a caller change one value in
 * place. ScanIniLines finds the bounds of each line and has Classify judge it alone, then applies
 * what depends on earlier lines: the current section and whether it is readable. ReadableIniText
 * needs the same text that was scanned, because the offsets point into it.
 */
#include "platform/site/ini_lines.h"

namespace zem::site {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Fills in the kind, name and value start of `line`, whose text (without the
// line break) is `content`.
void Classify(std::string_view content, IniLine& line) {
  std::size_t first = 0;
  while (first < content.size() && IsBlank(content[first])) ++first;
  if (first == content.size() || content[first] == ';' || content[first] == '#') return;
  // The parser stops at a NUL byte, so no line holding one is given to it.
  bool has_nul = content.find('\0') != std::string_view::npos;
  if (content[first] == '[') {
    std::size_t close = content.find(']', first);
    if (close == std::string_view::npos || has_nul) {
      line.kind = IniLineKind::kBrokenSection;
      return;
    }
    line.kind = IniLineKind::kSection;
    // Text after the first "]" is ignored: "[ Main ] x" gives the name "Main".
    line.name = TrimBlanks(content.substr(first + 1, close - first - 1));
    return;
  }
  std::size_t equals = content.find('=', first);
  if (equals == std::string_view::npos || has_nul) return;
  std::string_view key = TrimBlanks(content.substr(first, equals - first));
  if (key.empty()) return;
  std::size_t value = equals + 1;
  while (value < content.size() && IsBlank(content[value])) ++value;
  line.kind = IniLineKind::kKey;
  line.name = key;
  // The offset counts from the start of the whole text: for "key = 5" starting at 10, `value` is 6
  // and this becomes 16. With no value it equals the line's end.
  line.value_start = line.start + value;
}

}  // namespace

std::vector<IniLine> ScanIniLines(std::string_view text) {
  std::vector<IniLine> lines;
  std::size_t pos =
      text.substr(0, kByteOrderMark.size()) == kByteOrderMark ? kByteOrderMark.size() : 0;
  std::string_view section;
  bool readable = true;  // false under a broken section line
  // Empty text gives no lines, and a final line break does not produce an extra empty line.
  while (pos < text.size()) {
    IniLine line;
    line.start = pos;
    line.end = text.find_first_of("\r\n", pos);
    if (line.end == std::string_view::npos) line.end = text.size();
    line.next = line.end;
    if (line.next < text.size()) {
      // CR LF counts as one break of two bytes; a lone CR or LF takes one.
      line.next += text.compare(line.end, 2, "\r\n") == 0 ? 2 : 1;
    }
    Classify(text.substr(line.start, line.end - line.start), line);
    if (line.kind == IniLineKind::kSection) {
      section = line.name;
      readable = true;
    } else if (line.kind == IniLineKind::kBrokenSection) {
      readable = false;
    } else if (line.kind == IniLineKind::kKey) {
      if (readable) {
        line.section = section;
      } else {
        // A key under a broken header must not be credited to the section before it, so it is
        // demoted until a good header follows.
        line.kind = IniLineKind::kOther;
        line.name = {};
      }
    }
    lines.push_back(line);
    pos = line.next;
  }
  return lines;
}

// Drops comments, broken headers and the keys below them; each kept line ends in LF whatever its
// original break.
std::string ReadableIniText(std::string_view text, const std::vector<IniLine>& lines) {
  std::string readable = "\n";
  for (const IniLine& line : lines) {
    if (line.kind != IniLineKind::kSection && line.kind != IniLineKind::kKey) continue;
    readable.append(text.substr(line.start, line.end - line.start));
    readable += '\n';
  }
  return readable;
}

// Folds only the letters A to Z; other bytes must match exactly, whatever the locale.
bool SameIniName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
    if (x != y) return false;
  }
  return true;
}

}  // namespace zem::site
