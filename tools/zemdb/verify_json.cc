/*
 * Turns a verify outcome into JSON by copying: the outcome stays unchanged and nothing is printed
 * here. VerifyJson builds the outer object and calls FindingJson for each finding, which takes its
 * kind's name from FindingKindName. ordered_json keeps insertion order, so the order of the
 * assignments is the order of the output.
 */
#include "tools/zemdb/verify_json.h"

#include <nlohmann/json.hpp>

namespace zem::zemdb {
namespace {

const char* StatusName(VerifyStatus status) {
  switch (status) {
    case VerifyStatus::kClean:
      return "clean";
    case VerifyStatus::kDamaged:
      return "damaged";
    case VerifyStatus::kUnreadable:
      return "unreadable";
  }
  // Reached only by a value outside the enumerators; it then reads as the worst case, not as
  // clean.
  return "unreadable";
}

}  // namespace

const char* FindingKindName(btree::FindingKind kind) {
  using btree::FindingKind;
  switch (kind) {
    case FindingKind::kChecksum:
      return "checksum";
    case FindingKind::kNode:
      return "node";
    case FindingKind::kLeafChain:
      return "leaf-chain";
    case FindingKind::kFreeList:
      return "free-list";
    case FindingKind::kUnreachable:
      return "unreachable";
    case FindingKind::kHeader:
      return "header";
    case FindingKind::kRecord:
      return "record";
    case FindingKind::kIndex:
      return "index";
    case FindingKind::kCatalog:
      return "catalog";
    case FindingKind::kCatalogMirror:
      return "catalog-mirror";
    case FindingKind::kOmitted:
      return "omitted";
    // Shares the fallback below with values that match no case.
    case FindingKind::kOther:
      break;
  }
  return "other";
}

nlohmann::ordered_json FindingJson(const btree::Finding& finding) {
  nlohmann::ordered_json json = {{"kind", FindingKindName(finding.kind)}};
  // Tests presence, not value: a missing field leaves out its key instead of writing null.
  if (finding.node) json["node"] = *finding.node;
  if (finding.record) json["record"] = *finding.record;
  if (finding.count) json["count"] = *finding.count;
  json["text"] = finding.text;
  return json;
}

nlohmann::ordered_json VerifyJson(const std::string& path, const VerifyOutcome& outcome) {
  // Explicitly an array, so no findings gives [] where a default-constructed value would give
  // null.
  nlohmann::ordered_json findings = nlohmann::ordered_json::array();
  for (const btree::Finding& finding : outcome.findings) findings.push_back(FindingJson(finding));
  nlohmann::ordered_json result = {
      {"file", path}, {"status", StatusName(outcome.status)}, {"findings", std::move(findings)}};
  if (outcome.status == VerifyStatus::kUnreadable) result["cause"] = outcome.cause;
  return result;
}

}  // namespace zem::zemdb
