// Whole-file writes that a crash cannot leave half written.
//
// Each function writes the bytes to a new temporary file in the same folder,
// created exclusively (a name someone planted, a link included, is never
// opened), flushes it to disk with fsync and renames it into place. A reader
// therefore sees either the old file or the new one, never a mixture. New
// files get 0664 less the umask (the site group shares the program folder:
// its operators read and write, others read at most); a replaced file's
// permission bits are carried over as far as 0664 allows.
//
// Each returns false, leaving `path` untouched and no temporary file behind,
// when any step fails (missing or read-only folder, full disk, ...).
#pragma once

#include <string>

namespace zem::site {

// Replaces (or creates) the file `path` with `contents`. When `path` is a
// symbolic link, the file it leads to is replaced and the link stays: for
// files the operator named.
bool ReplaceFileContents(const std::string& path, const std::string& contents);

// Replaces (or creates) the name `path` in a folder other users may change
// with `contents`, never writing through a link: a symbolic link under the
// name is itself replaced by the new file, and the file it led to is left
// as it was.
bool ReplaceFileInSharedFolder(const std::string& path, const std::string& contents);

// Creates the new file `path` with `contents`. False when anything exists
// under the name by the time the file is put in place (a link included):
// nothing is ever written over.
bool CreateNewFile(const std::string& path, const std::string& contents);

}  // namespace zem::site
