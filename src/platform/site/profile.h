// Profile functions: named text values in named sections of an ini file such
// as rebuild.ini. Section and key names compare without regard to case. Every
// call reads the file anew; nothing is cached between calls.
//
// Writes keep everything else in the file as it was: comments, the order of
// sections and keys, and keys this program does not know. A write replaces the
// whole file atomically (see ReplaceFileContents), so a crash never leaves a
// half-written file.
#pragma once

#include <functional>
#include <string>

namespace zem::site {

// Puts the value of `key` in `section` of the file `file_path` into `output`,
// or `default_text` when the key (or the file) is absent or the file cannot be
// read. Returns the number of characters delivered into `output`, so 0 for an
// empty value, or for an absent key with an empty default.
int ProfileGetString(const std::string& section, const std::string& key,
                     const std::string& default_text, std::string& output,
                     const std::string& file_path);

// Stores `value` under `key` in `section` of `file_path`, creating the file and
// the section as needed. Returns non-zero on success and 0 on failure: the
// folder is missing or read-only, the disk is full, an existing file cannot be
// read (it is then left alone rather than replaced), or the names or the value
// could not be read back as given (line breaks, a key containing "=", ...).
int ProfileWriteString(const std::string& section, const std::string& key, const std::string& value,
                       const std::string& file_path);

// The value of `key` in `section` as a decimal integer, or `default_value`
// when the key (or the file) is absent or the file cannot be read. A present
// value is read like strtol: leading blanks and a sign are allowed, reading
// stops at the first non-digit, text without digits gives 0, and values beyond
// the int range are clamped.
int ProfileGetInt(const std::string& section, const std::string& key, int default_value,
                  const std::string& file_path);

// Test hook: when set, every ProfileWriteString first asks the filter, and a
// false answer makes that write fail (return 0) without touching the file. An
// empty filter switches the hook off. Not thread-safe; set it before the
// writes it is meant for.
using ProfileWriteFilter = std::function<bool(const std::string& section, const std::string& key)>;
void SetProfileWriteFilterForTesting(ProfileWriteFilter filter);

}  // namespace zem::site
