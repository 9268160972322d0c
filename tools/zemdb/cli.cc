#include "tools/zemdb/cli.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "platform/btree/error_codes.h"
#include "tools/zemdb/dump.h"
#include "tools/zemdb/exit_codes.h"
#include "tools/zemdb/export_command.h"
#include "tools/zemdb/info.h"
#include "tools/zemdb/job_batch.h"
#include "tools/zemdb/job_command.h"
#include "tools/zemdb/json_text.h"
#include "tools/zemdb/lost_list.h"
#include "tools/zemdb/map_command.h"
#include "tools/zemdb/testkit/byte_order.h"
#include "tools/zemdb/testkit/damage.h"
#include "tools/zemdb/testkit/generator.h"
#include "tools/zemdb/verify_file.h"
#include "tools/zemdb/verify_json.h"
#include "zem_version.h"

namespace zem::zemdb {
namespace {

int RunGen(const std::string& path, const GenOptions& options, std::ostream& out,
           std::ostream& err) {
  GenOptions counted = options;
  counted.keep_records = false;
  GenResult result;
  std::string error;
  if (Generate(path, counted, &result, &error) != btree::kOk) {
    err << "zemdb: " << path << ": " << error << "\n";
    return kExitFailure;
  }
  out << "generated " << path << ": " << result.inserted << " records inserted, " << result.deleted
      << " deleted, " << result.inserted - result.deleted << " remaining, " << result.tables.size()
      << " tables, seed " << options.seed;
  if (options.byte_order && *options.byte_order != NativeByteOrder()) {
    out << ", " << ByteOrderName(*options.byte_order) << "-endian";
  }
  out << "\n";
  return kExitOk;
}

// The exit code of a verify: 0 clean, 1 damaged, 2 unreadable.
int VerifyExitCode(VerifyStatus status) {
  switch (status) {
    case VerifyStatus::kClean:
      return kExitOk;
    case VerifyStatus::kDamaged:
      return kExitDamaged;
    case VerifyStatus::kUnreadable:
      break;
  }
  return kExitFailure;
}

int RunVerify(const std::string& path, bool json, std::ostream& out, std::ostream& err) {
  VerifyOutcome outcome = VerifyFile(path);
  if (json) {
    WriteJsonLine(VerifyJson(path, outcome), out);
    if (outcome.status == VerifyStatus::kUnreadable) {
      err << "zemdb: " << path << ": " << outcome.cause << "\n";
    }
    return VerifyExitCode(outcome.status);
  }
  switch (outcome.status) {
    case VerifyStatus::kClean:
      out << path << ": clean\n";
      return VerifyExitCode(outcome.status);
    case VerifyStatus::kDamaged:
      for (const std::string& finding : outcome.findings) out << path << ": " << finding << "\n";
      out << path << ": damaged (" << outcome.findings.size() << " finding"
          << (outcome.findings.size() == 1 ? "" : "s") << ")\n";
      return VerifyExitCode(outcome.status);
    case VerifyStatus::kUnreadable:
      break;
  }
  err << "zemdb: " << path << ": " << outcome.cause << "\n";
  return VerifyExitCode(outcome.status);
}

// Verifies each file in turn; the exit code is the highest of the files'
// (0 clean < 1 damaged < 2 unreadable).
int RunVerifyFiles(const std::vector<std::string>& paths, bool json, std::ostream& out,
                   std::ostream& err) {
  int worst = kExitOk;
  for (const std::string& path : paths) worst = std::max(worst, RunVerify(path, json, out, err));
  return worst;
}

// `zemdb info`: one file as before; several files each under a "==> FILE <=="
// line (text) or one object per line (--json). Exit code as RunVerifyFiles.
int RunInfoFiles(const std::vector<std::string>& paths, bool json, std::ostream& out,
                 std::ostream& err) {
  int worst = kExitOk;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (!json && paths.size() > 1) out << (i > 0 ? "\n" : "") << "==> " << paths[i] << " <==\n";
    int code = json ? InfoJson(paths[i], out, err) : Info(paths[i], out, err);
    worst = std::max(worst, code);
  }
  return worst;
}

int RunDamage(const std::string& path, const DamageOptions& options, std::ostream& out,
              std::ostream& err) {
  DamageReport report;
  std::string error;
  if (Damage(path, options, &report, &error) != btree::kOk) {
    err << "zemdb: " << path << ": " << error << "\n";
    return kExitFailure;
  }
  out << path << ": " << report.description << "\n";
  return kExitOk;
}

}  // namespace

