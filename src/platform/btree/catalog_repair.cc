/*
 * Restores missing table descriptions in a target's catalog and brings its header region into line
 * with them. The two restoring calls read the target's leaves, pick rows from a source's mirror or
 * a sibling's leaves, store them through PutRow and end in FinishCatalog, which walks the leaves
 * again and writes the target's mirror. The key type functions start from the same complete rows,
 * gathering types by key number to compare with a header region or store in one.
 */
#include "platform/btree/catalog_repair.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "platform/btree/catalog_mirror.h"
#include "platform/btree/catalog_rows.h"
#include "platform/btree/engine_file.h"
#include "platform/btree/error_codes.h"
#include "platform/btree/key_codec.h"

namespace zem::btree {

namespace {

// Replaces every chunk of table `id`'s catalog row in `tree` by `row`.
int PutRow(Tree& tree, uint32_t id, const std::string& row) {
  // A broken row can have gaps, say chunks 0 and 2 without 1, so an absent chunk does not end the
  // loop. Another error returns before the new row is begun.
  for (int chunk = 0; chunk < kMaxChunks; ++chunk) {
    int rc =
        tree.Erase(EntryKey{uint8_t(kKeyCatalogRows), nullptr, 0, int32_t(id), uint8_t(chunk)});
    if (rc != kOk && rc != kErrNotFound) return rc;
  }
  return WriteChunks(tree, kKeyCatalogRows, int32_t(id), row);
}

// Counts the target's catalog rows as they now are and writes its mirror
// from the complete ones.
int FinishCatalog(Tree& tree, Pager& pager, uint32_t generation, CatalogRepair* out) {
  // Walked afresh, because the LeafCatalog the callers hold predates their PutRow calls.
  LeafCatalog leaf = ReadLeafCatalog(tree);
  if (leaf.status != kOk) return leaf.status;
  out->complete_rows = int32_t(leaf.rows.size());
  out->unrepaired_table_ids.clear();
  for (const auto& [id, code] : leaf.broken) out->unrepaired_table_ids.push_back(id);
  CatalogMirror merged;
  // A source generation of 4294967295 plus one arrives here as 0 and becomes 1.
  merged.generation = generation == 0 ? 1 : generation;
  merged.rows.assign(leaf.rows.begin(), leaf.rows.end());
  uint8_t* region = pager.region();
  if (merged.rows.empty()) {
    // With no rows to describe, a mirror already in the region must not outlive them.
    ClearCatalogMirror(region);
  } else {
    out->target_mirror_written = WriteCatalogMirror(region, merged);
  }
  return kOk;
}

// The target's pager when it can take rows: open, writable, native.
int WritableTarget(DbControlBlock* target, Pager** pager) {
  if (target == nullptr) return kErrBadArgument;
  if (target->engine == nullptr) return kErrNotOpen;
  *pager = target->engine->pager.get();
  if (!(*pager)->writable()) return kErrReadOnly;
  if (!(*pager)->native()) return kErrByteOrder;
  return kOk;
}

}  // namespace

int RepairCatalogFromMirror(DbControlBlock* source, DbControlBlock* target,
                            const std::vector<uint32_t>& doubtful_table_ids, CatalogRepair* out) {
  if (out == nullptr) return kErrBadArgument;
  *out = CatalogRepair{};
  if (source == nullptr) return kErrBadArgument;
  if (source->engine == nullptr) return kErrNotOpen;
  Pager* target_pager = nullptr;
  if (int rc = WritableTarget(target, &target_pager); rc != kOk) return rc;
  Tree& tree = target->engine->tree;
  const std::optional<CatalogMirror> mirror = ReadCatalogMirror(source->engine->pager->region());
  out->source_had_mirror = mirror.has_value();
  const std::set<uint32_t> doubtful(doubtful_table_ids.begin(), doubtful_table_ids.end());
  LeafCatalog leaf = ReadLeafCatalog(tree);
  // Rows a stopped walk did not reach would look missing below, so nothing is written after one.
  if (leaf.status != kOk) return leaf.status;
  if (mirror) {
    for (const auto& [id, row] : mirror->rows) {
      if (!CatalogRowValid(id, row)) continue;
      auto present = leaf.rows.find(id);
      // A complete row that is not doubtful stays even if the mirror's differs. If 7 is doubtful,
      // row 7 stays when it equals the mirror's and is replaced when it does not. A broken row is
      // absent from leaf.rows, so it is replaced without a comparison.
      if (present != leaf.rows.end() && (!doubtful.count(id) || present->second == row)) continue;
      // Missing, broken or doubtful: every chunk of the id goes, the row comes.
      if (int rc = PutRow(tree, id, row); rc != kOk) return rc;
      out->restored_table_ids.push_back(id);
    }
  }
  return FinishCatalog(tree, *target_pager, mirror ? mirror->generation + 1 : 1, out);
}

int CatalogKeyTypes(DbControlBlock* db, std::map<int, uint8_t>* types) {
  types->clear();
  if (db == nullptr) return kErrBadArgument;
  if (db->engine == nullptr) return kErrNotOpen;
  LeafCatalog leaf = ReadLeafCatalog(db->engine->tree);
  if (leaf.status != kOk) return leaf.status;
  // Rows come in rising table id, so if two tables name the same key number, the type from the
  // higher id remains.
  for (const auto& [id, row] : leaf.rows) {
    Table table;
    if (!CatalogRowValid(id, row, &table)) continue;
    for (const Index& index : table.indexes) {
      (*types)[index.key_number] = uint8_t(IndexKeyType(table, index));
    }
  }
  return kOk;
}

int KeyTypeConflict(const uint8_t* region, const std::map<int, uint8_t>& types) {
  for (const auto& [key, type] : types) {
    // Key numbers outside 1..kHeaderKeyTypeCount are passed over, which also leaves 0 free to mean
    // no conflict.
    if (key >= 1 && key <= kHeaderKeyTypeCount && region[kHdrKeyTypes + std::size_t(key)] != type) {
      return key;
    }
  }
  return 0;
}

int AdoptCatalogFromSibling(DbControlBlock* sibling, DbControlBlock* target, CatalogRepair* out) {
  if (out == nullptr) return kErrBadArgument;
  *out = CatalogRepair{};
  if (sibling == nullptr) return kErrBadArgument;
  if (sibling->engine == nullptr) return kErrNotOpen;
  // The sibling's tree itself is walked here, so its byte order matters, unlike that of a source
  // read through its mirror.
  if (!sibling->engine->pager->native()) return kErrByteOrder;
  Pager* target_pager = nullptr;
  if (int rc = WritableTarget(target, &target_pager); rc != kOk) return rc;
  LeafCatalog theirs = ReadLeafCatalog(sibling->engine->tree);
  if (theirs.status != kOk) return theirs.status;
  Tree& tree = target->engine->tree;
  LeafCatalog ours = ReadLeafCatalog(tree);
  if (ours.status != kOk) return ours.status;
  for (const auto& [id, row] : theirs.rows) {
    // The target's own complete row wins, even over a different one. A broken row is not in
    // ours.rows and gives way to the sibling's.
    if (ours.rows.count(id) != 0) continue;
    if (int rc = PutRow(tree, id, row); rc != kOk) return rc;
    out->restored_table_ids.push_back(id);
  }
  return FinishCatalog(tree, *target_pager, 1, out);
}

int SetKeyTypesFromCatalog(DbControlBlock* target, std::vector<int>* key_numbers) {
  Pager* pager = nullptr;
  if (int rc = WritableTarget(target, &pager); rc != kOk) return rc;
  std::map<int, uint8_t> types;
  // Gathered before the region is touched, so a failed walk leaves the header's key types as they
  // were.
  if (int rc = CatalogKeyTypes(target, &types); rc != kOk) return rc;
  uint8_t* region = pager->region();
  region[kHdrKeyTypes + kKeyCatalogByColumn] = kKeyComposite;
  region[kHdrKeyTypes + kKeyCatalogByName] = kKeyComposite;
  for (const auto& [key, type] : types) {
    region[kHdrKeyTypes + std::size_t(key)] = type;
    // Appended to whatever the vector already holds; the two catalog keys set above are not added
    // by that step.
    if (key_numbers != nullptr) key_numbers->push_back(key);
  }
  return kOk;
}

}  // namespace zem::btree
