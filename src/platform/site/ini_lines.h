// The lines of an ini file such as rebuild.ini and what each one is: the one
// reading of the file's layout that both the profile reads and the profile
// writes use (the rules are stated in profile.h).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zem::site {

enum class IniLineKind {
  kOther,          // blank, comment, or a line that holds no readable key
  kSection,        // "[name]"
  kBrokenSection,  // starts with "[" but has no "]", or holds a NUL byte
  kKey,            // "key=value" in a section that can be read
};

// One line of the file. Offsets are into the text given to ScanIniLines.
struct IniLine {
  std::size_t start = 0;  // first byte (after the byte-order mark, on the first line)
  std::size_t end = 0;    // one past the last byte before the line break
  std::size_t next = 0;   // start of the next line: `end` plus the line break's length
  IniLineKind kind = IniLineKind::kOther;
  // kSection: the section's name. kKey: the key. Blanks around it removed.
  std::string_view name;
  // kKey: the section the key belongs to ("" above the first section line).
  std::string_view section;
  // kKey: where the value's text starts (after "=" and the blanks after it).
  std::size_t value_start = 0;
};

// Splits `text` into lines at LF, CR LF and a lone CR, and says what each is.
// The returned views point into `text`.
std::vector<IniLine> ScanIniLines(std::string_view text);

// The section and key lines of `text`, one per line ending in LF, for the ini
// parser to read: comments, ignored lines and the keys under a broken section
// line are left out, so the parser sees exactly the keys that ScanIniLines
// found, in the same sections. The text starts with a line break so that no
// line of it can be taken for a byte-order mark.
std::string ReadableIniText(std::string_view text, const std::vector<IniLine>& lines);

// Section and key names compare without regard to ASCII case, as the ini
// parser compares them.
bool SameIniName(std::string_view a, std::string_view b);

}  // namespace zem::site
