/*
 * Turns a command line into one subcommand run and its exit code. RunZemdb first registers the
 * subcommands, which binds each argument to a field of one CliOptions, then lets CLI11 parse into
 * those fields, and then RunSubcommand asks the registered subcommands which one was parsed and
 * passes the fields on. Because exactly one subcommand can be chosen per run, several of them bind
 * the same field without clashing. Values that need converting, such as the byte order, dump
 * format and damage kind, stay as checked text until the dispatch. Results go to `out` and
 * diagnostics to `err`, so a caller can capture both.
 */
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

// Writes the database through Generate and reports what the result counted. A failure prints the
// error text to `err`, nothing to `out`, and gives kExitFailure.
int RunGen(const std::string& path, const GenOptions& options, std::ostream& out,
           std::ostream& err) {
  GenOptions counted = options;
  // Changed on a copy because `options` is const. The summary below needs only counts and the
  // number of tables, not the records themselves.
  counted.keep_records = false;
  GenResult result;
  std::string error;
  if (Generate(path, counted, &result, &error) != btree::kOk) {
    err << "zemdb: " << path << ": " << error << "\n";
    return kExitFailure;
  }
  // The remaining count is derived here: 20000 inserted and 4000 deleted print 16000 remaining.
  out << "generated " << path << ": " << result.inserted << " records inserted, " << result.deleted
      << " deleted, " << result.inserted - result.deleted << " remaining, " << result.tables.size()
      << " tables, seed " << options.seed;
  // The order is mentioned only when it was asked for and differs from this machine's. Asking for
  // the native order prints the same line as not asking.
  if (options.byte_order && *options.byte_order != NativeByteOrder()) {
    out << ", " << ByteOrderName(*options.byte_order) << "-endian";
  }
  out << "\n";
  return kExitOk;
}

