// Payloads stored in chunks (records under kKeyRecords, catalog rows under
// kKeyCatalogRows) and the leaf copy of the catalog, read and written through
// a Tree. Shared by Database and the engine-level catalog repair.
//
// A payload of n bytes is ChunkCount(n) entries (key number, empty key,
// record number, chunk 0, 1, ...): every chunk but the last holds exactly 243
// data bytes with flag bit 7 clear; the last has bit 7 set.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/btree/error_codes.h"
#include "platform/btree/tree.h"
#include "platform/btree/value.h"

namespace zem::btree {

// Chunks a payload of `size` bytes takes: at least one.
int ChunkCount(std::size_t size);

// Reads the payload of (key_number, number). kErrNotFound when it has no
// chunk 0, kErrCorrupt when a chunk is missing or malformed, or the tree's
// code. *chunks = chunks read.
// `near`, when given, is a cursor kept between reads of a file that does not
// change: the read starts from where it stands (Tree::SeekNear).
int ReadChunks(Tree& tree, int key_number, int32_t number, std::string* payload, int* chunks,
               Tree::Cursor* near = nullptr);
// The same read from a cursor that stands where the seek of (key_number,
// number, chunk 0) would put it; it is left where the read stopped.
int GatherChunks(Tree& tree, int key_number, int32_t number, std::string* payload, int* chunks,
                 Tree::Cursor* at);
// Hands each chunk of a payload to `put` (key, flags, data, length) in
// order; stops at the first non-zero result and returns it, with the index
// of the failed chunk in *failed when given. kErrRecordTooLarge for a
// payload above the limit.
int CutIntoChunks(int key_number, int32_t number, const std::string& payload,
                  const std::function<int(const EntryKey&, uint8_t, const uint8_t*, int)>& put,
                  int* failed = nullptr);
// Writes a payload as chunks; all or nothing.
int WriteChunks(Tree& tree, int key_number, int32_t number, const std::string& payload);
// Erases chunks 0..chunks-1; the first failure is returned (kErrNotFound for
// an absent chunk), the rest are erased still.
int EraseChunks(Tree& tree, int key_number, int32_t number, int chunks);

// Keys of a table's catalog row under the catalog's two derived indexes:
// (table id, name, column number) and (table id, column number); column 0 is
// the table itself. The one derivation: writers add these, verify expects them.
std::vector<std::pair<int, std::string>> CatalogKeys(const Table& table);

// True when `row` is a complete catalog row that decodes (DecodeTableRow) as
// the table `id`; the table in *table when given.
bool CatalogRowValid(uint32_t id, const std::string& row, Table* table = nullptr);

// The catalog rows as the leaves hold them, from one walk of key 248 in key
// order.
struct LeafCatalog {
  // Complete rows that decode as their table id (the record number).
  std::map<uint32_t, std::string> rows;
  // Table ids with entries whose row is incomplete (a chunk missing or
  // malformed) or does not decode: kErrCorrupt; or whose entries the walk
  // was reading when it stopped: the code that stopped it.
  std::map<uint32_t, int> broken;
  // kOk when the whole key-248 range was read; else the tree's code that
  // stopped the walk (rows past that point are not known).
  int status = kOk;
};
LeafCatalog ReadLeafCatalog(Tree& tree);

// One table's row by a direct lookup (for ids a stopped walk did not reach):
// kOk and the row when complete and valid, kErrNotFound, kErrCorrupt, or the
// tree's code.
int ReadLeafCatalogRow(Tree& tree, uint32_t id, std::string* row);

}  // namespace zem::btree
