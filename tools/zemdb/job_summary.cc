/*
 * Turns the outcome of a finished job into its summary, either as indented text lines or as one
 * JSON object. Both forms read the same job outcome, options, back-up name and exit code, and
 * change none of them. The text form runs through the node stage, the transfer, the salvage and
 * then the closing lines, mostly leaving out what is zero or empty. The JSON form keeps a fixed
 * set of keys and writes null where a stage did not run or a value is absent. Besides what it is
 * handed, the code looks at the disk to tell whether the source's data now sit under the back-up
 * name, so it has to run after the job's last rename.
 */
#include "tools/zemdb/job_summary.h"

#include <nlohmann/json.hpp>

#include "platform/os/file_ops.h"
#include "tools/zemdb/json_text.h"

namespace zem::zemdb {
namespace {

using Json = nlohmann::ordered_json;

// A job with --replace that ended without a result after the source was
// renamed: its data are under the back-up name.
bool SourceUnderBackupName(const JobCommandOptions& o, const std::string& backup) {
  // All the conditions are needed: a back-up that exists while the source is still at its own path
  // does not count, since the operator then finds the data where they were.
  return o.replace && !backup.empty() && os::FileExists(backup) && !os::FileExists(o.source);
}

// The node lists go out whole here, while the text summary cuts them short. A negative
// chain_cut_at means no cut and becomes null, because 0 is a node number of its own.
Json NodeStageJson(const rebuild::NodeStageCounts& n) {
  return Json{{"header_records", n.header_records},
              {"found_records", n.found_records},
              {"missing_records", n.missing_records()},
              {"nodes_read", n.nodes_read},
              {"bad_nodes", n.bad_nodes},
              {"checksum_nodes", n.checksum_nodes},
              {"checksum_leaves", n.checksum_leaves},
              {"doubtful_records", n.doubtful_records},
              {"chain_cut_at", n.chain_cut_at >= 0 ? Json(n.chain_cut_at) : Json(nullptr)},
              {"mirror_found", n.mirror_found},
              {"tables_restored", n.tables_restored},
              {"tables", n.tables}};
}

// Transferred is derived as read less skipped, per table and for the whole job: 100 read and 3
// skipped give 97. Replaced and unplaced records are reported beside that figure and never
// subtracted from it.
Json TransferJson(const job::JobOutcome& o) {
  Json tables = Json::array();
  for (const job::TableTotals& t : o.tables) {
    tables.push_back(Json{{"name", t.name},
                          {"read", t.read},
                          {"transferred", t.read - t.skipped},
                          {"skipped", t.skipped},
                          {"replaced", t.replaced}});
  }
  return Json{{"records_read", o.records_read},
              {"records_transferred", o.records_read - o.records_skipped},
              {"records_skipped", o.records_skipped},
              {"records_unplaced", o.records_unplaced},
              {"records_replaced", o.records_replaced},
              {"tables", std::move(tables)}};
}

// Damaged index entries are given as a count only, unlike the node lists of the node stage.
Json SalvageJson(const job::SalvageSummary& s) {
  return Json{{"scanned", s.scanned},
              {"scan_complete", s.scan_complete},
              {"lost_records", s.lost},
              {"doubtful_records", s.doubtful},
              {"keys_confirmed_records", s.keys_confirmed},
              {"damaged_index_entries", s.damaged_index_entries.size()},
              {"lost_and_found", TextOrNull(s.lost_and_found)},
              {"lost_and_found_records", s.lost_and_found_records}};
}

// Node numbers shown in a summary line; the salvage report lists them all.
constexpr std::size_t kNodesShown = 10;

// "  bad nodes: 2 (nodes 4, 9)": the count first, so that it cannot be taken
// for a node number, then at most kNodesShown of the numbers.
// With a salvage report asked for, the rest are named there.
void PrintNodes(const char* what, const std::vector<int32_t>& nodes, bool report,
                std::ostream& out) {
  // An empty list prints no line at all, so the code below can rely on at least one node.
  if (nodes.empty()) return;
  out << "  " << what << ": " << nodes.size();
  // Exactly ten nodes are still shown in full. With twelve, the line reads "12 (first 10: ", ten
  // numbers, then ", ... and 2 more" and where to find the rest.
  const bool cut = nodes.size() > kNodesShown;
  if (cut) {
    out << " (first " << kNodesShown << ": ";
  } else {
    out << (nodes.size() == 1 ? " (node " : " (nodes ");
  }
  for (std::size_t i = 0; i < nodes.size() && i < kNodesShown; ++i) {
    out << (i == 0 ? "" : ", ") << nodes[i];
  }
  if (cut) {
    out << ", ... and " << nodes.size() - kNodesShown << " more"
        << (report ? ", all in the salvage report" : "; --report FILE lists them all");
  }
  // Closes the bracket opened by either branch above, so both must leave one open.
  out << ")\n";
}

// The node stage's lines: the records it found, its bad nodes and what became of them.
// `report`: a salvage report was asked for.
void PrintNodeStage(const job::JobOutcome& outcome, bool report, std::ostream& out) {
  const rebuild::NodeStageCounts& n = outcome.node_stage;
  out << "  node stage: " << n.found_records << " records found, " << n.header_records
      << " claimed by the source's header";
  if (n.missing_records() > 0) out << " (" << n.missing_records() << " missing)";
  out << "\n";
  PrintNodes("bad nodes", n.bad_nodes, report, out);
  PrintNodes("nodes that failed their checksum", n.checksum_nodes, report, out);
  // The line promises that no record was lost, so it is tied to the end kDone; after any other end
  // the repaired nodes are not mentioned here.
  if (outcome.end == job::JobEnd::kDone && n.repaired_nodes() > 0) {
    out << "  " << n.repaired_nodes() << " damaged index nodes rebuilt; no record lost\n";
  }
  if (n.doubtful_records > 0) {
    out << "  records in those nodes, doubtful: " << n.doubtful_records << "\n";
  }
  if (outcome.salvage.keys_confirmed > 0) {
    out << "  of the doubtful records, every index key in a sound leaf: "
        << outcome.salvage.keys_confirmed << " (other values may still differ)\n";
  }
  // Zero counts as a cut, at node 0; only a negative value means the chain was followed without
  // one.
  if (n.chain_cut_at >= 0) {
    out << "  the leaf chain was cut at node " << n.chain_cut_at
        << ": leaves after the cut were not read\n";
  }
  if (!n.tables_restored.empty()) {
    out << "  table descriptions restored from the catalog mirror: " << n.tables_restored.size()
        << "\n";
  }
}

// The transfer's lines: a line per table, then the records left out or replaced, with the
// rebuilt file kept when the transfer could not use it.
void PrintTransfer(const job::JobOutcome& outcome, std::ostream& out) {
  // Runs even when no transfer took place: an empty table list simply prints nothing, and the kept
  // file below is still named.
  for (const job::TableTotals& t : outcome.tables) {
    out << "  table '" << t.name << "': " << t.read << " read, " << t.read - t.skipped
        << " transferred, " << t.skipped << " skipped";
    if (t.replaced > 0) out << ", " << t.replaced << " replaced";
    out << "\n";
  }
  if (outcome.records_unplaced > 0) {
    out << "  records of no described table, not transferred: " << outcome.records_unplaced << "\n";
  }
  if (!outcome.kept_file.empty())
    out << "  rebuilt file kept for an expert: " << outcome.kept_file << "\n";
  if (outcome.records_replaced > 0) {
    out << "  destination records replaced (same primary key): " << outcome.records_replaced
        << "\n";
  }
}

// The salvage's lines: what was lost, where its surviving bytes are, and the report's name.
void PrintSalvage(const job::JobOutcome& outcome, std::ostream& out) {
  const job::SalvageSummary& salvage = outcome.salvage;
  if (salvage.lost > 0)
    out << "  records lost, named in the salvage report: " << salvage.lost << "\n";
  if (!salvage.damaged_index_entries.empty()) {
    out << "  damaged index entries naming no record (not lost): "
        << salvage.damaged_index_entries.size() << "\n";
  }
  if (!salvage.lost_and_found.empty()) {
    out << "  surviving bytes of " << salvage.lost_and_found_records
        << " records kept in: " << salvage.lost_and_found << " (zemdb lost)\n";
  }
  if (!outcome.report_path.empty()) out << "  salvage report: " << outcome.report_path << "\n";
}

// The closing lines: where the result or the source's data are, the sizes and the time taken.
void PrintResult(const job::JobOutcome& outcome, const JobCommandOptions& o,
                 const std::string& backup, int code, std::ostream& out) {
  // With --replace the destination is empty and the result stands at the source's own path.
  const std::string& result = o.replace ? o.source : o.destination;
  // The exit code decides whether a result is announced, so it must be the job's final one. The
  // back-up is checked on disk only when there is no result.
  if (code == kJobExitOk || code == kJobExitLossy) {
    out << "  result: " << result << "\n";
    if (o.replace) out << "  back-up of the source: " << backup << "\n";
  } else if (SourceUnderBackupName(o, backup)) {
    out << "  the source's data are under the back-up name: " << backup << "\n";
  } else {
    out << "  no result; the source is at " << o.source << "\n";
  }
  // A negative size means there is no result to measure. The shift rounds down to whole KiB, so
  // 1535 bytes show as 1.
  if (outcome.result_bytes >= 0) {
    out << "  size: " << (outcome.result_bytes >> 10) << " KiB, the source had "
        << (outcome.source_bytes >> 10) << " KiB\n";
  }
  // Tenths are cut, not rounded: 12378 ms gives 12 whole seconds, then 378 / 100 = 3, printed as
  // 12.3 s.
  out << "  elapsed time: " << outcome.elapsed_ms / 1000 << "." << outcome.elapsed_ms % 1000 / 100
      << " s\n";
}

}  // namespace

// Only the node stage is conditional here; the other parts decide line by line what to print.
void PrintJobSummary(const job::JobOutcome& outcome, const JobCommandOptions& o,
                     const std::string& backup, int code, std::ostream& out) {
  out << "\nSummary:\n";
  out << "  outcome: " << job::JobEndText(outcome.end) << "\n";
  if (outcome.node_stage_ran) PrintNodeStage(outcome, !o.report.empty(), out);
  PrintTransfer(outcome, out);
  PrintSalvage(outcome, out);
  PrintResult(outcome, o, backup, code, out);
}

Json JobSummaryJson(const job::JobOutcome& outcome, const JobCommandOptions& o,
                    const std::string& backup, int code) {
  std::string backup_now = outcome.backup_path;
  // The back-up name handed in is used only when the outcome records neither a back-up nor a
  // result, and the disk shows the source's data under that name. Otherwise the field stays null,
  // so a reader is not sent to a back-up that does not hold the data.
  if (backup_now.empty() && outcome.result_path.empty() && SourceUnderBackupName(o, backup)) {
    backup_now = backup;
  }
  return Json{
      {"action", o.action},
      {"source", o.source},
      {"destination", TextOrNull(o.destination)},
      {"end", job::JobEndName(outcome.end)},
      {"exit_code", code},
      {"result_code", outcome.result},
      {"result", TextOrNull(outcome.result_path)},
      {"backup", TextOrNull(backup_now)},
      {"node_stage", outcome.node_stage_ran ? NodeStageJson(outcome.node_stage) : Json(nullptr)},
      {"transfer", outcome.transfer_ran ? TransferJson(outcome) : Json(nullptr)},
      {"salvage", SalvageJson(outcome.salvage)},
      {"report", TextOrNull(outcome.report_path)},
      {"kept_file", TextOrNull(outcome.kept_file)},
      {"source_bytes", outcome.source_bytes},
      {"result_bytes", outcome.result_bytes >= 0 ? Json(outcome.result_bytes) : Json(nullptr)},
      {"elapsed_ms", outcome.elapsed_ms}};
}

}  // namespace zem::zemdb
