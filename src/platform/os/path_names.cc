#include "platform/os/path_names.h"

namespace zem::os {
namespace {
// Index where the last path component starts.
std::size_t FileStart(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? 0 : slash + 1;
}

// Index of the extension's dot in the last component, or npos. A leading dot
// (a hidden file such as ".profile") is part of the name, not an extension.
std::size_t ExtensionDot(const std::string& path) {
  std::size_t start = FileStart(path);
  std::size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || dot <= start) return std::string::npos;
  return dot;
}
}  // namespace

void NameStripFile(std::string& path) {
  std::size_t start = FileStart(path);
  if (start == 0) {
    path.clear();
  } else if (start == 1) {
    path = "/";
  } else {
    path.resize(start - 1);
  }
}

void NameAppendFile(std::string& path, const std::string& file) {
  if (!path.empty() && path.back() != '/') path += '/';
  path += file;
}

std::string NameReturnFile(const std::string& path) { return path.substr(FileStart(path)); }

std::string NameReturnExtension(const std::string& file_name) {
  std::size_t dot = ExtensionDot(file_name);
  return dot == std::string::npos ? std::string() : file_name.substr(dot + 1);
}

void NameStripExtension(std::string& path) {
  std::size_t dot = ExtensionDot(path);
  if (dot != std::string::npos) path.resize(dot);
}

void NameAppendExtension(std::string& path, const std::string& extension) {
  path += '.';
  path += extension;
}

}  // namespace zem::os
