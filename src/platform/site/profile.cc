#include "platform/site/profile.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <utility>

#include "platform/os/file_io.h"
#include "platform/site/atomic_file.h"
#include "platform/site/ini_edit.h"
#include "platform/site/ini_lines.h"

// Only the narrow-character classes of the ini parser are used: the file's
// bytes are compared as they are.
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

// Whether a symbolic link under the file's name is read through.
enum class Links { kFollow, kRefuse };

// Reads the regular file `path` whole. Anything else under the name (a
// folder, a FIFO that would block the read, a device) fails, as does a link
// with Links::kRefuse.
ReadResult ReadWholeFile(const std::string& path, std::string& contents, Links links) {
  contents.clear();
  if (path.empty()) return ReadResult::kFailed;
  int fd = os::OpenPlainFileForReading(path, links == Links::kFollow);
  if (fd < 0) return errno == ENOENT ? ReadResult::kMissing : ReadResult::kFailed;
  char buffer[8192];
  for (;;) {
    std::size_t got = 0;
    if (!os::ReadSome(fd, buffer, sizeof buffer, &got)) {
      os::CloseFile(fd);
      return ReadResult::kFailed;
    }
    if (got == 0) break;
    contents.append(buffer, got);
  }
  os::CloseFile(fd);
  return ReadResult::kRead;
}

void Configure(IniFile& ini) {
  ini.SetMultiKey(false);   // a repeated key is one key: its last line counts
  ini.SetMultiLine(false);  // a value is the rest of its line
  ini.SetQuotes(true);      // a value in double quotes is read without them
}

// Names holding a NUL byte cannot be in the file (a line holding one is
// ignored), so they are never found.
bool IsPossibleName(const std::string& name) { return name.find('\0') == std::string::npos; }

// Gives `ini` the keys of `text` (see ReadableIniText).
bool ParseIni(const std::string& text, IniFile& ini) {
  Configure(ini);
  return ini.LoadData(ReadableIniText(text, ScanIniLines(text))) >= 0;
}

// Reads `path` into `text` and `ini`. A missing file reads as an empty one.
ReadResult LoadIni(const std::string& path, IniFile& ini, std::string& text,
                   Links links = Links::kFollow) {
  ReadResult result = ReadWholeFile(path, text, links);
  if (result == ReadResult::kRead && !ParseIni(text, ini)) result = ReadResult::kFailed;
  return result;
}

// Looks the key up; null when the file, the section or the key is absent.
const char* FindValue(const IniFile& ini, const std::string& section, const std::string& key) {
  if (!IsPossibleName(section) || !IsPossibleName(key)) return nullptr;
  return ini.GetValue(section.c_str(), key.c_str(), nullptr);
}

// Every value of `ini` by section and key, the names in lower case.
using IniValues = std::map<std::pair<std::string, std::string>, std::string>;

std::string Lower(const char* name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

IniValues AllValues(const IniFile& ini) {
  IniValues values;
  IniFile::TNamesDepend sections;
  ini.GetAllSections(sections);
  for (const auto& section : sections) {
    IniFile::TNamesDepend keys;
    ini.GetAllKeys(section.pItem, keys);
    for (const auto& key : keys) {
      values[{Lower(section.pItem), Lower(key.pItem)}] = ini.GetValue(section.pItem, key.pItem, "");
    }
  }
  return values;
}

// True when reading `after` gives `value` for `key` in `section` and every
// other key exactly as reading `before` does.
bool ChangesOnlyTheKey(const IniFile& before, const IniFile& after, const std::string& section,
                       const std::string& key, const std::string& value) {
  const char* stored = FindValue(after, section, key);
  if (stored == nullptr || value != stored) return false;
  IniValues old_values = AllValues(before);
  IniValues new_values = AllValues(after);
  old_values.erase({Lower(section.c_str()), Lower(key.c_str())});
  new_values.erase({Lower(section.c_str()), Lower(key.c_str())});
  return old_values == new_values;
}

}  // namespace

int ProfileGetString(const std::string& section, const std::string& key,
                     const std::string& default_text, std::string& output,
                     const std::string& file_path) {
  IniFile ini;
  std::string text;
  const char* value = nullptr;
  if (LoadIni(file_path, ini, text) == ReadResult::kRead) value = FindValue(ini, section, key);
  output = value != nullptr ? std::string(value) : default_text;
  return output.size() > INT_MAX ? INT_MAX : static_cast<int>(output.size());
}

int ProfileWriteString(const std::string& section, const std::string& key, const std::string& value,
                       const std::string& file_path) {
  if (WriteFilter() && !WriteFilter()(section, key)) return 0;
  if (section.empty() || key.empty() || !IsPossibleName(section) || !IsPossibleName(key)) return 0;

  IniFile before;
  std::string old_text;
  // The file lies in a folder others may change: a link under its name (to
  // any file the operator can write) is neither read nor written through.
  if (LoadIni(file_path, before, old_text, Links::kRefuse) == ReadResult::kFailed) return 0;
  std::string new_text = SetIniValue(old_text, section, key, IniValueText(value));

  // Names or values that the file format cannot carry (line breaks, "=" in a
  // key, "]" in a section, ...) would come back different or change other
  // keys: refuse them instead of writing a damaged file.
  IniFile after;
  if (!ParseIni(new_text, after)) return 0;
  if (!ChangesOnlyTheKey(before, after, section, key, value)) return 0;

  return ReplaceFileInSharedFolder(file_path, new_text) ? 1 : 0;
}

int ProfileGetInt(const std::string& section, const std::string& key, int default_value,
                  const std::string& file_path) {
  IniFile ini;
  std::string text;
  if (LoadIni(file_path, ini, text) != ReadResult::kRead) return default_value;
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
