#include "tools/zemdb/verify_file.h"

#include <memory>
#include <optional>
#include <utility>

#include "platform/btree/database.h"
#include "platform/btree/error_codes.h"
#include "platform/btree/header_survey.h"
#include "tools/zemdb/rawfile/leaf_chain.h"
#include "tools/zemdb/rawfile/raw_file.h"

namespace zem::zemdb {
namespace {

using btree::Finding;
using btree::FindingKind;

constexpr std::size_t kMaxRawFindings = 200;

// Findings the file's bytes show without the engine: a truncated file and
// nodes whose checksum does not match.
void ScanNodes(const std::string& path, std::vector<Finding>* findings) {
  std::unique_ptr<RawFile> file;
  if (RawFile::Open(path, false, &file) != btree::kOk) return;
  const btree::HeaderFields& f = file->fields();
  if (f.node_count > file->nodes_on_disk()) {
    findings->push_back(btree::FindingOf(
        FindingKind::kHeader, "header: claims " + std::to_string(f.node_count) +
                                  " nodes, the file holds " +
                                  std::to_string(file->nodes_on_disk()) + " (truncated)"));
  }
  std::size_t bad = 0;
  uint8_t image[btree::kNodeSize];
  for (uint32_t n = 0; n < file->node_limit(); ++n) {
    if (file->ReadNode(n, image) != btree::kOk || DecodeRawNode(image, f.native()).checksum_ok) {
      continue;
    }
    if (++bad <= kMaxRawFindings) {
      findings->push_back(btree::NodeFinding(
          FindingKind::kChecksum, n,
          "node " + std::to_string(n) + ": " + btree::ErrorText(btree::kErrChecksum)));
    }
  }
  if (bad > kMaxRawFindings) {
    const uint64_t omitted = bad - kMaxRawFindings;
    findings->push_back(btree::OmittedFinding(
        omitted, "... and " + std::to_string(omitted) + " more nodes with a checksum mismatch"));
  }
}

// The engine's record scan re-seeks from the root for every record, and a
// seek from a node that is not the real root can land before its target, so
// a wrong root in the header would make the scan repeat forever. The only
// node at level height - 1 is the root; anything else is reported here.
std::optional<Finding> RootFinding(const std::string& path) {
  std::unique_ptr<RawFile> file;
  if (RawFile::Open(path, false, &file) != btree::kOk) return std::nullopt;
  const btree::HeaderFields& f = file->fields();
  uint8_t image[btree::kNodeSize];
  if (f.root >= file->node_limit() || file->ReadNode(f.root, image) != btree::kOk) {
    return std::nullopt;
  }
  RawNode root = DecodeRawNode(image, f.native());
  if (!root.checksum_ok || root.level + 1 == f.height) return std::nullopt;
  return btree::NodeFinding(FindingKind::kHeader, f.root,
                            "header: root node " + std::to_string(f.root) + " has level " +
                                std::to_string(root.level) + ", the tree height " +
                                std::to_string(f.height) + " needs level " +
                                std::to_string(int(f.height) - 1));
}

// A header region that cannot be trusted, said plainly with what a rebuild
// would restore; nothing for a sound one (or a file the survey cannot read,
// which the open below explains).
std::optional<Finding> DamagedHeaderFinding(const std::string& path) {
  btree::HeaderSurvey survey;
  if (btree::SurveyHeader(path, &survey) != btree::kOk || !survey.repaired()) return std::nullopt;
  std::string values;
  for (const std::string& line : survey.restored) {
    values += (values.empty() ? "" : "; ") + line;
  }
  return btree::FindingOf(
      FindingKind::kHeader,
      "header: damaged; zemdb rebuild restores it from the nodes (" + values + ")");
}

}  // namespace

VerifyOutcome VerifyFile(const std::string& path) {
  VerifyOutcome outcome;
  if (std::optional<Finding> header = DamagedHeaderFinding(path)) {
    outcome.status = VerifyStatus::kDamaged;
    outcome.findings.push_back(std::move(*header));
    return outcome;
  }
  std::unique_ptr<btree::Database> db;
  int rc = btree::Database::Open(path, false, &db);
  if (rc == btree::kOk) {
    // Damage under which the engine's check would not end (see above).
    std::optional<Finding> fatal = LeafCycleFinding(path);
    if (!fatal) fatal = RootFinding(path);
    if (fatal) {
      db->Close();
      outcome.status = VerifyStatus::kDamaged;
      outcome.findings.push_back(std::move(*fatal));
      ScanNodes(path, &outcome.findings);
      return outcome;
    }
    outcome.findings = db->Verify();
    db->Close();
    outcome.status = outcome.findings.empty() ? VerifyStatus::kClean : VerifyStatus::kDamaged;
    return outcome;
  }
  // The header was readable but the tree under the catalog is not: that is
  // damage, not an unreadable file.
  if (rc == btree::kErrChecksum || rc == btree::kErrCorrupt || rc == btree::kErrNodeRange) {
    outcome.status = VerifyStatus::kDamaged;
    outcome.findings.push_back(btree::FindingOf(
        FindingKind::kCatalog, std::string("catalog: cannot be read: ") + btree::ErrorText(rc)));
    ScanNodes(path, &outcome.findings);
    return outcome;
  }
  outcome.status = VerifyStatus::kUnreadable;
  outcome.cause = OpenFailureText(path, rc);
  return outcome;
}

}  // namespace zem::zemdb
