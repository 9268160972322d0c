// `zemdb export`: every table of a database file, with its typed columns, its
// records (rowid = record number) and its indexes, written into a new SQLite
// database. The records are read as `zemdb dump` reads them.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace zem::zemdb {

// Exit codes of an export.
inline constexpr int kExportExitDone = 0;
inline constexpr int kExportExitFailed = 1;   // the SQLite file could not be written
inline constexpr int kExportExitRefused = 2;  // output exists, source unreadable or damaged
inline constexpr int kExportExitCancelled = 130;

// The SQLite declared type of an engine column type: REAL, TEXT,
// TEXT COLLATE NOCASE, or INTEGER (integers of every width, and dates as
// their day numbers since 1970-01-01).
const char* SqliteColumnType(uint8_t key_type);

// An SQL identifier: `name` in double quotes, quotes inside doubled.
std::string QuoteIdentifier(const std::string& name);

// Exports `path` into the new SQLite file `output`. Refuses an existing
// `output` and a source that verify does not find clean. The data are written
// to a temporary file beside `output` in one transaction, synced and renamed
// to `output` without replacing anything; on any failure the temporary file
// is removed and `output` is not created. Prints a line per table on `err` as
// it is done and a summary on `out`. Ctrl+C cancels (exit 130, nothing left).
int Export(const std::string& path, const std::string& output, std::ostream& out,
           std::ostream& err);

}  // namespace zem::zemdb