int RunZemdb(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  CLI::App app{"zemdb: generate, inspect, verify, dump, export and damage ZEM database files"};
  app.require_subcommand(1);
  app.set_version_flag("--version", "zemdb " ZEM_VERSION_TEXT);

  std::string path;
  GenOptions gen;
  CLI::App* gen_cmd = app.add_subcommand("gen", "generate a test database (never overwrites)");
  gen_cmd->add_option("FILE", path, "database file to create")->required();
  gen_cmd->add_option("--records", gen.records, "records to insert")->required();
  gen_cmd->add_option("--tables", gen.tables, "number of tables")->capture_default_str();
  gen_cmd
      ->add_option("--delete-fraction", gen.delete_fraction,
                   "share of the records deleted again (0..1)")
      ->capture_default_str();
  gen_cmd->add_option("--seed", gen.seed, "random seed")->capture_default_str();
  gen_cmd
      ->add_option("--memo-bytes", gen.memo_bytes,
                   "add a text column 'memo' of N/2..N bytes to every table: records of many "
                   "chunks (0: none)")
      ->capture_default_str();
  gen_cmd->add_option("--schema", gen.schema, "schema name written to the custom header")
      ->check(CLI::IsMember({"koltab", "varmend", "tresko"}));
  std::string byte_order;
  gen_cmd
      ->add_option("--byte-order", byte_order,
                   "byte order of the file: little or big (default: native, little here); "
                   "big makes a foreign-order file for tests")
      ->check(CLI::IsMember({"little", "big"}));

  std::vector<std::string> files;
  CLI::App* info_cmd = app.add_subcommand(
      "info",
      "show header, node and table information (several files: each under a \"==> FILE "
      "<==\" line; exit 0, or 2 when any file has no readable header)");
  info_cmd->add_option("FILE", files, "database files")->required();
  bool json = false;
  info_cmd->add_flag("--json", json,
                     "print one JSON object on stdout instead of the text; nothing on stdout "
                     "when the file has no readable header (docs/zemdb-json.md)");

  CLI::App* verify_cmd = app.add_subcommand(
      "verify",
      "check database files (exit 0 clean, 1 damaged, 2 unreadable; with several files "
      "the highest of the files' codes)");
  verify_cmd->add_option("FILE", files, "database files, checked in turn")->required();
  verify_cmd->add_flag(
      "--json", json,
      "print the status and the findings (kind, node or record number, text) "
      "as one JSON object per file, one per line, on stdout, also for an unreadable file "
      "(docs/zemdb-json.md)");

  DumpOptions dump;
  std::string format = "jsonl";
  CLI::App* dump_cmd = app.add_subcommand("dump", "write every record as a text line");
  dump_cmd->add_option("FILE", path, "database file")->required();
  dump_cmd->add_option("--table", dump.table, "only this table");
  dump_cmd->add_option("--format", format, "jsonl or csv")
      ->check(CLI::IsMember({"jsonl", "csv"}))
      ->capture_default_str();

  std::string export_output;
  CLI::App* export_cmd = app.add_subcommand(
      "export",
      "write every table, its records and its indexes into a new SQLite database (exit 0 "
      "done, 1 failed, 2 refused: OUT exists, or FILE is unreadable or damaged; 130 "
      "cancelled)");
  export_cmd->add_option("FILE", path, "database file")->required();
  export_cmd->add_option("OUT", export_output, "SQLite file to create (never overwritten)")
      ->required();

  DamageOptions damage;
  std::string what;
  std::vector<std::string> kinds;
  for (const DamageKindInfo& k : DamageKinds()) kinds.push_back(k.name);
  std::optional<uint32_t> node;
  std::optional<int64_t> value;
  CLI::App* damage_cmd = app.add_subcommand("damage", "inject deterministic damage");
  damage_cmd->add_option("FILE", path, "database file to damage in place")->required();
  damage_cmd->add_option("--what", what, "kind of damage")->required()->check(CLI::IsMember(kinds));
  damage_cmd->add_option("--node", node, "node to damage (default: chosen from the file)");
  damage_cmd->add_option("--seed", damage.seed, "random seed")->capture_default_str();
  damage_cmd->add_option("--value", value, "value written (meaning depends on the kind)");

  CLI::App* lost_cmd = app.add_subcommand(
      "lost", "list the records of a lost-and-found file (exit 0, 2 when it cannot be read)");
  lost_cmd->add_option("FILE", path, "lost-and-found file, as a job leaves beside its result")
      ->required();
  bool lost_hex = false;
  lost_cmd->add_flag("--hex", lost_hex, "print every surviving byte in hex");

  std::string map_output;
  CLI::App* map_cmd = app.add_subcommand(
      "map",
      "draw the nodes of a file as an SVG picture (one cell per node in file order, "
      "coloured by kind, shaded by fill) and print the count of each kind (exit 0, or 2 "
      "when the file has no readable header or the picture cannot be written)");
  map_cmd->add_option("FILE", path, "database file")->required();
  map_cmd
      ->add_option("-o,--output", map_output,
                   "SVG file to write (replaced; never FILE or another database: refused, exit 2)")
      ->required();

  JobCommandOptions job;
  std::vector<std::string> more_files;
  int jobs = 1;
  std::vector<CLI::App*> job_cmds;
  for (const char* action : {"rebuild", "compact", "merge"}) {
    CLI::App* cmd = app.add_subcommand(
        action, std::string(action) +
                    " a database file as the utility does (exit 0 done, 1 failed, "
                    "2 refused, 3 done but something was left behind, 130 cancelled)");
    cmd->add_option("SOURCE", job.source, "source database file")->required();
    cmd->add_option("DEST", job.destination,
                    "destination file; with --replace a further file to repair");
    if (std::string(action) != "merge") {
      cmd->add_option("MORE", more_files,
                      "with --replace: further files, repaired one after another, then a table "
                      "of outcomes; the exit code is the worst of the files' (best to worst: 0, "
                      "3, 2, 1, 130; a file not run after a cancel counts as 130)");
      cmd->add_option("--jobs", jobs,
                      "with several files: repair N at once, each in its own zemdb process "
                      "whose output is printed whole when it ends (not with --log)")
          ->check(CLI::PositiveNumber);
    }
    cmd->add_flag("--replace", job.replace,
                  "keep the source under a back-up name; the result takes its name");
    cmd->add_flag("--no-rebuild-nodes", job.no_rebuild_nodes,
                  "transfer or move without rebuilding the index");
    cmd->add_flag("--no-transfer", job.no_transfer,
                  "move the rebuilt file instead of transferring records");
    cmd->add_flag("--force", job.force, "write into an existing destination");
    if (std::string(action) == "rebuild") {
      cmd->add_option("--schema-from", job.schema_from,
                      "when the source lost its table descriptions and their mirror, take them "
                      "from this other file of the same application (its key types must match)");
    }
    cmd->add_option("--log", job.log,
                    "append the log to this file (never a database or a file of the job: "
                    "refused, exit 2)");
    cmd->add_option("--report", job.report,
                    "write the salvage report here (JSON Lines: every record lost or doubtful, "
                    "every bad node, the totals); a file of that name is replaced, unless it is "
                    "a database or a file of the job (refused, exit 2)");
    cmd->add_option("--map", job.map,
                    "before the job, draw the source's nodes into this SVG file (replaced), as "
                    "zemdb map does; the salvage report names it. One file only");
    cmd->add_flag("--json", job.json,
                  "print the summary as one JSON object on stdout and the log lines on stderr, "
                  "so that stdout is JSON alone; a refused job prints nothing on stdout "
                  "(docs/zemdb-json.md)");
    job_cmds.push_back(cmd);
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int code = app.exit(e, out, err);
    return code == 0 ? kExitOk : kExitFailure;
  }

  for (CLI::App* cmd : job_cmds) {
    if (*cmd) {
      job.action = cmd->get_name();
      if (job.replace && (!job.destination.empty() || !more_files.empty())) {
        JobBatchOptions batch;
        batch.job = job;
        batch.files = {job.source, job.destination};
        batch.files.insert(batch.files.end(), more_files.begin(), more_files.end());
        batch.jobs = jobs;
        return RunJobBatch(batch, out, err);
      }
      if (!more_files.empty()) {
        err << "zemdb " << job.action
            << ": several files are repaired in place only: add --replace\n";
        return kJobExitRefused;
      }
      return RunJobCommand(job, out, err);
    }
  }
  if (*gen_cmd) {
    if (!byte_order.empty()) gen.byte_order = ParseByteOrder(byte_order);
    return RunGen(path, gen, out, err);
  }
  if (*info_cmd) return RunInfoFiles(files, json, out, err);
  if (*map_cmd) return RunMap(path, map_output, out, err);
  if (*lost_cmd) return ListLost(path, lost_hex, out, err);
  if (*verify_cmd) return RunVerifyFiles(files, json, out, err);
  if (*export_cmd) return Export(path, export_output, out, err);
  if (*dump_cmd) {
    dump.format = format == "csv" ? DumpFormat::kCsv : DumpFormat::kJsonl;
    return Dump(path, dump, out, err);
  }
  damage.kind = *FindDamageKind(what);
  damage.node = node;
  damage.value = value;
  return RunDamage(path, damage, out, err);
}

}  // namespace zem::zemdb
