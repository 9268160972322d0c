#include "app/config_proc.h"

#include <optional>

#include "app/window_messages.h"
#include "job/job_checks.h"
#include "job/source_checks.h"
#include "job/start_checks.h"
#include "platform/os/file_io.h"
#include "platform/os/file_ops.h"
#include "platform/os/path_names.h"
#include "resources/resource_ids.h"
#include "resources/resources.h"
#include "settings/action_rules.h"
#include "settings/backup_name.h"
#include "settings/job_paths.h"

namespace zem::app {

using settings::ACTION_COMPACT;
using settings::ACTION_MERGE;
using settings::ACTION_REBUILD;
using settings::BackupName;
using settings::BackupPath;
using settings::DestinationPath;
using settings::IsChoice;
using settings::RebuildSettings;
using settings::SourcePath;
using settings::StateWhenChosen;

std::string FormatTitle(const char* format, std::initializer_list<std::string> arguments) {
  std::string out;
  auto next = arguments.begin();
  for (const char* p = format; *p != '\0'; ++p) {
    if (p[0] == '%' && p[1] == 's') {
      if (next != arguments.end()) out += *next++;
      ++p;
    } else {
      out += *p;
    }
  }
  return out;
}

namespace {

constexpr char kInvalidCaptionFallback[] = "Invalid file name";
constexpr char kSourceBrowseTitle[] = "Source ZEM Database";
constexpr char kDestinationBrowseTitle[] = "Destination ZEM Database";
constexpr char kSchemaFromBrowseTitle[] = "Table descriptions from";
constexpr char kSchemaFromIsSource[] =
    "The table descriptions must come from another file of the application than the source.";

const char* LoadText(const ConfigDialog& dialog, int id) {
  return dialog.load_string != nullptr ? dialog.load_string(id) : res::LoadString(id);
}

// Sets the text of `control` to string `string_id`; unchanged when it cannot
// be loaded.
void SetTextFromTable(ConfigDialog& dialog, int control, int string_id) {
  if (const char* text = LoadText(dialog, string_id)) dialog.view->SetText(control, text);
}

void SetTitleFromTable(ConfigDialog& dialog, int string_id) {
  if (const char* text = LoadText(dialog, string_id)) dialog.view->SetWindowTitle(text);
}

// The folder of `path` as the settings keep it and the file dialogs take it:
// "" for a bare name, where os::FolderOf answers "." (LoadSettings takes an
// empty folder as missing).
std::string KeptFolderOf(const std::string& path) {
  return path.find('/') == std::string::npos ? std::string() : os::FolderOf(path);
}

void SetTargetEditable(ConfigDialog& dialog, bool editable) {
  dialog.view->SetEnabled(res::IDC_TARGET_BROWSE, editable);
  dialog.view->SetEnabled(res::IDC_TARGET, editable);
}

void CheckActionRadio(DialogView& view, int action) {
  for (int id = res::IDC_ACTION_REBUILD; id <= res::IDC_ACTION_COMPACT; ++id) {
    view.SetChecked(id, id == action);
  }
}

void EndDialog(ConfigDialog& dialog, int result) {
  if (dialog.end_dialog != nullptr) dialog.end_dialog(dialog.end_context, result);
}

os::MessageAnswer ShowCheckMessage(ConfigDialog& dialog, const std::string& text,
                                   os::MessageButtons buttons, os::MessageIcon icon) {
  const char* caption = LoadText(dialog, res::IDS_INVALID_CAPTION);
  return dialog.boxes->Show(text, caption != nullptr ? caption : kInvalidCaptionFallback, buttons,
                            icon);
}

void Warn(ConfigDialog& dialog, const std::string& text) {
  ShowCheckMessage(dialog, text, os::MessageButtons::kOk, os::MessageIcon::kWarning);
}

void WarnFromTable(ConfigDialog& dialog, int string_id) {
  const char* text = LoadText(dialog, string_id);
  Warn(dialog, text != nullptr ? text : "");
}

void OnTransferRecords(ConfigDialog& dialog) {
  RebuildSettings.TransferRecords = RebuildSettings.TransferRecords != 0 ? 0 : 1;
  dialog.view->SetChecked(res::IDC_TRANSFER_SCHEMA, RebuildSettings.TransferRecords != 0);
}

// While Replace is set, the back-up name follows the source as it is typed.
void OnSourceChanged(ConfigDialog& dialog) {
  if (RebuildSettings.Replace == 0) return;
  const std::string text = dialog.view->GetText(res::IDC_SOURCE);
  if (text == SourcePath) return;
  SourcePath = text;
  if (os::FileExists(SourcePath)) {
    settings::MakeBackupName(*dialog.view);
  } else {
    BackupPath.clear();
    BackupName.clear();
    dialog.view->SetText(res::IDC_TARGET, "");
  }
}

void OnReplace(ConfigDialog& dialog) {
  RebuildSettings.Replace = RebuildSettings.Replace != 0 ? 0 : 1;
  const bool replace = RebuildSettings.Replace != 0;
  SetTextFromTable(dialog, res::IDC_TARGET_LABEL,
                   replace ? res::IDS_BACKUP_LABEL : res::IDS_DESTINATION_LABEL);
  SetTargetEditable(dialog, !replace);
  if (replace) {
    // The back-up name is formed from the source as it stands in the field,
    // which may have been typed while Replace was clear.
    SourcePath = dialog.view->GetText(res::IDC_SOURCE);
    settings::MakeBackupName(*dialog.view);
  } else {
    BackupPath.clear();
    BackupName.clear();
    dialog.view->SetText(res::IDC_TARGET, "");
  }
  if (RebuildSettings.Action == ACTION_REBUILD) {
    dialog.view->SetChecked(res::IDC_TRANSFER_SCHEMA, true);
    dialog.view->SetChecked(res::IDC_TRANSFER_RECORDS, true);
  }
}

// The texts of each action. Its option check boxes follow its rules
// (settings/action_rules.h): those it fixes are disabled; Transfer schema is
// never clickable.
struct ActionTexts {
  settings::ActionId action;
  int title_id;  // the dialog's title
  int name_id;   // the action's name in the main window's title
};

constexpr ActionTexts kActionTexts[] = {
    {ACTION_REBUILD, res::IDS_REBUILD_TITLE, res::IDS_REBUILD},
    {ACTION_MERGE, res::IDS_MERGE_TITLE, res::IDS_MERGE},
    {ACTION_COMPACT, res::IDS_COMPACT_TITLE, res::IDS_COMPACT},
};

// Null for a value that is no action.
const ActionTexts* TextsOf(settings::ActionId action) {
  for (const ActionTexts& texts : kActionTexts) {
    if (texts.action == action) return &texts;
  }
  return nullptr;
}

// The dialog's title and which option check boxes may be clicked.
void ShowActionControls(ConfigDialog& dialog, const ActionTexts& texts) {
  const settings::ActionRules& rules = *settings::RulesOf(texts.action);
  DialogView& view = *dialog.view;
  view.SetEnabled(res::IDC_REPLACE, IsChoice(rules.replace));
  view.SetEnabled(res::IDC_REBUILD_NODES, IsChoice(rules.rebuild_nodes));
  view.SetEnabled(res::IDC_TRANSFER_RECORDS, IsChoice(rules.transfer_records));
  // Only a rebuild reads the table descriptions a source lost elsewhere.
  const bool rebuild = texts.action == ACTION_REBUILD;
  view.SetEnabled(res::IDC_SCHEMA_FROM, rebuild);
  view.SetEnabled(res::IDC_SCHEMA_FROM_BROWSE, rebuild);
  SetTitleFromTable(dialog, texts.title_id);
}

// Choosing an action (a click on its radio button) sets the options that it
// fixes or starts set. The transfer records option takes effect in
// RebuildSettings at once; the others at OK.
void OnAction(ConfigDialog& dialog, settings::ActionId action) {
  const ActionTexts* texts = TextsOf(action);
  if (texts == nullptr || RebuildSettings.Action == action) return;
  RebuildSettings.Action = action;
  const settings::ActionRules& rules = *settings::RulesOf(action);
  DialogView& view = *dialog.view;
  if (const std::optional<bool> replace = StateWhenChosen(rules.replace);
      replace && *replace != (RebuildSettings.Replace != 0)) {
    // The Replace handler sets up, or undoes, everything that goes with Replace.
    view.SetChecked(res::IDC_REPLACE, *replace);
    ConfigProc(&dialog, kMsgCommand, MakeCommand(res::IDC_REPLACE), 0);
  }
  ShowActionControls(dialog, *texts);
  if (const std::optional<bool> nodes = StateWhenChosen(rules.rebuild_nodes)) {
    view.SetChecked(res::IDC_REBUILD_NODES, *nodes);
  }
  if (const std::optional<bool> records = StateWhenChosen(rules.transfer_records)) {
    view.SetChecked(res::IDC_TRANSFER_RECORDS, *records);
    RebuildSettings.TransferRecords = *records ? 1 : 0;
  }
  view.SetChecked(res::IDC_TRANSFER_SCHEMA,
                  rules.schema_with_records && view.IsChecked(res::IDC_TRANSFER_RECORDS));
}

void BrowseSource(ConfigDialog& dialog) {
  SourcePath = dialog.view->GetText(res::IDC_SOURCE);
  if (!SourcePath.empty()) {
    if (os::IsFolder(SourcePath)) {
      RebuildSettings.SourceDir = SourcePath;
    } else if (const std::string folder = KeptFolderOf(SourcePath); os::IsFolder(folder)) {
      RebuildSettings.SourceDir = folder;
    }
  }
  SourcePath.clear();
  OpenFileRequest request;
  request.title = kSourceBrowseTitle;
  request.filters = ParseFilterText(LoadText(dialog, res::IDS_SOURCE_FILTER));
  request.folder = RebuildSettings.SourceDir;
  request.file_must_exist = true;
  request.path_must_exist = true;
  std::optional<std::string> chosen = dialog.files->OpenFile(request);
  if (!chosen) {
    SourcePath = dialog.view->GetText(res::IDC_SOURCE);
    return;
  }
  SourcePath = *chosen;
  dialog.view->SetText(res::IDC_SOURCE, SourcePath);
  RebuildSettings.SourceDir = KeptFolderOf(SourcePath);
  if (RebuildSettings.Replace != 0) settings::MakeBackupName(*dialog.view);
  // The next step after choosing a file is OK: Enter confirms.
  dialog.view->SetFocus(res::IDOK);
}

void BrowseDestination(ConfigDialog& dialog) {
  OpenFileRequest request;
  request.title = kDestinationBrowseTitle;
  request.filters = ParseFilterText(LoadText(dialog, res::IDS_DESTINATION_FILTER));
  request.folder = RebuildSettings.DestinationDir;
  request.file = DestinationPath;
  // A merge needs an existing destination.
  request.file_must_exist = RebuildSettings.Action == ACTION_MERGE;
  request.path_must_exist = true;
  request.no_read_only = true;
  std::optional<std::string> chosen = dialog.files->OpenFile(request);
  if (!chosen) return;
  DestinationPath = *chosen;
  dialog.view->SetText(res::IDC_TARGET, DestinationPath);
  RebuildSettings.DestinationDir = KeptFolderOf(DestinationPath);
  dialog.view->SetFocus(res::IDOK);
}

// Offers the files of the source's folder: the other files of the same
// application usually lie beside it.
void BrowseSchemaFrom(ConfigDialog& dialog) {
  OpenFileRequest request;
  request.title = kSchemaFromBrowseTitle;
  request.filters = ParseFilterText(LoadText(dialog, res::IDS_SOURCE_FILTER));
  const std::string source = dialog.view->GetText(res::IDC_SOURCE);
  request.folder = os::FileExists(source) ? KeptFolderOf(source) : RebuildSettings.SourceDir;
  request.file_must_exist = true;
  request.path_must_exist = true;
  std::optional<std::string> chosen = dialog.files->OpenFile(request);
  if (!chosen) return;
  dialog.view->SetText(res::IDC_SCHEMA_FROM, *chosen);
  dialog.view->SetFocus(res::IDOK);
}

// The file named for lost table descriptions, for a rebuild: it must exist
// and be another file than the source. False (after a message) when refused.
bool ValidateSchemaFrom(ConfigDialog& dialog) {
  std::string& chosen = *dialog.schema_from;
  chosen.clear();
  if (RebuildSettings.Action != ACTION_REBUILD) return true;
  const std::string path = dialog.view->GetText(res::IDC_SCHEMA_FROM);
  if (path.empty()) return true;
  if (!os::FileExists(path)) {
    Warn(dialog, path);
    return false;
  }
  if (job::SameFile(path, SourcePath)) {
    Warn(dialog, kSchemaFromIsSource);
    return false;
  }
  chosen = path;
  return true;
}

// Shows `refusal` when there is one; true when there is none.
bool Accepted(ConfigDialog& dialog, const std::string& refusal) {
  if (refusal.empty()) return true;
  Warn(dialog, refusal);
  return false;
}

// The checks of the source and destination fields in order; false (after a
// message) when the dialog stays open. Nothing is asked here: the question
// whether to replace an existing destination comes after every refusal.
bool ValidateFiles(ConfigDialog& dialog) {
  SourcePath = dialog.view->GetText(res::IDC_SOURCE);
  if (SourcePath.empty()) {
    WarnFromTable(dialog, res::IDS_NO_SOURCE);
    return false;
  }
  if (!Accepted(dialog, job::NameLengthRefusal("source", SourcePath))) return false;
  if (!os::FileExists(SourcePath) && !os::IsFolder(SourcePath)) {
    Warn(dialog, SourcePath);
    return false;
  }
  if (!Accepted(dialog, job::SourceFileRefusal(SourcePath))) return false;
  if (RebuildSettings.Replace != 0) return true;
  DestinationPath = dialog.view->GetText(res::IDC_TARGET);
  if (DestinationPath.empty()) {
    WarnFromTable(dialog, res::IDS_NO_DESTINATION);
    return false;
  }
  if (!Accepted(dialog, job::NameLengthRefusal("destination", DestinationPath))) return false;
  if (RebuildSettings.Action == ACTION_MERGE && !os::FileExists(DestinationPath)) {
    WarnFromTable(dialog, res::IDS_NO_DESTINATION_FILE);
    return false;
  }
  return true;
}

// Asked last, when nothing refuses: whether an existing destination may be
// replaced (a merge adds to its destination instead). True when the job may go.
bool DestinationMayBeReplaced(ConfigDialog& dialog) {
  if (RebuildSettings.Replace != 0 || RebuildSettings.Action == ACTION_MERGE) return true;
  if (!os::FileExists(DestinationPath)) return true;
  const char* question = LoadText(dialog, res::IDS_DESTINATION_EXISTS);
  return ShowCheckMessage(dialog, question != nullptr ? question : "", os::MessageButtons::kYesNo,
                          os::MessageIcon::kQuestion) == os::MessageAnswer::kYes;
}

int ActionNameId(settings::ActionId action) {
  const ActionTexts* texts = TextsOf(action);
  return texts != nullptr ? texts->name_id : res::IDS_REBUILD;
}

void Commit(ConfigDialog& dialog) {
  settings::SettingsRecord& record = RebuildSettings;
  dialog.saved_action = record.Action;
  dialog.saved_replace = record.Replace;
  record.SourceDir = KeptFolderOf(SourcePath);
  record.DestinationDir = KeptFolderOf(record.Replace != 0 ? SourcePath : DestinationPath);
  const DialogView& view = *dialog.view;
  record.LogIt = view.IsChecked(res::IDC_CREATE_LOG) ? 1 : 0;
  record.RebuildNodes = view.IsChecked(res::IDC_REBUILD_NODES) ? 1 : 0;
  record.TransferSchema = view.IsChecked(res::IDC_TRANSFER_SCHEMA) ? 1 : 0;
  record.TransferRecords = view.IsChecked(res::IDC_TRANSFER_RECORDS) ? 1 : 0;

  const char* action_name = LoadText(dialog, ActionNameId(record.Action));
  const std::string action = action_name != nullptr ? action_name : "";
  const std::string source = os::NameReturnFile(SourcePath);
  const char* format = LoadText(
      dialog, record.Replace != 0 ? res::IDS_TITLE_REPLACE : res::IDS_TITLE_WITH_DESTINATION);
  if (format != nullptr && dialog.main_window != nullptr) {
    dialog.main_window->SetWindowTitle(
        record.Replace != 0
            ? FormatTitle(format, {action, source})
            : FormatTitle(format, {action, source, os::NameReturnFile(DestinationPath)}));
  }
  settings::SaveSettings(*dialog.boxes);  // it tells the operator itself when it fails
  EndDialog(dialog, res::IDOK);
}

// The node stage deletes its temporary file ("name.$$$") before and after it
// runs: OK refuses paths under which that file would be the source, the
// back-up or the destination. False (after a message) when refused.
bool TemporaryNameFree(ConfigDialog& dialog) {
  job::JobPathChoice choice;
  choice.replace = RebuildSettings.Replace != 0;
  choice.rebuild_nodes = dialog.view->IsChecked(res::IDC_REBUILD_NODES);
  choice.source = SourcePath;
  choice.destination = DestinationPath;
  choice.backup = BackupPath;  // the proposal shown in the dialog, which the job uses
  const std::string refusal = job::TemporaryNameCollision(choice);
  if (refusal.empty()) return true;
  Warn(dialog, refusal);
  return false;
}

// With Replace, a back-up name that is missing or has been taken since it was
// proposed is formed anew from the source.
void RefreshBackupName(ConfigDialog& dialog) {
  if (RebuildSettings.Replace == 0) return;
  if (BackupPath.empty() || settings::PathTaken(BackupPath)) settings::MakeBackupName(*dialog.view);
}

// What the job would otherwise find out late: a destination that is the
// source, a back-up name that cannot be formed, is too long or exists, a
// folder that cannot be written. False (after a message) when refused.
bool JobCanStart(ConfigDialog& dialog) {
  const job::JobPathChoice paths{RebuildSettings.Replace != 0,
                                 dialog.view->IsChecked(res::IDC_REBUILD_NODES), SourcePath,
                                 DestinationPath, BackupPath};
  return Accepted(dialog, job::StartRefusal(paths));
}

// Every check that refuses runs before the one question OK may ask, so that
// an answer is never followed by a refusal.
void OnOk(ConfigDialog& dialog) {
  if (!ValidateFiles(dialog) || !ValidateSchemaFrom(dialog)) return;
  RefreshBackupName(dialog);
  if (!TemporaryNameFree(dialog) || !JobCanStart(dialog)) return;
  if (DestinationMayBeReplaced(dialog)) Commit(dialog);
}

void OnCancel(ConfigDialog& dialog) {
  SourcePath.clear();
  BackupPath.clear();
  DestinationPath.clear();
  dialog.schema_from->clear();
  RebuildSettings.Action = dialog.saved_action;
  RebuildSettings.Replace = dialog.saved_replace;
  EndDialog(dialog, res::IDCANCEL);
}

void OnResetDefault(ConfigDialog& dialog) {
  settings::ResetSettings();
  InitConfigDialog(dialog);
}

void HandleCommand(ConfigDialog& dialog, int id) {
  switch (id) {
    case res::IDC_TRANSFER_RECORDS:
      OnTransferRecords(dialog);
      break;
    case res::IDC_SOURCE:
      OnSourceChanged(dialog);
      break;
    case res::IDC_REPLACE:
      OnReplace(dialog);
      break;
    case res::IDC_ACTION_REBUILD:
    case res::IDC_ACTION_MERGE:
    case res::IDC_ACTION_COMPACT:
      OnAction(dialog, static_cast<settings::ActionId>(id));
      break;
    case res::IDC_SOURCE_BROWSE:
      BrowseSource(dialog);
      break;
    case res::IDC_TARGET_BROWSE:
      BrowseDestination(dialog);
      break;
    case res::IDC_SCHEMA_FROM_BROWSE:
      BrowseSchemaFrom(dialog);
      break;
    case res::IDOK:
      OnOk(dialog);
      break;
    case res::IDCANCEL:
      OnCancel(dialog);
      break;
    case res::IDC_RESET_DEFAULT:
      OnResetDefault(dialog);
      break;
    default:
      break;  // the other check boxes keep their own state until OK
  }
}

}  // namespace

void InitConfigDialog(ConfigDialog& dialog) {
  DialogView& view = *dialog.view;
  const settings::SettingsRecord& record = RebuildSettings;
  view.SetText(res::IDC_SOURCE, SourcePath);
  view.SetText(res::IDC_SCHEMA_FROM, *dialog.schema_from);
  if (record.Replace != 0) {
    settings::MakeBackupName(view);
  } else {
    view.SetText(res::IDC_TARGET, DestinationPath);
  }
  view.SetEnabled(res::IDC_ACTION_MERGE, record.ShowMerge != 0);
  view.SetVisible(res::IDC_ACTION_MERGE, record.ShowMerge != 0);
  SetTargetEditable(dialog, record.Replace == 0);
  SetTextFromTable(dialog, res::IDC_TARGET_LABEL,
                   record.Replace != 0 ? res::IDS_BACKUP_LABEL : res::IDS_DESTINATION_LABEL);
  view.SetEnabled(res::IDC_TRANSFER_SCHEMA, false);
  view.SetChecked(res::IDC_REPLACE, record.Replace != 0);
  view.SetChecked(res::IDC_CREATE_LOG, record.LogIt != 0);
  view.SetChecked(res::IDC_REBUILD_NODES, record.RebuildNodes != 0);
  view.SetChecked(res::IDC_TRANSFER_SCHEMA, record.TransferSchema != 0);
  view.SetChecked(res::IDC_TRANSFER_RECORDS, record.TransferRecords != 0);
  CheckActionRadio(view, record.Action);
  if (const ActionTexts* texts = TextsOf(record.Action)) ShowActionControls(dialog, *texts);
}

}  // namespace zem::app

extern "C" std::intptr_t ConfigProc(zem::app::ConfigDialog* dialog, unsigned message,
                                    std::uintptr_t command, std::intptr_t /*parameter*/) {
  using namespace zem::app;
  switch (message) {
    case kMsgInitDialog:
      dialog->saved_action = zem::settings::RebuildSettings.Action;
      dialog->saved_replace = zem::settings::RebuildSettings.Replace;
      InitConfigDialog(*dialog);
      return kResultTrue;
    case kMsgCommand:
      HandleCommand(*dialog, CommandId(command));
      break;
    default:
      break;
  }
  return kResultFalse;
}