// The exit code of a verify: 0 clean, 1 damaged, 2 unreadable.
int VerifyExitCode(VerifyStatus status) {
  // There is no default label, so a compiler can warn when a new status is not handled. Unreadable
  // leaves the switch and shares the final return, which also makes any unexpected value a failure
  // and not a clean result.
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

// Checks one file and prints the outcome as JSON or as text. Both forms take the exit code from
// VerifyExitCode, so --json changes the output but not the code.
int RunVerify(const std::string& path, bool json, std::ostream& out, std::ostream& err) {
  VerifyOutcome outcome = VerifyFile(path);
  if (json) {
    // The object is written for every status, so a reader of `out` gets one line per file even
    // when the file is unreadable. The cause is then repeated on `err`.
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
      for (const btree::Finding& finding : outcome.findings)
        out << path << ": " << finding.text << "\n";
      // The total follows the findings, one line each. One finding prints "(1 finding)", two print
      // "(2 findings)".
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
  // Taking the maximum works because the codes rise with severity. A new code with a number out of
  // that order would break it. An empty list would return kExitOk, but the FILE argument is
  // required, so parsing rejects that case first.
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
    // With files a and b, the output starts with "==> a <==" and has an empty line before "==> b
    // <==". A single file gets no heading, and JSON output gets none, since a heading would not be
    // valid JSON.
    if (!json && paths.size() > 1) out << (i > 0 ? "\n" : "") << "==> " << paths[i] << " <==\n";
    int code = json ? InfoJson(paths[i], out, err) : Info(paths[i], out, err);
    worst = std::max(worst, code);
  }
  return worst;
}

// Damages the file in place and prints the description that Damage put in the report. On failure
// the report is not used and only the error text is printed.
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

// Every option of every subcommand. CLI11 writes into these fields while it
// parses; subcommands that take the same kind of argument share a field
// (`path` is the FILE of each one-file subcommand).
struct CliOptions {
  std::string path;
  std::vector<std::string> files;
  bool json = false;
  GenOptions gen;
  // Text as typed; empty means the option was not given. RunSubcommand converts it into
  // gen.byte_order.
  std::string byte_order;
  DumpOptions dump;
  std::string format = "jsonl";
  std::string export_output;
  DamageOptions damage;
  std::string what;
  // Optional, so that node 0 or value 0 given on the command line differs from no option at all.
  std::optional<uint32_t> node;
  std::optional<int64_t> value;
  bool lost_hex = false;
  std::string map_output;
  JobCommandOptions job;
  // Positional arguments after SOURCE and DEST. RunJobs joins the three back into one list.
  std::vector<std::string> more_files;
  int jobs = 1;
};

// The subcommands as registered, to find the one the arguments chose.
struct Subcommands {
  // These pointers do not own anything: the CLI::App they were added to does, so they must not be
  // used after it is gone.
  CLI::App* gen = nullptr;
  CLI::App* info = nullptr;
  CLI::App* verify = nullptr;
  CLI::App* dump = nullptr;
  CLI::App* export_file = nullptr;
  CLI::App* damage = nullptr;
  CLI::App* lost = nullptr;
  CLI::App* map = nullptr;
  std::vector<CLI::App*> jobs;  // rebuild, compact, merge
};

CLI::App* AddGenCommand(CLI::App& app, CliOptions& o) {
  CLI::App* cmd = app.add_subcommand("gen", "generate a test database (never overwrites)");
  cmd->add_option("FILE", o.path, "database file to create")->required();
  cmd->add_option("--records", o.gen.records, "records to insert")->required();
  // capture_default_str reads the bound field at this moment for the help text, so the defaults
  // must already be in `o` when the subcommands are registered.
  cmd->add_option("--tables", o.gen.tables, "number of tables")->capture_default_str();
  cmd->add_option("--delete-fraction", o.gen.delete_fraction,
                  "share of the records deleted again (0..1)")
      ->capture_default_str();
  cmd->add_option("--seed", o.gen.seed, "random seed")->capture_default_str();
  cmd->add_option("--memo-bytes", o.gen.memo_bytes,
                  "add a text column 'memo' of N/2..N bytes to every table: records of many "
                  "chunks (0: none)")
      ->capture_default_str();
  cmd->add_option("--schema", o.gen.schema, "schema name written to the custom header")
      ->check(CLI::IsMember({"koltab", "varmend", "tresko"}));
  // The membership check runs during parsing, so ParseByteOrder later sees only "little" or "big".
  cmd->add_option("--byte-order", o.byte_order,
                  "byte order of the file: little or big (default: native, little here); "
                  "big makes a foreign-order file for tests")
      ->check(CLI::IsMember({"little", "big"}));
  return cmd;
}

// info and verify: several files each.
void AddCheckCommands(CLI::App& app, CliOptions& o, Subcommands& cmds) {
  cmds.info = app.add_subcommand(
      "info",
      "show header, node and table information (several files: each under a \"==> FILE "
      "<==\" line; exit 0, or 2 when any file has no readable header)");
  // A vector option takes one or more values. verify binds the same `files` and `json` fields,
  // which is fine as only one of the two can run.
  cmds.info->add_option("FILE", o.files, "database files")->required();
  cmds.info->add_flag("--json", o.json,
                      "print one JSON object on stdout instead of the text; nothing on stdout "
                      "when the file has no readable header (docs/zemdb-json.md)");

  cmds.verify = app.add_subcommand(
      "verify",
      "check database files (exit 0 clean, 1 damaged, 2 unreadable; with several files "
      "the highest of the files' codes)");
  cmds.verify->add_option("FILE", o.files, "database files, checked in turn")->required();
  cmds.verify->add_flag(
      "--json", o.json,
      "print the status and the findings (kind, node or record number, text) "
      "as one JSON object per file, one per line, on stdout, also for an unreadable file "
      "(docs/zemdb-json.md)");
}

// dump and export: the records of one file, as text or into SQLite.
void AddRecordCommands(CLI::App& app, CliOptions& o, Subcommands& cmds) {
  cmds.dump = app.add_subcommand("dump", "write every record as a text line");
  cmds.dump->add_option("FILE", o.path, "database file")->required();
  cmds.dump->add_option("--table", o.dump.table, "only this table");
  cmds.dump->add_option("--format", o.format, "jsonl or csv")
      ->check(CLI::IsMember({"jsonl", "csv"}))
      ->capture_default_str();

  cmds.export_file = app.add_subcommand(
      "export",
      "write every table, its records and its indexes into a new SQLite database (exit 0 "
      "done, 1 failed, 2 refused: OUT exists, or FILE is unreadable or damaged; 130 "
      "cancelled)");
  cmds.export_file->add_option("FILE", o.path, "database file")->required();
  cmds.export_file->add_option("OUT", o.export_output, "SQLite file to create (never overwritten)")
      ->required();
}

CLI::App* AddDamageCommand(CLI::App& app, CliOptions& o) {
  // The accepted words come from DamageKinds(), so a new kind appears here by itself.
  // RunSubcommand dereferences the result of FindDamageKind and relies on this check having
  // limited --what to known names.
  std::vector<std::string> kinds;
  for (const DamageKindInfo& k : DamageKinds()) kinds.push_back(k.name);
  CLI::App* cmd = app.add_subcommand("damage", "inject deterministic damage");
  cmd->add_option("FILE", o.path, "database file to damage in place")->required();
  // IsMember keeps its own copy of `kinds`.
  cmd->add_option("--what", o.what, "kind of damage")->required()->check(CLI::IsMember(kinds));
  cmd->add_option("--node", o.node, "node to damage (default: chosen from the file)");
  cmd->add_option("--seed", o.damage.seed, "random seed")->capture_default_str();
  cmd->add_option("--value", o.value, "value written (meaning depends on the kind)");
  return cmd;
}

// lost and map: a job's lost-and-found file, and the picture of a file's nodes.
void AddLostAndMapCommands(CLI::App& app, CliOptions& o, Subcommands& cmds) {
  cmds.lost = app.add_subcommand(
      "lost", "list the records of a lost-and-found file (exit 0, 2 when it cannot be read)");
  cmds.lost->add_option("FILE", o.path, "lost-and-found file, as a job leaves beside its result")
      ->required();
  cmds.lost->add_flag("--hex", o.lost_hex, "print every surviving byte in hex");

  cmds.map = app.add_subcommand(
      "map",
      "draw the nodes of a file as an SVG picture (one cell per node in file order, "
      "coloured by kind, shaded by fill) and print the count of each kind (exit 0, or 2 "
      "when the file has no readable header or the picture cannot be written)");
  cmds.map->add_option("FILE", o.path, "database file")->required();
  cmds.map
      ->add_option("-o,--output", o.map_output,
                   "SVG file to write (replaced; never FILE or another database: refused, exit 2)")
      ->required();
}

// The options that rebuild, compact and merge all take.
void AddJobOutputOptions(CLI::App* cmd, JobCommandOptions& job) {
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
  // Binds the job's own `json` field, not the one in CliOptions that info and verify use.
  cmd->add_flag("--json", job.json,
                "print the summary as one JSON object on stdout and the log lines on stderr, "
                "so that stdout is JSON alone; a refused job prints nothing on stdout "
                "(docs/zemdb-json.md)");
}

// `action` is "rebuild", "compact" or "merge".
CLI::App* AddJobCommand(CLI::App& app, const std::string& action, CliOptions& o) {
  // The three job subcommands share this one object. RunJobs fills in the action afterwards to
  // tell them apart.
  JobCommandOptions& job = o.job;
  CLI::App* cmd = app.add_subcommand(
      action, action +
                  " a database file as the utility does (exit 0 done, 1 failed, "
                  "2 refused, 3 done but something was left behind, 130 cancelled)");
  cmd->add_option("SOURCE", job.source, "source database file")->required();
  // Not required, because --replace with a single file needs no destination. Positionals fill in
  // order: "rebuild --replace a b c" puts a in source, b in destination and c in more_files.
  cmd->add_option("DEST", job.destination,
                  "destination file; with --replace a further file to repair");
  // merge takes at most two positionals, so a third is a usage error. Its `jobs` value stays at
  // the default of 1.
  if (action != "merge") {
    cmd->add_option("MORE", o.more_files,
                    "with --replace: further files, repaired one after another, then a table "
                    "of outcomes; the exit code is the worst of the files' (best to worst: 0, "
                    "3, 2, 1, 130; a file not run after a cancel counts as 130)");
    cmd->add_option("--jobs", o.jobs,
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
  if (action == "rebuild") {
    cmd->add_option("--schema-from", job.schema_from,
                    "when the source lost its table descriptions and their mirror, take them "
                    "from this other file of the same application (its key types must match)");
  }
  AddJobOutputOptions(cmd, job);
  return cmd;
}

// Registers every subcommand on `app`, in the order `zemdb --help` lists them.
Subcommands AddSubcommands(CLI::App& app, CliOptions& o) {
  Subcommands cmds;
  cmds.gen = AddGenCommand(app, o);
  AddCheckCommands(app, o, cmds);
  AddRecordCommands(app, o, cmds);
  cmds.damage = AddDamageCommand(app, o);
  AddLostAndMapCommands(app, o, cmds);
  // These names also become the job's action, since RunSubcommand passes the parsed subcommand's
  // name to RunJobs.
  for (const char* action : {"rebuild", "compact", "merge"}) {
    cmds.jobs.push_back(AddJobCommand(app, action, o));
  }
  return cmds;
}

// One job, or with --replace and several files a batch of them.
int RunJobs(const std::string& action, CliOptions& o, std::ostream& out, std::ostream& err) {
  JobCommandOptions& job = o.job;
  // Set before anything else, because the batch and the single job both take their options from
  // `job`, and the refusal message prints the action.
  job.action = action;
  // A second file turns --replace into a batch. "--replace a" alone runs as a single job, and "a
  // b" without --replace is a single job from a to b.
  if (job.replace && (!job.destination.empty() || !o.more_files.empty())) {
    JobBatchOptions batch;
    batch.job = job;
    // DEST is really the second file to repair here, so the list is rebuilt in command-line order:
    // a, b, then the further files.
    batch.files = {job.source, job.destination};
    batch.files.insert(batch.files.end(), o.more_files.begin(), o.more_files.end());
    batch.jobs = o.jobs;
    return RunJobBatch(batch, out, err);
  }
  // Reached with further files only when --replace is absent. Refusing before RunJobCommand keeps
  // the extra names from being silently ignored, as that call does not receive them.
  if (!o.more_files.empty()) {
    err << "zemdb " << job.action << ": several files are repaired in place only: add --replace\n";
    return kJobExitRefused;
  }
  return RunJobCommand(job, out, err);
}

// Runs the subcommand the parsed arguments chose (exactly one was).
int RunSubcommand(const Subcommands& cmds, CliOptions& o, std::ostream& out, std::ostream& err) {
  for (CLI::App* cmd : cmds.jobs) {
    // A CLI::App converts to true when it was parsed, which is how the chosen subcommand is found
    // here and below.
    if (*cmd) return RunJobs(cmd->get_name(), o, out, err);
  }
  if (*cmds.gen) {
    // Without the option gen.byte_order keeps its initial value, and an empty string never reaches
    // the parser.
    if (!o.byte_order.empty()) o.gen.byte_order = ParseByteOrder(o.byte_order);
    return RunGen(o.path, o.gen, out, err);
  }
  if (*cmds.info) return RunInfoFiles(o.files, o.json, out, err);
  if (*cmds.map) return RunMap(o.path, o.map_output, out, err);
  if (*cmds.lost) return ListLost(o.path, o.lost_hex, out, err);
  if (*cmds.verify) return RunVerifyFiles(o.files, o.json, out, err);
  if (*cmds.export_file) return Export(o.path, o.export_output, out, err);
  if (*cmds.dump) {
    o.dump.format = o.format == "csv" ? DumpFormat::kCsv : DumpFormat::kJsonl;
    return Dump(o.path, o.dump, out, err);
  }
  // damage is the one subcommand left, so it is not tested for. A new subcommand needs its own
  // test above this line, or choosing it would run damage with an empty --what.
  o.damage.kind = *FindDamageKind(o.what);
  o.damage.node = o.node;
  o.damage.value = o.value;
  return RunDamage(o.path, o.damage, out, err);
}

}  // namespace

int RunZemdb(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  CLI::App app{"zemdb: generate, inspect, verify, dump, export and damage ZEM database files"};
  // Exactly one subcommand is required; a run with none or two fails to parse. The dispatch and
  // the shared option fields depend on this.
  app.require_subcommand(1);
  app.set_version_flag("--version", "zemdb " ZEM_VERSION_TEXT);
  // CLI11 keeps references to these fields and writes to them in parse, so the object must stay
  // alive and in place from registration until then.
  CliOptions options;
  const Subcommands cmds = AddSubcommands(app, options);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 also throws for --help and --version. app.exit prints the text for those to `out` and
    // returns 0. For usage errors it prints to `err` and returns one of its own nonzero codes,
    // which is folded into kExitFailure so that callers see only zemdb's codes.
    int code = app.exit(e, out, err);
    return code == 0 ? kExitOk : kExitFailure;
  }
  return RunSubcommand(cmds, options, out, err);
}

}  // namespace zem::zemdb
