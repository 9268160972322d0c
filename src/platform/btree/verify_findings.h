// The findings of Database::Verify: the first kMax in the order found, the
// rest only counted, so that a badly damaged file cannot make the list grow
// without bound.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "platform/btree/error_codes.h"
#include "platform/btree/verify_finding.h"

namespace zem::btree {

// A node that could not be read as `rc` says: a checksum mismatch is told
// apart from the other faults of `otherwise`'s kind.
inline Finding UnreadNodeFinding(FindingKind otherwise, uint32_t node, int rc) {
  return NodeFinding(rc == kErrChecksum ? FindingKind::kChecksum : otherwise, node);
}

class Findings {
 public:
  static constexpr std::size_t kMax = 200;

  // Adds `about` (its kind and numbers) with its text formatted as by printf.
  template <typename... Args>
  void Add(Finding about, const char* format, Args... args) {
    if (Full()) return;
    char line[512];
    if constexpr (sizeof...(Args) == 0) {
      std::snprintf(line, sizeof(line), "%s", format);
    } else {
      std::snprintf(line, sizeof(line), format, args...);
    }
    about.text = line;
    findings_.push_back(std::move(about));
  }
  void Add(Finding finding) {
    if (!Full()) findings_.push_back(std::move(finding));
  }

  // The findings kept, followed by a kOmitted one ("... and N more
  // findings") when some were not.
  std::vector<Finding> Take() {
    if (dropped_ > 0) {
      findings_.push_back(
          OmittedFinding(dropped_, "... and " + std::to_string(dropped_) + " more findings"));
    }
    dropped_ = 0;
    return std::move(findings_);
  }

 private:
  // Counts a finding that is not kept once kMax are.
  bool Full() {
    if (findings_.size() < kMax) return false;
    ++dropped_;
    return true;
  }

  std::vector<Finding> findings_;
  std::size_t dropped_ = 0;
};

}  // namespace zem::btree
