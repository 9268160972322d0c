// The settings of the next job and their persistence in rebuild.ini beside
// the executable.
//
// All functions here run on the GUI thread. A running job reads
// RebuildSettings without a lock; the GUI must not change it during a job.
#pragma once

#include <cstdint>
#include <string>

#include "platform/os/message_box.h"

namespace zem::settings {

// The three actions. The numbers are also the ids of the configuration
// dialog's radio buttons.
enum ActionId : std::int32_t {
  ACTION_REBUILD = 1026,
  ACTION_MERGE = 1027,
  ACTION_COMPACT = 1028,
};

// The next job's action, options and browse folders. Options are integers
// where any non-zero value means set; they keep whatever integer was read.
// The initialisers are the values at program start.
struct SettingsRecord {
  ActionId Action = ACTION_REBUILD;
  std::int32_t Replace = 0;          // keep the source under a back-up name
  std::int32_t LogIt = 0;            // append the job's log to rebuild.log
  std::int32_t RebuildNodes = 1;     // rebuild the index tree first
  std::int32_t TransferSchema = 1;   // transfer the schema into the destination
  std::int32_t TransferRecords = 1;  // transfer the records into the destination
  std::int32_t ShowMerge = 0;        // offer the Merge action; read, never written
  std::string SourceDir;             // where the source browse starts
  std::string DestinationDir;        // where the destination browse starts
};

// The process-wide settings record.
extern SettingsRecord RebuildSettings;

// Reads RebuildSettings from rebuild.ini and makes the options fit the action,
// writing each correction to the file at once (a failed correction write is
// ignored). When Action, SourceDir or DestinationDir is missing, empty or
// unknown, the defaults are restored (ResetSettings) and saved instead.
// ShowMerge is read first and kept in every case.
// Returns 1 when the settings are ready (read, or defaults saved); 0 when the
// defaults could not be saved, after SaveSettings has shown its message box.
int LoadSettings(os::MessageBoxes& boxes);

// Writes Action, Replace, LogIt, RebuildNodes, TransferSchema, TransferRecords,
// SourceDir and DestinationDir to rebuild.ini in that order, stopping at the
// first write that fails; the writes before it stay in the file. Returns 1
// when all eight were written; otherwise shows "Unable to save configuration"
// through `boxes` and returns 0. ShowMerge is never written.
int SaveSettings(os::MessageBoxes& boxes);

// Puts the defaults into RebuildSettings: Rebuild, Replace and LogIt clear,
// RebuildNodes and both transfer options set, both folders the executable's
// own folder. Leaves ShowMerge and the job paths alone; writes nothing.
void ResetSettings();

// Path of rebuild.ini: in the executable's folder, or in the folder given to
// SetSettingsFolderForTesting. Empty when the executable's folder is unknown
// (every read then gives its default and every write fails).
std::string SettingsFilePath();

// Makes rebuild.ini be looked for in `folder` instead of beside the
// executable; an empty folder goes back to the executable's folder. The
// folders that ResetSettings puts in are not affected.
void SetSettingsFolderForTesting(std::string folder);

}  // namespace zem::settings
