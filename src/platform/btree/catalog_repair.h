// The catalog's repair in a rebuild's node stage: the table descriptions
// that the leaves of the source did not deliver (their leaf destroyed, a
// chunk lost, a row from a damaged node) are taken from the source's catalog
// mirror (catalog_mirror.h).
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "platform/btree/engine_records.h"

namespace zem::btree {

struct CatalogRepair {
  // The source's header region holds an intact mirror.
  bool source_had_mirror = false;
  // Table ids whose catalog row was (re)written into the target from the
  // mirror, rising.
  std::vector<uint32_t> restored_table_ids;
  // Table ids whose catalog row in the target is still incomplete or does not
  // decode (the mirror had no row for them), rising.
  std::vector<uint32_t> unrepaired_table_ids;
  // Complete, decodable catalog rows the target holds afterwards. The caller
  // fails the job when records exist but this is 0.
  int32_t complete_rows = 0;
  // The target's header region now holds the merged catalog as its mirror
  // (false: no complete rows, or too many to fit; the area is zero then).
  bool target_mirror_written = false;
};

// CONTRACT
// `source`: the file being rebuilt, open (_bopen, any mode, either byte
//   order: the mirror is little-endian everywhere). Only its header region is
//   read, as loaded at open.
// `target`: the new file, open for writing (bcreate), filled key by key
//   through addkey and not yet closed; native order. Its current-key fields
//   (keyNumber, keyAddress, ...) are neither used nor changed.
// `doubtful_table_ids`: table ids whose catalog row in the target came from a
//   node the caller does not trust (e.g. a leaf that failed its checksum).
// For every table id in the source's intact mirror whose catalog row (key
// 248, record number = table id) in the target is missing, incomplete (a
// chunk missing or malformed), does not decode as that table, or is doubtful
// and differs from the mirror's row, every chunk of that id (0..127) is
// erased from the target and the mirror's row is written as key-248 chunk
// entries in its place. Mirror rows that do not decode are never written.
// Then the target's complete catalog rows are written as the mirror into the
// target's header region (generation: the source mirror's + 1, or 1); it
// reaches disk when the target is closed (mclose) or its header is written
// (hdrupdte). The derived catalog keys (240, 241) are not written: the first
// writable Database::Open re-creates them.
// Without an intact source mirror nothing is restored; the target's mirror
// is still written from its complete rows.
// Returns 0, kErrBadArgument / kErrNotOpen for missing blocks, kErrReadOnly /
// kErrByteOrder for a target that cannot be written, or the engine's code of
// a failing tree operation on the target (*out is filled as far as known).
int RepairCatalogFromMirror(DbControlBlock* source, DbControlBlock* target,
                            const std::vector<uint32_t>& doubtful_table_ids, CatalogRepair* out);

// The key type of every index the complete catalog rows of an open file
// describe (IndexKeyType), by key number.
int CatalogKeyTypes(DbControlBlock* db, std::map<int, uint8_t>* types);
// The first key number whose type in `types` differs from the header
// region's key type byte; 0 when all agree.
int KeyTypeConflict(const uint8_t* region, const std::map<int, uint8_t>& types);

// CONTRACT
// `sibling`: another file of the same application, open read-only (_bopen),
//   native order, whose leaves hold the table descriptions to take.
// `target`: as for RepairCatalogFromMirror.
// Every complete catalog row of the sibling whose table id has no complete
// row in the target is written into the target (key 248 chunks), then the
// target's mirror is written from its complete rows. The caller checks
// beforehand that the two files' key types agree (KeyTypeConflict).
// out->restored_table_ids: the ids taken; complete_rows as above;
// source_had_mirror is false. Returns as RepairCatalogFromMirror.
int AdoptCatalogFromSibling(DbControlBlock* sibling, DbControlBlock* target, CatalogRepair* out);

// Sets the target's key types (header bytes 287..531) from its complete
// catalog rows: each index's key number gets its IndexKeyType; 240 and 241
// are composite. The key numbers set go to *key_numbers, rising, when given.
// Written with the header when the target is closed. Returns kOk or a code
// as RepairCatalogFromMirror.
int SetKeyTypesFromCatalog(DbControlBlock* target, std::vector<int>* key_numbers);

}  // namespace zem::btree
