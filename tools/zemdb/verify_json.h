// `zemdb verify --json`: the outcome of VerifyFile as one JSON object, each
// finding with its kind and the node or record it is about.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "platform/btree/verify_finding.h"
#include "tools/zemdb/verify_file.h"

namespace zem::zemdb {

// The name a kind has in the JSON ("free-list", "catalog-mirror", ...).
const char* FindingKindName(btree::FindingKind kind);

// {"kind", "node" (when it has one), "record" (ditto), "count" (kOmitted),
// "text"}, in that order.
nlohmann::ordered_json FindingJson(const btree::Finding& finding);

// {"file", "status", "findings": [...], "cause" (unreadable only)};
// docs/zemdb-json.md describes the fields.
nlohmann::ordered_json VerifyJson(const std::string& path, const VerifyOutcome& outcome);

}  // namespace zem::zemdb
