// Profile functions: named text values in named sections of an ini file such
// as rebuild.ini. Section and key names compare without regard to (ASCII)
// case. Every call reads the file anew; nothing is cached between calls.
//
// How the file is read, line by line (reads and writes follow the same rules,
// so the line a write changes is the line a read takes the value from):
// - Lines end at LF, CR LF or a lone CR. A UTF-8 byte-order mark at the very
//   start of the file is skipped; anywhere else its bytes are ordinary text,
//   so "\xEF\xBB\xBFName" is a different key from "Name".
// - Blank lines, and lines whose first non-blank character is ";" or "#",
//   are comments ("blanks" are spaces and tabs).
// - "[name]" starts the section "name" (blanks around the name removed, text
//   after the "]" ignored). A section named twice is one section.
// - A line starting with "[" that has no "]" (or holds a NUL byte) is a broken
//   section line: the keys below it, up to the next section line, are in no
//   section. No read finds them and no write changes them; they are not taken
//   to be in the section named on the broken line, nor in the one above it.
// - "key=value" is a key of the current section (keys above the first section
//   line are in the section ""). The key is the text before the first "=", the
//   value the text after it, both without surrounding blanks; a value of two
//   or more characters enclosed in double quotes loses that one pair. When a
//   key appears more than once in a section, its last line counts.
// - Any other line (no "=", an empty key, a NUL byte) is ignored.
//
// A write changes one line of the file and leaves every other byte as it was:
// the key's line (from its value onwards), or one new "key=value" line right
// after the last section or key line of its section, or a new section at the
// end of the file after a blank line. New lines end with the file's first line
// break; an unfinished last line gets one before anything follows it. So
// comments, the order of sections and keys, keys this program does not know
// and lines it cannot read all stay as the operator wrote them. The file is
// replaced atomically (see ReplaceFileContents), so a crash never leaves a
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
// could not be read back as given (line breaks, a key containing "=", ...)
// without changing any other key. A value with blanks at either end, or one
// enclosed in double quotes, is written in (another pair of) double quotes.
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
