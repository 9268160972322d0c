// Path-name utilities on POSIX paths of any length.
#pragma once

#include <string>

namespace zem::os {

// Leaves only the directory part of `path` ("/a/b/c.dat" -> "/a/b"; "c.dat" -> "";
// "/c.dat" -> "/").
void NameStripFile(std::string& path);

// Makes `path` name `file` inside the directory `path` ("" stays relative).
void NameAppendFile(std::string& path, const std::string& file);

// The file name with its extension, without directory.
std::string NameReturnFile(const std::string& path);

// The extension of the file name without its dot; "" when it has none.
std::string NameReturnExtension(const std::string& file_name);

// Removes the extension and its dot from the last path component, if any.
void NameStripExtension(std::string& path);

// Appends a dot and `extension` ("name" + "$$$" -> "name.$$$").
void NameAppendExtension(std::string& path, const std::string& extension);

}  // namespace zem::os
