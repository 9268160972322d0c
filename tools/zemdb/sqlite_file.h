// The SQLite file an export writes: under a temporary name beside the
// output until it is complete, then moved into place without replacing
// anything.
#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <string>

namespace zem::zemdb {

// Prepared statement, finalized when it goes.
class Statement {
 public:
  Statement() = default;
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt** out() { return &stmt_; }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// The SQLite file while it is written under its temporary name beside the
// output. Unless Finish() has moved it into place, it is closed and removed
// when this goes.
class PendingFile {
 public:
  explicit PendingFile(const std::string& output) : output_(output) {}
  ~PendingFile();
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  sqlite3* db() const { return db_; }
  const std::string& temp() const { return temp_; }

  // Creates the temporary file exclusively with the permissions `mode` (the
  // source's) and opens it as an empty SQLite database, journal off: the
  // file is discarded rather than rolled back when anything fails.
  bool Create(mode_t mode, std::string* error);

  // Runs `sql`; false with *error set when SQLite refuses it.
  bool Exec(const std::string& sql, std::string* error);
  // Prepares `sql` into *statement; false with *error set when SQLite refuses it.
  bool Prepare(const std::string& sql, Statement* statement, std::string* error);
  // "SQLite: " and the database's last error.
  std::string SqliteError() const;

  // Closes the database and gives the file the output's name, never
  // replacing a file there (the move syncs the data before the rename and
  // the folder after it). Returns 0 when done, else the errno of the move
  // (EEXIST: something took the output's name meanwhile); the file is
  // removed then.
  int Finish(std::string* error, std::string* warning);

 private:
  std::string output_;
  std::string temp_;
  sqlite3* db_ = nullptr;
};

}  // namespace zem::zemdb
