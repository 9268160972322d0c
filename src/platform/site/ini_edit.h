// Setting one value in the text of an ini file by changing one line of it.
#pragma once

#include <string>
#include <string_view>

namespace zem::site {

// The text that, put after "key=", reads back as `value`: the value itself, or
// the value in double quotes when it has blanks at either end or is itself
// enclosed in double quotes (reading removes one enclosing pair). Line breaks
// and NUL bytes cannot be carried; the caller checks the result by reading it.
std::string IniValueText(std::string_view value);

// Returns `text` with the value of `key` in `section` set to `value_text`
// (already in the form IniValueText gives), changing nothing else:
// - the key's line (its last one, the one a read takes the value from) keeps
//   everything up to the value's first byte and gets `value_text` after it;
// - a key that is not there gets the line "key=value_text" right after the
//   last section or key line of its section;
// - a section that is not there is added at the end of the text with the key
//   as its one line, after a blank line unless the text is empty or already
//   ends with one.
// New lines end with the text's first line break (LF when it has none); an
// unfinished last line gets that line break before anything is added after
// it.
std::string SetIniValue(std::string_view text, std::string_view section, std::string_view key,
                        std::string_view value_text);

}  // namespace zem::site
