// The salvage report and the lost-and-found file on damaged input, as a job
// makes them at its end: the records read for losses (ScanForLosses), the
// survivors written to the lost-and-found file, the summary (SummariseSalvage)
// and the report's text (SalvageReportText). Twice: from the damaged file
// itself (a job without the node stage reads its source) and from the file
// the node stage made of it, with the node stage's notes.
//
// The report must be JSON Lines whose record lines agree with the summary's
// counts and which ends with the totals; the lost-and-found file must read
// back as the records written into it, byte for byte.
//
// Input: the damaged file's bytes (cut at kMaxFileInput).
#include <algorithm>
#include <nlohmann/json.hpp>

#include "fuzz/fuzz_support.h"
#include "job/job_outcome.h"
#include "job/lost_and_found.h"
#include "job/salvage_report.h"
#include "job/salvage_scan.h"
#include "platform/btree/engine_api.h"
#include "rebuild/node_stage_counts.h"
#include "rebuild/rebuild_procedure.h"

namespace zem::fuzz {
namespace {

using job::RescuedRecord;

bool SameSurvivor(const RescuedRecord& a, const RescuedRecord& b) {
  if (a.record != b.record || a.table_id != b.table_id || a.reason != b.reason ||
      a.chunks.size() != b.chunks.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.chunks.size(); ++i) {
    if (a.chunks[i].number != b.chunks[i].number || a.chunks[i].last != b.chunks[i].last ||
        a.chunks[i].bytes != b.chunks[i].bytes) {
      return false;
    }
  }
  return true;
}

void CheckReport(const std::string& text, const job::SalvageSummary& summary,
                 std::size_t node_lines) {
  using nlohmann::json;
  std::size_t lines = 0;
  int32_t lost = 0, doubtful = 0;
  std::string last_kind;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) Fault("a report line without its line feed");
    const json line = json::parse(text.substr(at, end - at), nullptr, false);
    if (!line.is_object() || !line.contains("kind") || !line["kind"].is_string()) {
      Fault("a report line that is not a JSON object with a kind");
    }
    last_kind = line["kind"].get<std::string>();
    if (last_kind == "lost") ++lost;
    if (last_kind == "doubtful") ++doubtful;
    ++lines;
    at = end + 1;
  }
  if (last_kind != "totals") Fault("the report does not end with its totals");
  if (lost != summary.lost || doubtful != summary.doubtful) {
    Fault("the report's record lines do not agree with the summary's counts");
  }
  if (lines != summary.records.size() + node_lines + 1)
    Fault("the report has lines too many or too few");
}

// Reads `path` for losses as a job's end does and checks what it writes.
void Report(const std::string& path, const rebuild::NodeStageCounts* node_stage) {
  const std::string result = ScratchPath("result.dat");
  std::vector<RescuedRecord> written;
  std::vector<job::SalvageRecord> rescued;
  job::SalvageScan scan;
  std::string lost_path, error;
  int rc = 0;
  {
    job::LostAndFoundWriter lost_and_found(result);
    rc = job::ScanForLosses(
        path,
        [&](const RescuedRecord& r) {
          job::SalvageRecord found;
          found.record = r.record;
          found.table = r.table;
          found.reason = r.reason;
          found.rescued = lost_and_found.Add(r);
          if (found.rescued) written.push_back(r);
          rescued.push_back(std::move(found));
          return 0;
        },
        &scan);
    if (!lost_and_found.Finish(&lost_path, &error))
      Fault("the lost-and-found file was not written");
  }
  if (written.size() != (lost_path.empty() ? 0 : rescued.size())) {
    Fault("records rescued but not in the lost-and-found file");
  }

  job::JobOutcome outcome;
  outcome.end = job::JobEnd::kDoneWithLosses;
  outcome.result_path = result;
  outcome.node_stage_ran = node_stage != nullptr;
  if (node_stage != nullptr) outcome.node_stage = *node_stage;
  outcome.salvage = job::SummariseSalvage(node_stage, {}, rc == 0 ? &scan : nullptr, rescued);
  outcome.salvage.lost_and_found = lost_path;
  outcome.salvage.lost_and_found_records = int32_t(written.size());
  CheckReport(job::SalvageReportText(outcome), outcome.salvage,
              node_stage != nullptr ? node_stage->notes.size() : 0);

  if (!lost_path.empty()) {
    std::size_t read = 0;
    const bool ok = job::ReadLostAndFound(
        lost_path,
        [&](const RescuedRecord& r) {
          if (read >= written.size() || !SameSurvivor(r, written[read])) {
            Fault("the lost-and-found file reads back different records");
          }
          ++read;
        },
        &error);
    if (!ok || read != written.size()) Fault("the lost-and-found file does not read back");
    RemoveFile(lost_path);
  }
}

}  // namespace
}  // namespace zem::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace zem::fuzz;
  ResetChannel();
  const std::string source = ScratchPath("salvage.dat");
  const std::string temporary = ScratchPath("salvage.$$$");
  WriteInputFile(source, data, std::min(size, kMaxFileInput));
  Report(source, nullptr);

  zem::btree::EngineContext context = 0;
  zem::btree::DBInit(&context);
  zem::rebuild::NodeStageCounts counts;
  const int32_t rc = zem::rebuild::RebuildIndexTree(
      &context, zem::rebuild::NodeStageRequest{source.c_str(), 0, {}}, &counts);
  zem::btree::DBDone(&context);
  ResetChannel();
  if (rc == 0) Report(temporary, &counts);
  RemoveFile(temporary);
  RemoveFile(source);
  return 0;
}
