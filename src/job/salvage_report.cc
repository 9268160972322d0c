#include "job/salvage_report.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>

#include "job/job_outcome.h"
#include "platform/btree/file_format.h"
#include "platform/dbcopy/copy_database.h"
#include "platform/site/atomic_file.h"
#include "settings/backup_name.h"

namespace zem::job {
namespace {

using nlohmann::json;

// Ends each object with a line break and adds none inside it, so every call yields exactly one
// line of the report.
std::string Dump(const json& j) {
  // Names come from damaged files: bytes that are not UTF-8 are replaced.
  return j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

json Nullable(const std::string& text) { return text.empty() ? json(nullptr) : json(text); }

}  // namespace

namespace {

// The records by number, each once, with the reason it is named.
using RecordsByNumber = std::map<int32_t, SalvageRecord>;

// Records the transfer skipped, with what the salvage scan found of them.
void TakeSkipped(const std::vector<SkippedRecord>& skipped,
                 const std::vector<SalvageRecord>& rescued, RecordsByNumber* by_number) {
  for (const SkippedRecord& s : skipped) {
    SalvageRecord& r = (*by_number)[s.record];
    r.record = s.record;
    r.table = s.table;
    r.status = s.status;
    r.reason = s.status == dbcopy::COPY_ERR_READ ? "unreadable" : "skipped";
  }
  // The scan knows better why a record could not be read.
  for (const SalvageRecord& found : rescued) {
    SalvageRecord& r = (*by_number)[found.record];
    const uint16_t status = r.status;
    const std::string table = r.table;
    r = found;
    r.status = status;
    if (r.table.empty()) r.table = table;
  }
}

// Records the scan found no chunk of: lost, unless only their index entry
// was damaged (then counted as such, never as lost).
void TakeNoChunks(const SalvageScan& scan, const DoubtEvidence* evidence,
                  RecordsByNumber* by_number, SalvageSummary* summary) {
  std::map<int32_t, const DamagedIndexEntry*> damaged;
  if (evidence != nullptr) {
    for (const DamagedIndexEntry& entry : evidence->damaged_index_entries) {
      damaged[entry.record] = &entry;
    }
  }
  for (const auto& [number, table] : scan.no_chunks) {
    if (by_number->count(number) != 0) continue;
    if (auto it = damaged.find(number); it != damaged.end()) {
      summary->damaged_index_entries.push_back(*it->second);
      continue;
    }
    SalvageRecord& r = (*by_number)[number];
    r.record = number;
    r.table = table;
    r.reason = "no-chunks";
  }
}

// Records taken from nodes that failed their checksum: doubtful, unless lost
// already (then named with their node).
void TakeChecksumRecords(const rebuild::NodeStageCounts& node_stage, const DoubtEvidence* evidence,
                         RecordsByNumber* by_number) {
  for (const rebuild::NodeNote& note : node_stage.notes) {
    if (!note.checksum) continue;
    for (int32_t number : note.contents.records) {
      auto it = by_number->find(number);
      if (it != by_number->end()) {
        if (it->second.node < 0) it->second.node = note.node;
        continue;  // lost already
      }
      SalvageRecord& r = (*by_number)[number];
      r.record = number;
      r.reason = "checksum";
      r.node = note.node;
      r.doubtful = true;
      // Evidence for its indexed values; its other values may still differ.
      r.keys_confirmed =
          evidence != nullptr &&
          std::binary_search(evidence->confirmed.begin(), evidence->confirmed.end(), number);
    }
  }
}

// Records two leaves held different versions of: the one kept may be the
// stale one.
void TakeConflicts(const rebuild::NodeStageCounts& node_stage, RecordsByNumber* by_number) {
  for (const rebuild::EntryConflict& conflict : node_stage.conflicts) {
    if (conflict.key_number != btree::kKeyRecords) continue;
    if (by_number->count(conflict.record) != 0) continue;  // lost or doubtful already
    SalvageRecord& r = (*by_number)[conflict.record];
    r.record = conflict.record;
    r.reason = "conflict";
    r.node = conflict.kept_node;
    r.doubtful = true;
  }
}

}  // namespace

SalvageSummary SummariseSalvage(const rebuild::NodeStageCounts* node_stage,
                                const std::vector<SkippedRecord>& skipped, const SalvageScan* scan,
                                const std::vector<SalvageRecord>& rescued,
                                const DoubtEvidence* evidence) {
  SalvageSummary summary;
  RecordsByNumber by_number;
  TakeSkipped(skipped, rescued, &by_number);
  if (scan != nullptr) TakeNoChunks(*scan, evidence, &by_number, &summary);
  summary.scanned = scan != nullptr;
  summary.scan_complete = scan == nullptr || scan->complete;
  if (node_stage != nullptr) {
    TakeChecksumRecords(*node_stage, evidence, &by_number);
    TakeConflicts(*node_stage, &by_number);
  }
  for (auto& [number, r] : by_number) {
    (r.doubtful ? summary.doubtful : summary.lost) += 1;
    if (r.keys_confirmed) ++summary.keys_confirmed;
    summary.records.push_back(std::move(r));
  }
  return summary;
}

namespace {

// One line per lost or doubtful record, per node noted and per damaged
// index entry.
std::string DetailLines(const JobOutcome& o) {
  std::string text;
  const SalvageSummary& s = o.salvage;
  for (const SalvageRecord& r : s.records) {
    json line = {{"kind", r.doubtful ? "doubtful" : "lost"},
                 {"record", r.record},
                 {"table", Nullable(r.table)},
                 {"reason", r.reason}};
    if (r.status != 0) line["status"] = r.status;
    if (r.node >= 0) line["node"] = r.node;
    if (r.rescued) line["lost_and_found"] = true;
    if (r.keys_confirmed) line["keys_confirmed"] = true;
    text += Dump(line);
  }
  if (o.node_stage_ran) {
    for (const rebuild::NodeNote& note : o.node_stage.notes) {
      json line = {{"kind", "node"},
                   {"node", note.node},
                   {"reason", note.bad ? (note.checksum ? "bad-and-checksum" : "bad") : "checksum"},
                   {"leaf", note.leaf}};
      if (note.leaf) {
        line["entries"] = note.contents.entries;
        line["records"] = note.contents.records.size();
      }
      text += Dump(line);
    }
  }
  for (const DamagedIndexEntry& entry : s.damaged_index_entries) {
    json line = {{"kind", "damaged-index-entry"},
                 {"record", entry.record},
                 {"table", Nullable(entry.table)}};
    if (entry.key_number > 0) line["key_number"] = entry.key_number;
    if (entry.node >= 0) line["node"] = entry.node;
    text += Dump(line);
  }
  return text;
}

// The last line: the totals, which reconcile with the job's summary.
json TotalsLine(const JobOutcome& o) {
  const SalvageSummary& s = o.salvage;
  const rebuild::NodeStageCounts& n = o.node_stage;
  json totals = {{"kind", "totals"},
                 {"end", JobEndName(o.end)},
                 {"result", Nullable(o.result_path)},
                 {"backup", Nullable(o.backup_path)},
                 {"lost_records", s.lost},
                 {"doubtful_records", s.doubtful},
                 {"keys_confirmed_records", s.keys_confirmed},
                 {"damaged_index_entries", s.damaged_index_entries.size()},
                 {"records_skipped", o.records_skipped},
                 {"records_unplaced", o.records_unplaced},
                 {"records_replaced", o.records_replaced},
                 {"lost_and_found", Nullable(s.lost_and_found)},
                 {"lost_and_found_records", s.lost_and_found_records},
                 {"scan_complete", s.scan_complete}};
  if (o.node_stage_ran) {
    totals["header_records"] = n.header_records;
    totals["found_records"] = n.found_records;
    totals["missing_records"] = n.missing_records();
    totals["bad_nodes"] = n.bad_nodes.size();
    totals["checksum_nodes"] = n.checksum_nodes.size();
  }
  if (!o.node_map.empty()) totals["node_map"] = o.node_map;
  if (o.transfer_ran) {
    totals["records_read"] = o.records_read;
    totals["records_transferred"] = o.records_read - o.records_skipped;
  }
  return totals;
}

}  // namespace

std::string SalvageReportText(const JobOutcome& o) { return DetailLines(o) + Dump(TotalsLine(o)); }

bool WriteSalvageReport(const std::string& path, const JobOutcome& outcome, std::string* error) {
  if (site::ReplaceFileContents(path, SalvageReportText(outcome))) return true;
  *error = "the salvage report " + path + " could not be written";
  return false;
}

namespace {

// Numbered names tried for a new report in one second.
constexpr int kReportNameAttempts = 99;

}  // namespace

bool WriteNewSalvageReport(const std::string& folder, const JobOutcome& outcome, std::string* path,
                           std::string* error) {
  const std::string text = SalvageReportText(outcome);
  // A name taken between the choice and the write (by a report of another
  // job, or by a link someone planted) makes the next free name the choice.
  for (int attempt = 0; attempt < kReportNameAttempts; ++attempt) {
    *path = NewReportPath(folder);
    if (site::CreateNewFile(*path, text)) return true;
    if (!settings::PathTaken(*path)) break;  // failed for another reason than the name
  }
  *error = "the salvage report " + *path + " could not be written";
  return false;
}

std::string NewReportPath(const std::string& folder) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  // The stamp takes 23 characters and a terminator with a four-digit year, so it fits the 32
  // bytes.
  std::strftime(stamp, sizeof(stamp), "salvage-%Y%m%d-%H%M%S", &local);
  const std::string stem =
      (folder.empty() || folder.back() == '/' ? folder : folder + "/") + std::string(stamp);
  // The first name under which nothing exists: a report of the same second,
  // or any other file, is never written over.
  std::string path = stem + ".jsonl";
  for (int number = 2; number <= kReportNameAttempts; ++number) {
    struct stat st {};
    // lstat does not follow links, so a link to nowhere counts as taken. Errors other than ENOENT,
    // such as a folder that may not be searched, do not count as free either. The name tested is
    // one step behind number: at 2 it is still the one without a suffix.
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) break;
    path = stem + "-" + std::to_string(number) + ".jsonl";
  }
  return path;
}

}  // namespace zem::job
