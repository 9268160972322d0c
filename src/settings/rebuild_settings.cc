#include "settings/rebuild_settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "channel/message_channel.h"
#include "platform/btree/names.h"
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

constexpr char kRebuildName[] = "Rebuild";
constexpr char kMergeName[] = "Merge";
constexpr char kCompactName[] = "Compact";

std::string& SettingsFolderOverride() {
  static std::string folder;
  return folder;
}

const char* OptionText(std::int32_t option) { return option != 0 ? "1" : "0"; }

const char* ActionName(ActionId action) {
  switch (action) {
    case ACTION_MERGE:
      return kMergeName;
    case ACTION_COMPACT:
      return kCompactName;
    case ACTION_REBUILD:
      break;
  }
  return kRebuildName;
}

// Reads the record from `ini` into `record`, whose ShowMerge has been read
// already. False when Action, SourceDir or DestinationDir is unusable.
bool ReadRecord(const std::string& ini, SettingsRecord& record) {
  std::string action;
  if (site::ProfileGetString(kActions, "Action", "", action, ini) == 0) return false;
  // Action names compare with case: "merge" is not an action.
  if (action == kRebuildName) {
    record.Action = ACTION_REBUILD;
  } else if (action == kMergeName) {
    record.Action = record.ShowMerge != 0 ? ACTION_MERGE : ACTION_REBUILD;
  } else if (action == kCompactName) {
    record.Action = ACTION_COMPACT;
  } else {
    return false;
  }
  if (site::ProfileGetString(kDirectories, "SourceDir", "", record.SourceDir, ini) == 0 ||
      site::ProfileGetString(kDirectories, "DestinationDir", "", record.DestinationDir, ini) == 0) {
    return false;
  }
  record.Replace = site::ProfileGetInt(kActions, "Replace", 0, ini);
  record.LogIt = site::ProfileGetInt(kActions, "LogIt", 0, ini);
  record.RebuildNodes = site::ProfileGetInt(kActions, "RebuildNodes", 0, ini);
  record.TransferSchema = site::ProfileGetInt(kActions, "TransferSchema", 0, ini);
  record.TransferRecords = site::ProfileGetInt(kActions, "TransferRecords", 0, ini);
  return true;
}

// One rule that makes an option fit the action. Rules run in table order,
// each seeing the corrections made before it.
struct Correction {
  ActionId action;
  bool (*applies)(const SettingsRecord& record);
  std::int32_t SettingsRecord::*field;
  std::int32_t value;
  const char* key;
};

// Afterwards a Rebuild has both transfer options set or both clear, a Merge
// neither replaces the source nor transfers the schema, and a Compact
// rebuilds the nodes and transfers nothing.
const Correction kCorrections[] = {
    {ACTION_REBUILD,
     [](const SettingsRecord& r) { return r.TransferSchema != 0 && r.TransferRecords == 0; },
     &SettingsRecord::TransferRecords, 1, "TransferRecords"},
    {ACTION_REBUILD,
     [](const SettingsRecord& r) { return r.TransferRecords != 0 && r.TransferSchema == 0; },
     &SettingsRecord::TransferSchema, 1, "TransferSchema"},
    {ACTION_MERGE, [](const SettingsRecord& r) { return r.Replace != 0; }, &SettingsRecord::Replace,
     0, "Replace"},
    {ACTION_MERGE, [](const SettingsRecord& r) { return r.TransferSchema != 0; },
     &SettingsRecord::TransferSchema, 0, "TransferSchema"},
    {ACTION_COMPACT, [](const SettingsRecord& r) { return r.RebuildNodes == 0; },
     &SettingsRecord::RebuildNodes, 1, "RebuildNodes"},
    {ACTION_COMPACT, [](const SettingsRecord& r) { return r.TransferSchema != 0; },
     &SettingsRecord::TransferSchema, 0, "TransferSchema"},
    {ACTION_COMPACT, [](const SettingsRecord& r) { return r.TransferRecords != 0; },
     &SettingsRecord::TransferRecords, 0, "TransferRecords"},
};

// A failed write leaves the corrected value in memory only; the next save
// writes it.
void CorrectOptions(const std::string& ini, SettingsRecord& record) {
  for (const Correction& c : kCorrections) {
    if (record.Action != c.action || !c.applies(record)) continue;
    record.*c.field = c.value;
    site::ProfileWriteString(kActions, c.key, OptionText(c.value), ini);
  }
}

}  // namespace

int LoadSettings(os::MessageBoxes& boxes) {
  const std::string ini = SettingsFilePath();
  RebuildSettings.ShowMerge = site::ProfileGetInt(kActions, "ShowMerge", 0, ini);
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
  btree::NameStripFile(folder);
  if (folder.empty()) folder.push_back('.');
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  if (::access(folder.c_str(), W_OK) == 0) return;
  channel::LogPrintf("Settings not saved: this user may not write in the program's folder (ask to "
                     "join its group): %s",
                     folder.c_str());
}

}  // namespace

int SaveSettings(os::MessageBoxes& boxes) {
  const std::string ini = SettingsFilePath();
  const SettingsRecord& s = RebuildSettings;
  const struct {
    const char* section;
    const char* key;
    const std::string value;
  } writes[] = {
      {kActions, "Action", ActionName(s.Action)},
      {kActions, "Replace", OptionText(s.Replace)},
      {kActions, "LogIt", OptionText(s.LogIt)},
      {kActions, "RebuildNodes", OptionText(s.RebuildNodes)},
      {kActions, "TransferSchema", OptionText(s.TransferSchema)},
      {kActions, "TransferRecords", OptionText(s.TransferRecords)},
      {kDirectories, "SourceDir", s.SourceDir},
      {kDirectories, "DestinationDir", s.DestinationDir},
  };
  for (const auto& write : writes) {
    if (site::ProfileWriteString(write.section, write.key, write.value, ini) == 0) {
      boxes.Show("Unable to save configuration", "Rebuild error", os::MessageButtons::kOk,
                 os::MessageIcon::kWarning);
      TellWhyNotSaved(ini);
      return 0;
    }
  }
  return 1;
}

void ResetSettings() {
  SettingsRecord& s = RebuildSettings;
  s.Action = ACTION_REBUILD;
  s.Replace = 0;
  s.LogIt = 0;
  s.RebuildNodes = 1;
  s.TransferSchema = 1;
  s.TransferRecords = 1;
  s.SourceDir = site::ExecutableDir();
  s.DestinationDir = s.SourceDir;
}

std::string SettingsFilePath() {
  std::string path =
      SettingsFolderOverride().empty() ? site::ExecutableDir() : SettingsFolderOverride();
  if (path.empty()) return "";
  btree::NameAppendFile(path, kIniFileName);
  return path;
}

void SetSettingsFolderForTesting(std::string folder) {
  SettingsFolderOverride() = std::move(folder);
}

}  // namespace zem::settings
