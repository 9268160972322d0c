// `zemdb verify`: the engine's full consistency check of one file. Where the
// engine cannot load the catalog, or where its check would not end (a cycle
// in the leaf chain, a header root that is not the top node), the findings
// come from reading the file raw instead: that cause and every node whose
// checksum does not match.
#pragma once

#include <string>
#include <vector>

#include "platform/btree/verify_finding.h"

namespace zem::zemdb {

enum class VerifyStatus { kClean, kDamaged, kUnreadable };

struct VerifyOutcome {
  VerifyStatus status = VerifyStatus::kUnreadable;
  std::vector<btree::Finding> findings;  // kDamaged: what is wrong
  std::string cause;                     // kUnreadable: why the file cannot be opened
};

// Never modifies the file (opens it read-only).
VerifyOutcome VerifyFile(const std::string& path);

}  // namespace zem::zemdb
