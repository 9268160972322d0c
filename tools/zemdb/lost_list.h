// `zemdb lost`: the records of a lost-and-found file, one block each, for an
// expert who rescues what survived.
#pragma once

#include <ostream>
#include <string>

namespace zem::zemdb {

// Lists every record of the file: number, table, reason, chunks and bytes,
// and the printable text in its bytes (every byte in hex with `hex`).
// Returns 0, or 2 when the file cannot be read as a lost-and-found file.
int ListLost(const std::string& path, bool hex, std::ostream& out, std::ostream& err);

}  // namespace zem::zemdb
