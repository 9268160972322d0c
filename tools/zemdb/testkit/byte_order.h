// Rewrites a database file in place into the other byte order, for test
// fixtures: the engine always creates files in native order, and this makes
// the "foreign" files (written on a machine of the other order) that the
// rebuild must read.
//
// The conversion follows docs/file-format.md ("Byte order") on its own, not
// through the engine's reading code, so that tests of that code compare two
// independent readings of the format. Converted:
//   - header region: the fields at 238, 258, 262, 266 (4 bytes each), the
//     byte-order word at 2056, the engine fields at 2060..2079 (4 bytes
//     each) and 2080 (2 bytes), and the open-for-update marker at 6130;
//   - every node physically in the file: downLink, nextLeaf, level, keyCount
//     and used bytes; each entry's record number; in internal nodes each
//     separator's 4-byte child number; then the checksum, recomputed over the
//     converted bytes and stored in the new order.
// Never changed: key bytes, entry data other than child numbers (record
// payloads, catalog rows), the custom header, format byte, key types and
// every other byte of the header region.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zem::zemdb {

enum class FileByteOrder { kLittle, kBig };

// The order this machine writes: the order of every file the engine creates.
FileByteOrder NativeByteOrder();

// "little" or "big"; nullopt for anything else.
std::optional<FileByteOrder> ParseByteOrder(std::string_view text);
const char* ByteOrderName(FileByteOrder order);

// The order the file at `path` is stored in, read from its byte-order word.
// Returns kOk, or an engine code (kErrNoFile, kErrIo, kErrNotDatabase, or
// kErrCorrupt for a byte-order word that is neither order's).
int FileByteOrderOf(const std::string& path, FileByteOrder* order);

// Converts the database file `path` in place to `order`; nothing to do when it
// already is in that order. Takes the file's exclusive lock (kErrInUse when
// another process holds it). Durable: while the nodes are rewritten the
// header carries the open-for-update marker (written and synced first), the
// nodes are synced before the converted header is written, and the header is
// synced last, with the marker restored to the value it had. A conversion cut
// short (crash, error) therefore leaves a file that says it was not closed
// cleanly. Returns kOk or an engine code, *error a readable cause.
int ConvertByteOrder(const std::string& path, FileByteOrder order, std::string* error);

}  // namespace zem::zemdb
