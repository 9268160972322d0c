#include "settings/rebuild_settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <utility>

#include "channel/message_channel.h"
#include "platform/os/path_names.h"
#include "platform/site/location.h"
#include "platform/site/profile.h"
#include "resources/resource_ids.h"

namespace zem::settings {

static_assert(ACTION_REBUILD == res::IDC_ACTION_REBUILD);
static_assert(ACTION_MERGE == res::IDC_ACTION_MERGE);
static_assert(ACTION_COMPACT == res::IDC_ACTION_COMPACT);

SettingsRecord RebuildSettings;

namespace {

constexpr char kIniFileName[] = "rebuild.ini";
constexpr char kActions[] = "RebuildActions";
constexpr char kDirectories[] = "RebuildDirectories";
// Read before the other keys and kept through a fall-back; never written.
constexpr char kShowMergeKey[] = "ShowMerge";

// The actions by the names rebuild.ini gives them. Names compare with case:
// "merge" is not an action.
const std::pair<ActionId, const char*> kActionNames[] = {
    {ACTION_REBUILD, "Rebuild"},
    {ACTION_MERGE, "Merge"},
    {ACTION_COMPACT, "Compact"},
};

std::string& SettingsFolderOverride() {
  static std::string folder;
  return folder;
}

const char* OptionText(std::int32_t option) { return option != 0 ? "1" : "0"; }

const char* ActionName(ActionId action) {
  for (const auto& [id, name] : kActionNames) {
    if (id == action) return name;
  }
  return kActionNames[0].second;
}

// The value an option must take to fit the record's action, or nullopt when
// it fits already.
using Fit = std::optional<std::int32_t> (*)(const SettingsRecord& record);

// A Rebuild has both transfer options set or both clear: a lone one sets the
// other. A Merge neither replaces the source nor transfers the schema, and a
// Compact rebuilds the nodes and transfers nothing. A Merge keeps the
// TransferRecords it was saved with.
std::optional<std::int32_t> FitReplace(const SettingsRecord& record) {
  if (record.Action == ACTION_MERGE && record.Replace != 0) return 0;
  return std::nullopt;
}

std::optional<std::int32_t> FitRebuildNodes(const SettingsRecord& record) {
  if (record.Action == ACTION_COMPACT && record.RebuildNodes == 0) return 1;
  return std::nullopt;
}

std::optional<std::int32_t> FitTransferSchema(const SettingsRecord& record) {
  const bool rebuild = record.Action == ACTION_REBUILD;
  if (rebuild && record.TransferRecords != 0 && record.TransferSchema == 0) return 1;
  if (!rebuild && record.TransferSchema != 0) return 0;
  return std::nullopt;
}

std::optional<std::int32_t> FitTransferRecords(const SettingsRecord& record) {
  const bool rebuild = record.Action == ACTION_REBUILD;
  if (rebuild && record.TransferSchema != 0 && record.TransferRecords == 0) return 1;
  if (record.Action == ACTION_COMPACT && record.TransferRecords != 0) return 0;
  return std::nullopt;
}

// What a key of rebuild.ini holds.
enum class KeyKind {
  kAction,  // the action by name
  kOption,  // an integer option; a missing one reads as 0
  kFolder,  // a browse folder; reset to the executable's folder
};

// One key of rebuild.ini. A missing, empty or unknown Action or folder makes
// the whole file unusable. ResetSettings puts in the action and options that
// SettingsRecord starts with.
struct SettingKey {
  const char* section;
  const char* key;
  KeyKind kind;
  std::int32_t SettingsRecord::*option = nullptr;  // kOption
  std::string SettingsRecord::*folder = nullptr;   // kFolder
  Fit fit = nullptr;  // kOption: null when no action constrains the option
};

// Every key but ShowMerge. SaveSettings writes them, and LoadSettings
// corrects the options, in this order; each correction sees those before it.
const SettingKey kSettingKeys[] = {
    {kActions, "Action", KeyKind::kAction},
    {kActions, "Replace", KeyKind::kOption, &SettingsRecord::Replace, nullptr, FitReplace},
    {kActions, "LogIt", KeyKind::kOption, &SettingsRecord::LogIt},
    {kActions, "RebuildNodes", KeyKind::kOption, &SettingsRecord::RebuildNodes, nullptr,
     FitRebuildNodes},
    {kActions, "TransferSchema", KeyKind::kOption, &SettingsRecord::TransferSchema, nullptr,
     FitTransferSchema},
    {kActions, "TransferRecords", KeyKind::kOption, &SettingsRecord::TransferRecords, nullptr,
     FitTransferRecords},
    {kDirectories, "SourceDir", KeyKind::kFolder, nullptr, &SettingsRecord::SourceDir},
    {kDirectories, "DestinationDir", KeyKind::kFolder, nullptr, &SettingsRecord::DestinationDir},
};

// Reads the action; false when it is missing, empty or unknown. A Merge is
// read as Rebuild unless Merge is offered.
bool ReadAction(const SettingKey& key, const std::string& ini, SettingsRecord& record) {
  std::string name;
  if (site::ProfileGetString(key.section, key.key, "", name, ini) == 0) return false;
  for (const auto& [id, action_name] : kActionNames) {
    if (name != action_name) continue;
    record.Action = id == ACTION_MERGE && record.ShowMerge == 0 ? ACTION_REBUILD : id;
    return true;
  }
  return false;
}

// Reads the record from `ini` into `record`, whose ShowMerge has been read
// already. False when Action or a folder is unusable.
bool ReadRecord(const std::string& ini, SettingsRecord& record) {
  for (const SettingKey& key : kSettingKeys) {
    switch (key.kind) {
      case KeyKind::kAction:
        if (!ReadAction(key, ini, record)) return false;
        break;
      case KeyKind::kOption:
        record.*key.option = site::ProfileGetInt(key.section, key.key, 0, ini);
        break;
      case KeyKind::kFolder:
        if (site::ProfileGetString(key.section, key.key, "", record.*key.folder, ini) == 0) {
          return false;
        }
        break;
    }
  }
  return true;
}

// Makes the options fit the action, writing each correction at once. A failed
// write leaves the corrected value in memory only; the next save writes it.
void CorrectOptions(const std::string& ini, SettingsRecord& record) {
  for (const SettingKey& key : kSettingKeys) {
    if (key.fit == nullptr) continue;
    const std::optional<std::int32_t> value = key.fit(record);
    if (!value) continue;
    record.*key.option = *value;
    site::ProfileWriteString(key.section, key.key, OptionText(*value), ini);
  }
}

// The text SaveSettings writes for `key`.
std::string SavedText(const SettingKey& key, const SettingsRecord& record) {
  switch (key.kind) {
    case KeyKind::kAction:
      return ActionName(record.Action);
    case KeyKind::kOption:
      return OptionText(record.*key.option);
    case KeyKind::kFolder:
      break;
  }
  return record.*key.folder;
}

}  // namespace

int LoadSettings(os::MessageBoxes& boxes) {
  const std::string ini = SettingsFilePath();
  RebuildSettings.ShowMerge = site::ProfileGetInt(kActions, kShowMergeKey, 0, ini);
  SettingsRecord record = RebuildSettings;
  if (!ReadRecord(ini, record)) {
    ResetSettings();
    return SaveSettings(boxes);
  }
  CorrectOptions(ini, record);
  RebuildSettings = std::move(record);
  return 1;
}

namespace {

// The plain reason when the folder of rebuild.ini exists but this user may
// not write in it (an installed copy: the folder belongs to a group), as a
// line of the main window's log beside the message.
void TellWhyNotSaved(const std::string& ini) {
  std::string folder = ini;
  os::NameStripFile(folder);
  if (folder.empty()) folder.push_back('.');
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  if (::access(folder.c_str(), W_OK) == 0) return;
  channel::LogPrintf(
      "Settings not saved: this user may not write in the program's folder (ask to "
      "join its group): %s",
      folder.c_str());
}

}  // namespace

int SaveSettings(os::MessageBoxes& boxes) {
  const std::string ini = SettingsFilePath();
  for (const SettingKey& key : kSettingKeys) {
    if (site::ProfileWriteString(key.section, key.key, SavedText(key, RebuildSettings), ini) == 0) {
      boxes.Show("Unable to save configuration", "Rebuild error", os::MessageButtons::kOk,
                 os::MessageIcon::kWarning);
      TellWhyNotSaved(ini);
      return 0;
    }
  }
  return 1;
}

void ResetSettings() {
  const SettingsRecord start;
  const std::string executable_dir = site::ExecutableDir();
  SettingsRecord& record = RebuildSettings;
  for (const SettingKey& key : kSettingKeys) {
    switch (key.kind) {
      case KeyKind::kAction:
        record.Action = start.Action;
        break;
      case KeyKind::kOption:
        record.*key.option = start.*key.option;
        break;
      case KeyKind::kFolder:
        record.*key.folder = executable_dir;
        break;
    }
  }
}

std::string SettingsFilePath() {
  std::string path =
      SettingsFolderOverride().empty() ? site::ExecutableDir() : SettingsFolderOverride();
  if (path.empty()) return "";
  os::NameAppendFile(path, kIniFileName);
  return path;
}

void SetSettingsFolderForTesting(std::string folder) {
  SettingsFolderOverride() = std::move(folder);
}

}  // namespace zem::settings
