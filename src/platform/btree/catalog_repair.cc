#include "platform/btree/catalog_repair.h"

#include <algorithm>
#include <optional>
#include <set>

#include "platform/btree/catalog_mirror.h"
#include "platform/btree/catalog_rows.h"
#include "platform/btree/engine_file.h"
#include "platform/btree/error_codes.h"

namespace zem::btree {

int RepairCatalogFromMirror(DbControlBlock* source, DbControlBlock* target,
                            const std::vector<uint32_t>& doubtful_table_ids, CatalogRepair* out) {
  if (out == nullptr) return kErrBadArgument;
  *out = CatalogRepair{};
  if (source == nullptr || target == nullptr) return kErrBadArgument;
  if (source->engine == nullptr || target->engine == nullptr) return kErrNotOpen;
  Pager& target_pager = *target->engine->pager;
  if (!target_pager.writable()) return kErrReadOnly;
  if (!target_pager.native()) return kErrByteOrder;
  Tree& tree = target->engine->tree;

  const std::optional<CatalogMirror> mirror = ReadCatalogMirror(source->engine->pager->region());
  out->source_had_mirror = mirror.has_value();
  const std::set<uint32_t> doubtful(doubtful_table_ids.begin(), doubtful_table_ids.end());

  LeafCatalog leaf = ReadLeafCatalog(tree);
  if (leaf.status != kOk) return leaf.status;
  if (mirror) {
    for (const auto& [id, row] : mirror->rows) {
      if (!CatalogRowValid(id, row)) continue;
      auto present = leaf.rows.find(id);
      if (present != leaf.rows.end() && (!doubtful.count(id) || present->second == row)) continue;
      // Missing, broken or doubtful: every chunk of the id goes, the row comes.
      for (int chunk = 0; chunk < kMaxChunks; ++chunk) {
        int rc =
            tree.Erase(EntryKey{uint8_t(kKeyCatalogRows), nullptr, 0, int32_t(id), uint8_t(chunk)});
        if (rc != kOk && rc != kErrNotFound) return rc;
      }
      int rc = WriteChunks(tree, kKeyCatalogRows, int32_t(id), row);
      if (rc != kOk) return rc;
      out->restored_table_ids.push_back(id);
    }
    leaf = ReadLeafCatalog(tree);
    if (leaf.status != kOk) return leaf.status;
  }

  out->complete_rows = int32_t(leaf.rows.size());
  for (const auto& [id, code] : leaf.broken) out->unrepaired_table_ids.push_back(id);
  CatalogMirror merged;
  merged.generation = mirror ? mirror->generation + 1 : 1;
  if (merged.generation == 0) merged.generation = 1;
  merged.rows.assign(leaf.rows.begin(), leaf.rows.end());
  uint8_t* region = target_pager.region();
  if (merged.rows.empty()) {
    ClearCatalogMirror(region);
  } else {
    out->target_mirror_written = WriteCatalogMirror(region, merged);
  }
  return kOk;
}

}  // namespace zem::btree
