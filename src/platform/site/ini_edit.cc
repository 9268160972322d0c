#include "platform/site/ini_edit.h"

#include <vector>

#include "platform/site/ini_lines.h"

namespace zem::site {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view LineBreakOf(std::string_view text, const std::vector<IniLine>& lines) {
  for (const IniLine& line : lines) {
    if (line.next > line.end) return text.substr(line.end, line.next - line.end);
  }
  return "\n";
}

bool IsBlankLine(std::string_view text, const IniLine& line) {
  for (std::size_t i = line.start; i < line.end; ++i) {
    if (!IsBlank(text[i])) return false;
  }
  return true;
}

}  // namespace

std::string IniValueText(std::string_view value) {
  bool blank_edge = !value.empty() && (IsBlank(value.front()) || IsBlank(value.back()));
  bool quoted = value.size() >= 2 && value.front() == '"' && value.back() == '"';
  if (!blank_edge && !quoted) return std::string(value);
  std::string text = "\"";
  text.append(value);
  text += '"';
  return text;
}

std::string SetIniValue(std::string_view text, std::string_view section, std::string_view key,
                        std::string_view value_text) {
  const std::vector<IniLine> lines = ScanIniLines(text);
  const IniLine* key_line = nullptr;
  const IniLine* last_in_section = nullptr;
  for (const IniLine& line : lines) {
    bool in_section = (line.kind == IniLineKind::kSection && SameIniName(line.name, section)) ||
                      (line.kind == IniLineKind::kKey && SameIniName(line.section, section));
    if (!in_section) continue;
    last_in_section = &line;
    if (line.kind == IniLineKind::kKey && SameIniName(line.name, key)) key_line = &line;
  }

  std::string result;
  if (key_line != nullptr) {
    result.append(text.substr(0, key_line->value_start));
    result.append(value_text);
    result.append(text.substr(key_line->end));
    return result;
  }

  const std::string_view line_break = LineBreakOf(text, lines);
  std::string added;
  std::size_t at = text.size();
  if (last_in_section != nullptr) {
    at = last_in_section->next;
    if (last_in_section->next == last_in_section->end) added.append(line_break);
  } else if (!lines.empty()) {
    if (lines.back().next == lines.back().end) added.append(line_break);
    // The blank line before the new section. After a lone CR, an LF would
    // only make that CR a CR LF: the blank line then ends with a CR too.
    if (!IsBlankLine(text, lines.back())) {
      added.append(text.back() == '\r' && line_break == "\n" ? "\r" : line_break);
    }
  }
  if (last_in_section == nullptr) {
    added += '[';
    added.append(section);
    added += ']';
    added.append(line_break);
  }
  // New lines keep the form the program has always written: "key = value".
  added.append(key);
  added.append(" = ");
  added.append(value_text);
  // Before an LF, a lone CR would take that LF into its own line break.
  const bool lf_follows = at < text.size() && text[at] == '\n';
  added.append(line_break == "\r" && lf_follows ? "\r\n" : line_break);

  result.append(text.substr(0, at));
  result.append(added);
  result.append(text.substr(at));
  return result;
}

}  // namespace zem::site
