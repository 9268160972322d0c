// The program's resources: dialog templates 100 and 108, menu 107,
// accelerator table 30000 and the string table.
#pragma once

#include "resources/dialog_template.h"

namespace zem::res {

// String table ids.
inline constexpr int IDS_DESTINATION_LABEL = 1;        // "&Destination"
inline constexpr int IDS_BACKUP_LABEL = 2;             // "&Back-up file:"
inline constexpr int IDS_SOURCE_FILTER = 3;            // filter of the source browse
inline constexpr int IDS_REBUILD_TITLE = 4;            // "Rebuild Configuration"
inline constexpr int IDS_MERGE_TITLE = 5;              // "Merge Configuration"
inline constexpr int IDS_COMPACT_TITLE = 6;            // "Compact Configuration"
inline constexpr int IDS_DESTINATION_FILTER = 7;       // filter of the destination browse
inline constexpr int IDS_INVALID_CAPTION = 8;          // caption of the OK checks
inline constexpr int IDS_NO_SOURCE = 9;                // "No source file name is provided."
inline constexpr int IDS_DESTINATION_EXISTS = 10;      // "... Do you want to replace it?"
inline constexpr int IDS_NO_DESTINATION_FILE = 11;     // "Destination file doesn't exist. ..."
inline constexpr int IDS_NO_DESTINATION = 12;          // "No destination file name is provided."
inline constexpr int IDS_TITLE_WITH_DESTINATION = 13;  // "%s %s -> %s"
inline constexpr int IDS_REBUILD = 14;                 // "Rebuild"
inline constexpr int IDS_MERGE = 15;                   // "Merge"
inline constexpr int IDS_COMPACT = 16;                 // "Compact"
inline constexpr int IDS_TITLE_REPLACE = 17;           // "%s %s"
inline constexpr int IDS_WRONG_LOCATION = 18;          // "Program must be run from ..."
inline constexpr int IDS_NO_INSTANCE_LOCK = 19;        // "... without its single-instance lock ..."

// The dialog template `id`, or null when there is none.
const DialogTemplate* FindDialogTemplate(int id);

// The menu `id`, or null.
const MenuTemplate* FindMenu(int id);

// The accelerator table `id`, or null.
const AcceleratorTable* FindAccelerators(int id);

// String `id` of the string table, or null when the table has no such string.
const char* LoadString(int id);

}  // namespace zem::res
