// The engine's private state behind a DbControlBlock.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/btree/entry_sorter.h"
#include "platform/btree/pager.h"
#include "platform/btree/tree.h"
#include "platform/btree/tree_builder.h"

namespace zem::btree {

struct EngineFile {
  explicit EngineFile(std::unique_ptr<Pager> p) : pager(std::move(p)), tree(pager.get()) {}
  std::unique_ptr<Pager> pager;
  Tree tree;
  uint64_t position = 0;                   // for fileSeek / ciread
  std::unique_ptr<EntrySorter> deferred;   // adds waiting for bflushadds, or none
  std::unique_ptr<TreeBuilder> appending;  // writes rising adds (bappendadds), or none
};

}  // namespace zem::btree
