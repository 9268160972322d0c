// A settings file through the site library: every key the file's lines hold
// is read back (ProfileGetString must give what the line rules of profile.h
// say: the last line of the key in its section, trimmed, one pair of quotes
// off), then one key is written (ProfileWriteString) and the file compared
// line by line with what it was. A write that succeeds changes the key's
// line from its value on, or adds the key's line (after a blank line and a
// new section line when the section is new, and a line break on an
// unfinished last line), and nothing else; a write that fails leaves every
// byte as it was; a written value reads back as given.
//
// Input: "section\0key\0value\0" followed by the file's text; without three
// NUL bytes the whole input is the text and the key written is
// [RebuildActions] Action = Rebuild. Cut at kMaxTextInput.
#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/site/ini_lines.h"
#include "platform/site/profile.h"

namespace zem::fuzz {
namespace {

using site::IniLine;
using site::IniLineKind;

// Key lines whose value is read back: every read parses the whole file.
constexpr int kMaxReads = 32;

struct Input {
  std::string section = "RebuildActions";
  std::string key = "Action";
  std::string value = "Rebuild";
  std::string text;
};

Input Split(std::string_view bytes) {
  Input in;
  std::size_t parts[3];
  std::size_t at = 0;
  for (std::size_t& p : parts) {
    p = bytes.find('\0', at);
    if (p == std::string_view::npos) {
      in.text = bytes;
      return in;
    }
    at = p + 1;
  }
  in.section = bytes.substr(0, parts[0]);
  in.key = bytes.substr(parts[0] + 1, parts[1] - parts[0] - 1);
  in.value = bytes.substr(parts[1] + 1, parts[2] - parts[1] - 1);
  in.text = bytes.substr(parts[2] + 1);
  return in;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string Folded(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

// The value a key line gives: its text from the value's start, blanks off
// the end, one enclosing pair of double quotes off.
std::string LineValue(std::string_view text, const IniLine& line) {
  std::string_view v = text.substr(line.value_start, line.end - line.value_start);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return std::string(v);
}

void CheckReads(const std::string& text, const std::string& path) {
  const std::vector<IniLine> lines = site::ScanIniLines(text);
  std::map<std::pair<std::string, std::string>, std::string> last;  // folded names -> value
  for (const IniLine& line : lines) {
    if (line.kind == IniLineKind::kKey) {
      last[{Folded(line.section), Folded(line.name)}] = LineValue(text, line);
    }
  }
  int reads = 0;
  for (const IniLine& line : lines) {
    if (line.kind != IniLineKind::kKey || ++reads > kMaxReads) continue;
    std::string got;
    site::ProfileGetString(std::string(line.section), std::string(line.name), "\x01", got, path);
    if (got != last[{Folded(line.section), Folded(line.name)}]) {
      Fault("a read does not give the value of the key's last line");
    }
  }
}

// The lines of `text` with their line breaks; the first one from byte 0
// (a byte-order mark included).
std::vector<std::string_view> WholeLines(std::string_view text, const std::vector<IniLine>& lines) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::size_t start = i == 0 ? 0 : lines[i].start;
    out.push_back(text.substr(start, lines[i].next - start));
  }
  return out;
}

bool IsBlankLine(std::string_view line) {
  return line.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

void CheckWrite(const Input& in, const std::string& before, const std::string& after) {
  const std::vector<IniLine> old_lines = site::ScanIniLines(before);
  const std::vector<IniLine> new_lines = site::ScanIniLines(after);
  const std::vector<std::string_view> lo = WholeLines(before, old_lines);
  const std::vector<std::string_view> ln = WholeLines(after, new_lines);
  std::size_t p = 0;
  while (p < lo.size() && p < ln.size() && lo[p] == ln[p]) ++p;
  std::size_t s = 0;
  while (s < lo.size() - p && s < ln.size() - p && lo[lo.size() - 1 - s] == ln[ln.size() - 1 - s]) {
    ++s;
  }
  const std::size_t old_changed = lo.size() - p - s;
  const std::size_t new_changed = ln.size() - p - s;
  auto is_the_key = [&](const IniLine& line) {
    return line.kind == IniLineKind::kKey && site::SameIniName(line.name, in.key) &&
           site::SameIniName(line.section, in.section);
  };
  if (old_changed == 0 && new_changed == 0) return;  // the same value again

  if (old_changed == 1 && new_changed == 1) {
    // The key's line, changed from its value on; its line break kept.
    const IniLine& o = old_lines[p];
    const IniLine& n = new_lines[p];
    const std::size_t start = p == 0 ? 0 : o.start;
    const bool same_head =
        o.value_start == n.value_start &&
        before.compare(start, o.value_start - start, after, start, n.value_start - start) == 0;
    const bool same_break =
        before.substr(o.end, o.next - o.end) == after.substr(n.end, n.next - n.end);
    if (!is_the_key(o) || !is_the_key(n) || !same_head || !same_break) {
      Fault("the write changed a line other than the key's value");
    }
    return;
  }

  if (old_changed > 1 || new_changed <= old_changed) Fault("the write changed more than one line");
  std::size_t at = p;
  if (old_changed == 1) {
    // Only an unfinished last line may change: it gets its line break.
    const IniLine& o = old_lines[p];
    const bool unfinished_last = p + 1 == old_lines.size() && o.next == o.end;
    if (!unfinished_last || ln[p].substr(0, lo[p].size()) != lo[p] ||
        !IsBlankLine(ln[p].substr(lo[p].size()))) {
      Fault("the write changed a line before the one it added");
    }
    ++at;
  }
  // Added: [a blank line] [the section's line] the key's line.
  const std::size_t added = ln.size() - s - at;
  if (added < 1 || added > 3 || !is_the_key(new_lines[ln.size() - s - 1])) {
    Fault("the write added lines other than the key's");
  }
  bool section_existed = false;
  for (const IniLine& line : old_lines) {
    if (line.kind == IniLineKind::kSection && site::SameIniName(line.name, in.section)) {
      section_existed = true;
    }
  }
  for (std::size_t i = at; i + 1 < ln.size() - s; ++i) {
    const IniLine& line = new_lines[i];
    const bool new_section = line.kind == IniLineKind::kSection &&
                             site::SameIniName(line.name, in.section) && !section_existed;
    if (!new_section && !IsBlankLine(ln[i])) Fault("the write added a line other than the key's");
  }
}

}  // namespace
}  // namespace zem::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace zem::fuzz;
  const Input in =
      Split(std::string_view(reinterpret_cast<const char*>(data), std::min(size, kMaxTextInput)));
  const std::string path = ScratchPath("rebuild.ini");
  WriteInputFile(path, reinterpret_cast<const uint8_t*>(in.text.data()), in.text.size());
  CheckReads(in.text, path);

  const int written = zem::site::ProfileWriteString(in.section, in.key, in.value, path);
  const std::string after = ReadFile(path);
  if (written == 0) {
    if (after != in.text) Fault("a write that failed changed the file");
  } else {
    std::string got;
    zem::site::ProfileGetString(in.section, in.key, "\x01", got, path);
    if (got != in.value) Fault("a written value does not read back");
    CheckWrite(in, in.text, after);
  }
  RemoveFile(path);
  return 0;
}
