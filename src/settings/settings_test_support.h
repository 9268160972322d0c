// Test support for everything that uses the program's settings: one reset of
// the process-wide state between tests.
#pragma once

#include <string>

#include "channel/channel_test_support.h"
#include "platform/site/profile.h"
#include "settings/job_paths.h"
#include "settings/rebuild_settings.h"

namespace zem::settings::testing {

// Puts every process-wide state that the tests change back as it is at
// program start: the settings record, the job paths, the profile write
// filter and the channel's state (channel::testing::ResetChannelGlobals).
// rebuild.ini is then looked for in `settings_folder`, or beside the
// executable when it is empty.
inline void ResetGlobals(const std::string& settings_folder = "") {
  channel::testing::ResetChannelGlobals();
  RebuildSettings = SettingsRecord{};
  SourcePath.clear();
  DestinationPath.clear();
  BackupPath.clear();
  BackupName.clear();
  site::SetProfileWriteFilterForTesting(nullptr);
  SetSettingsFolderForTesting(settings_folder);
}

}  // namespace zem::settings::testing
