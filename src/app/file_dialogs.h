// The file-open dialog, toolkit-free.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zem::app {

struct FileFilter {
  std::string name;                   // "ZEM Databases"
  std::vector<std::string> patterns;  // "*.dat", "*.log", ...
};

// Parses a filter text of bar-ended pairs, "Name|*.a;*.b|All Files|*.*|". A
// null text gives no filters; a name without patterns is dropped.
std::vector<FileFilter> ParseFilterText(const char* text);

struct OpenFileRequest {
  std::string title;
  std::vector<FileFilter> filters;  // the first one is selected
  std::string folder;               // where the dialog opens
  std::string file;                 // proposed file name (may be a full path)
  bool file_must_exist = false;
  bool path_must_exist = false;
  bool no_read_only = false;  // a read-only file may not be chosen
};

class FileDialogs {
 public:
  virtual ~FileDialogs() = default;
  // Runs a modal file-open dialog. Returns the chosen path, or nothing when
  // the dialog was cancelled or failed.
  virtual std::optional<std::string> OpenFile(const OpenFileRequest& request) = 0;
};

}  // namespace zem::app
