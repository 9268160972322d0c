/*
 * Builds an export's SQLite database under a hidden temporary name in the output's folder. Create
 * must succeed before Exec or Prepare, which report refusals through SqliteError, and Finish comes
 * last. The destructor cleans up according to db_ and temp_, so a failure at any step needs no
 * cleanup by the caller.
 */
#include "tools/zemdb/sqlite_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "platform/os/file_io.h"
#include "platform/os/file_ops.h"

namespace zem::zemdb {

PendingFile::~PendingFile() {
  if (db_ != nullptr) sqlite3_close(db_);
  if (!temp_.empty()) os::RemoveFile(temp_);
}

bool PendingFile::Create(mode_t mode, std::string* error) {
  std::string name = os::FolderOf(output_) + "/." + os::NameOf(output_) + ".export-XXXXXX";
  int fd = os::CreateUniqueFile(&name);
  if (fd < 0) {
    *error =
        "cannot create a temporary file in " + os::FolderOf(output_) + ": " + std::strerror(errno);
    return false;
  }
  // Stored before the next steps can fail, so the destructor removes the file on each error return
  // below.
  temp_ = name;
  // The mask drops execute and set-id bits: a source of 0755 gives 0644.
  bool ok = ::fchmod(fd, mode & 0666) == 0;
  if (!os::CloseFile(fd) || !ok) {
    *error = temp_ + ": " + std::strerror(errno);
    return false;
  }
  if (sqlite3_open_v2(temp_.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    *error = SqliteError();
    return false;
  }
  return Exec("PRAGMA journal_mode=OFF", error) && Exec("PRAGMA synchronous=OFF", error) &&
         Exec("PRAGMA cache_size=-32768", error);
}

bool PendingFile::Exec(const std::string& sql, std::string* error) {
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) return true;
  *error = SqliteError();
  return false;
}

bool PendingFile::Prepare(const std::string& sql, Statement* statement, std::string* error) {
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, statement->out(), nullptr) == SQLITE_OK) {
    return true;
  }
  *error = SqliteError();
  return false;
}

std::string PendingFile::SqliteError() const {
  return std::string("SQLite: ") + (db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory");
}

// Every Statement must be gone first: sqlite3_close refuses with SQLITE_BUSY while one is
// unfinalized, and db_ then stays set for the destructor.
int PendingFile::Finish(std::string* error, std::string* warning) {
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) {
    *error = std::string("SQLite: ") + sqlite3_errstr(rc);
    return EIO;
  }
  db_ = nullptr;
  // Cleared so that a move failing without setting errno is reported as EIO, not as a stale cause.
  errno = 0;
  if (os::MoveFileExA(temp_, output_, 0, warning) == 0) {
    int cause = errno != 0 ? errno : EIO;
    *error = cause == EEXIST
                 ? "appeared while the export ran: refusing to overwrite it"
                 : "cannot move " + temp_ + " to " + output_ + ": " + std::strerror(cause);
    return cause;
  }
  temp_.clear();
  return 0;
}

}  // namespace zem::zemdb
