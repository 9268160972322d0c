#include "platform/site/profile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "platform/site/atomic_file.h"

// The packaged SimpleIni compiles its implementation into a library; only the
// narrow-character classes are used here.
#define SI_NO_CONVERSION
#include <SimpleIni.h>

namespace zem::site {
namespace {

// CSimpleIniA compares section and key names without regard to case.
using IniFile = CSimpleIniA;

ProfileWriteFilter& WriteFilter() {
  static ProfileWriteFilter filter;
  return filter;
}

enum class ReadResult { kRead, kMissing, kFailed };

ReadResult ReadWholeFile(const std::string& path, std::string& contents) {
  contents.clear();
  if (path.empty()) return ReadResult::kFailed;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? ReadResult::kMissing : ReadResult::kFailed;
  char buffer[8192];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      ::close(fd);
      return ReadResult::kFailed;
    }
    if (got == 0) break;
    contents.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return ReadResult::kRead;
}

void Configure(IniFile& ini) {
  ini.SetUnicode(true);    // skip a UTF-8 byte-order mark
  ini.SetMultiKey(false);  // a repeated key is one key
  ini.SetQuotes(true);     // values with outer blanks are written in quotes
}

bool IsCommentOrBlank(std::string_view line) {
  std::size_t first = line.find_first_not_of(" \t\r");
  return first == std::string_view::npos || line[first] == ';' || line[first] == '#';
}

// SimpleIni keeps a comment only as the lead-in of the section or key that
// follows it, so comment lines after the last entry would be lost on saving.
// Returns those lines (with the blank lines among them) so that they can be
// put back at the end; empty when there are none or the file has no entries.
std::string TrailingComments(const std::string& text) {
  std::size_t tail_start = std::string::npos;
  bool tail_has_comment = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    if (IsCommentOrBlank(line)) {
      if (tail_start == std::string::npos) tail_start = pos;
      if (line.find_first_not_of(" \t\r") != std::string_view::npos) tail_has_comment = true;
    } else {
      tail_start = std::string::npos;
      tail_has_comment = false;
    }
    pos = end + 1;
  }
  // A file of comments alone: SimpleIni keeps them as the file's own comment.
  if (tail_start == 0 || tail_start == std::string::npos || !tail_has_comment) return "";
  std::string tail = text.substr(tail_start);
  if (tail.back() != '\n') tail += '\n';
  return tail;
}

// Loads `path` into `ini`. A missing file loads as an empty one.
ReadResult LoadIni(const std::string& path, IniFile& ini, std::string* text = nullptr) {
  std::string contents;
  ReadResult result = ReadWholeFile(path, contents);
  if (result == ReadResult::kRead && ini.LoadData(contents) < 0) result = ReadResult::kFailed;
  if (text != nullptr) *text = std::move(contents);
  return result;
}

// Looks the key up; null when the file, the section or the key is absent.
const char* FindValue(const IniFile& ini, const std::string& section, const std::string& key) {
  return ini.GetValue(section.c_str(), key.c_str(), nullptr);
}

}  // namespace

int ProfileGetString(const std::string& section, const std::string& key,
                     const std::string& default_text, std::string& output,
                     const std::string& file_path) {
  IniFile ini;
  Configure(ini);
  const char* value = nullptr;
  if (LoadIni(file_path, ini) == ReadResult::kRead) value = FindValue(ini, section, key);
  output = value != nullptr ? std::string(value) : default_text;
  return output.size() > INT_MAX ? INT_MAX : static_cast<int>(output.size());
}

int ProfileWriteString(const std::string& section, const std::string& key, const std::string& value,
                       const std::string& file_path) {
  if (WriteFilter() && !WriteFilter()(section, key)) return 0;
  if (section.empty() || key.empty()) return 0;

  IniFile ini;
  Configure(ini);
  std::string old_text;
  if (LoadIni(file_path, ini, &old_text) == ReadResult::kFailed) return 0;
  if (ini.SetValue(section.c_str(), key.c_str(), value.c_str()) < 0) return 0;
  std::string new_text;
  if (ini.Save(new_text) < 0) return 0;

  // Names or values that the file format cannot carry (line breaks, "=" in a
  // key, "]" in a section, ...) would come back different or break later
  // lines: refuse them instead of writing a damaged file.
  IniFile check;
  Configure(check);
  const char* stored = check.LoadData(new_text) < 0 ? nullptr : FindValue(check, section, key);
  if (stored == nullptr || value != stored) return 0;

  new_text += TrailingComments(old_text);
  return ReplaceFileContents(file_path, new_text) ? 1 : 0;
}

int ProfileGetInt(const std::string& section, const std::string& key, int default_value,
                  const std::string& file_path) {
  IniFile ini;
  Configure(ini);
  if (LoadIni(file_path, ini) != ReadResult::kRead) return default_value;
  const char* value = FindValue(ini, section, key);
  if (value == nullptr) return default_value;
  long number = std::strtol(value, nullptr, 10);
  if (number > INT_MAX) return INT_MAX;
  if (number < INT_MIN) return INT_MIN;
  return static_cast<int>(number);
}

void SetProfileWriteFilterForTesting(ProfileWriteFilter filter) {
  WriteFilter() = std::move(filter);
}

}  // namespace zem::site
