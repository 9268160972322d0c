/*
 * Reads a filter text in two passes: it cuts the text at its bars, then takes the parts in twos
 * and splits each second part at its semicolons.
 */
#include "app/file_dialogs.h"

#include <string_view>

namespace zem::app {

std::vector<FileFilter> ParseFilterText(const char* text) {
  std::vector<FileFilter> filters;
  if (text == nullptr) return filters;
  std::vector<std::string> parts;
  std::string_view rest(text);
  while (!rest.empty()) {
    const std::size_t bar = rest.find('|');
    parts.emplace_back(rest.substr(0, bar));
    if (bar == std::string_view::npos) break;
    rest.remove_prefix(bar + 1);
  }
  // A last name with no part after it is left out.
  for (std::size_t i = 0; i + 1 < parts.size(); i += 2) {
    FileFilter filter{parts[i], {}};
    std::string_view patterns(parts[i + 1]);
    while (!patterns.empty()) {
      const std::size_t semicolon = patterns.find(';');
      // Position 0 means an empty pattern, which is skipped: "*.a;;*.b" gives two.
      if (semicolon != 0) filter.patterns.emplace_back(patterns.substr(0, semicolon));
      if (semicolon == std::string_view::npos) break;
      patterns.remove_prefix(semicolon + 1);
    }
    if (!filter.patterns.empty()) filters.push_back(std::move(filter));
  }
  return filters;
}

}  // namespace zem::app
