/*
 * Keeps the fuzz targets' scratch files and judges database files. The folder's path lives in one
 * process-wide string, filled at the first request and read again by the clean-up, which runs at
 * exit or just before a trap. A file is judged by verifying it through the database; if the open
 * reports corruption, its leaf catalog is read through the pager instead.
 */
#include "fuzz/fuzz_support.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "channel/command_queue.h"
#include "channel/message_channel.h"
#include "channel/progress_handlers.h"
#include "platform/btree/catalog_rows.h"
#include "platform/btree/database.h"
#include "platform/btree/error_codes.h"

namespace zem::fuzz {
namespace {

std::string& ScratchDirStorage() {
  static std::string dir;
  return dir;
}

void RemoveScratchDir() {
  std::error_code ignored;
  std::filesystem::remove_all(ScratchDirStorage(), ignored);
}

std::string ScratchParent() {
  const char* tmpdir = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; otherwise the folder would land in the root directory.
  if (tmpdir != nullptr && tmpdir[0] != '\0') return tmpdir;
  if (::access("/dev/shm", W_OK) == 0) return "/dev/shm";
  return "/tmp";
}

}  // namespace

const std::string& ScratchDir() {
  std::string& dir = ScratchDirStorage();
  if (dir.empty()) {
    std::string pattern = ScratchParent() + "/zem-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) Fault("cannot make the scratch folder");
    // Stored only once mkdtemp has filled in the X's, so a Fault on failure finds an empty path
    // and removes nothing.
    dir = pattern;
    // Registered after the static string is constructed, so the handler runs before that string is
    // destroyed.
    std::atexit(RemoveScratchDir);
  }
  return dir;
}

std::string ScratchPath(const std::string& name) { return ScratchDir() + "/" + name; }

void WriteInputFile(const std::string& path, const uint8_t* data, std::size_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) Fault("cannot write the input file");
  std::size_t done = 0;
  // write may take fewer bytes than asked, so the loop goes on from where it stopped.
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) Fault("cannot write the input file");
    done += std::size_t(n);
  }
  ::close(fd);
}

void RemoveFile(const std::string& path) { ::unlink(path.c_str()); }

void ResetChannel() {
  channel::DiscardPostedItems(channel::MainWindowQueue());
  channel::CancelEvent.Reset();
}

FileCheck CheckFile(const std::string& path) {
  FileCheck check;
  std::unique_ptr<btree::Database> db;
  const int rc = btree::Database::Open(path, false, &db, 64);
  check.opened = rc == btree::kOk;
  if (check.opened) {
    check.findings = btree::FindingTexts(db->Verify());
    return check;
  }
  // This line also keeps clean() false for a file that did not open.
  check.findings.push_back(std::string("cannot be opened: ") + btree::ErrorText(rc));
  std::unique_ptr<btree::Pager> pager;
  if (rc == btree::kErrCorrupt && btree::Pager::Open(path, false, &pager, 64) == btree::kOk) {
    btree::Tree tree(pager.get());
    const btree::LeafCatalog leaf = btree::ReadLeafCatalog(tree);
    check.catalog_broken = leaf.status == btree::kOk && !leaf.broken.empty();
  }
  return check;
}

// Matches prefixes at the start of the text only, and any unlisted wording counts as structural:
// "header: record count" is contents, any other "header: " finding but the next record number is
// structure.
bool IsStructuralFinding(const std::string& finding) {
  static const char* const kContents[] = {
      "record ",
      "index ",
      "key ",
      "catalog: ",
      "header: next record number",
      "header: record count",
      "... and ",
  };
  for (const char* prefix : kContents) {
    if (finding.rfind(prefix, 0) == 0) return false;
  }
  return true;
}

void Fault(const char* what, const std::vector<std::string>& findings) {
  std::fprintf(stderr, "FUZZ FAULT: %s\n", what);
  for (const std::string& f : findings) std::fprintf(stderr, "  %s\n", f.c_str());
  std::fflush(stderr);
  RemoveScratchDir();  // the trap ends the process without its exit handlers
  __builtin_trap();
}

}  // namespace zem::fuzz
