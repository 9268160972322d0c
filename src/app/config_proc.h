// Behaviour of the configuration dialog: it edits RebuildSettings and the job
// paths, checks the files and the node stage's temporary name at OK, names
// the coming job in the main window's title and saves the settings. The
// toolkit forwards clicks and text changes to ConfigProc as commands and
// implements the controls and the services.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "app/dialog_view.h"
#include "app/file_dialogs.h"
#include "platform/os/message_box.h"
#include "settings/rebuild_settings.h"

namespace zem::app {

// Loads a string of the string table; null when it cannot be loaded.
using StringLoader = const char* (*)(int id);

// The configuration dialog as ConfigProc sees it.
struct ConfigDialog {
  DialogView* view = nullptr;
  os::ControlView* main_window = nullptr;  // whose title OK sets
  os::MessageBoxes* boxes = nullptr;
  FileDialogs* files = nullptr;
  // Ends the modal dialog with `result` (1 after OK, 2 after Cancel).
  void (*end_dialog)(void* context, int result) = nullptr;
  void* end_context = nullptr;
  StringLoader load_string = nullptr;  // null: the program's string table

  // The file chosen for lost table descriptions: shown when the dialog opens,
  // set at OK, emptied at Cancel. Owned by the main window; never null while
  // the dialog runs.
  std::string* schema_from = nullptr;

  // Action and Replace as they were when the dialog opened; Cancel restores them.
  settings::ActionId saved_action = settings::ACTION_REBUILD;
  std::int32_t saved_replace = 0;
};

// Fills every control from the settings and the job paths.
void InitConfigDialog(ConfigDialog& dialog);

// "%s" in `format` replaced by the arguments in order; other text kept.
std::string FormatTitle(const char* format, std::initializer_list<std::string> arguments);

}  // namespace zem::app

// The configuration dialog's procedure. Returns kResultTrue for
// kMsgInitDialog and kResultFalse for everything else.
extern "C" std::intptr_t ConfigProc(zem::app::ConfigDialog* dialog, unsigned message,
                                    std::uintptr_t command, std::intptr_t parameter);
