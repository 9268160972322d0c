// `zemdb verify --json`: the outcome of VerifyFile as one JSON object, each
// finding with a kind and, when its text names them, a node or record number.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "tools/zemdb/verify_file.h"

namespace zem::zemdb {

// What a finding is about, read from its text. Findings are written as
// "<subject>[ <number>]: <what>" (by the engine's check and by VerifyFile);
// the subject decides the kind.
struct FindingInfo {
  const char* kind = "other";
  std::optional<uint32_t> node;     // the node it names, when it names one
  std::optional<int32_t> record;    // the record it names, when it names one
  std::optional<uint64_t> omitted;  // kind "omitted": findings not listed
};
FindingInfo ClassifyFinding(const std::string& text);

// {"file", "status", "findings": [...], "cause" (unreadable only)};
// docs/zemdb-json.md describes the fields.
nlohmann::ordered_json VerifyJson(const std::string& path, const VerifyOutcome& outcome);

}  // namespace zem::zemdb
