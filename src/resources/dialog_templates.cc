/*
 * Holds the layouts of the two dialogs as constant tables: each row of a control table gives an
 * id, class, caption, style bits, position and size, and kDialogs ties each control table to its
 * dialog's id, title, size, font and frame style. The tables have internal linkage, so other code
 * reaches them through FindDialogTemplate. Row order matters: by dialog-manager convention it sets
 * the tab order, the reach of each kGroup and the control that a label's mnemonic leads to.
 */
#include "resources/resource_ids.h"
#include "resources/resources.h"

namespace zem::res {
namespace {

using style::kAutoCheckBox;
using style::kAutoHScroll;
using style::kAutoRadioButton;
using style::kBorder;
using style::kDefPushButton;
using style::kExtendedSel;
using style::kGroup;
using style::kGroupBox;
using style::kHScroll;
using style::kLeftText;
using style::kMultiLine;
using style::kNoIntegralHeight;
using style::kNotify;
using style::kPushButton;
using style::kTabStop;
using style::kVScroll;

// Push buttons, check boxes, radio buttons and group boxes share this class; the style bits of a
// row tell them apart.
constexpr ControlClass kButton = ControlClass::kButton;
constexpr ControlClass kEdit = ControlClass::kEdit;
constexpr ControlClass kStatic = ControlClass::kStatic;
constexpr ControlClass kListBox = ControlClass::kListBox;

// Main window. The group-box title and the four status texts are placeholders
// that the window empties while it initialises.
constexpr ControlTemplate kMainControls[] = {
    {IDC_GO, kButton, "&Go!", kPushButton | kTabStop, 9, 255, 54, 14},
    {IDC_CONFIGURE, kButton, "C&onfigure...", kPushButton | kTabStop, 9, 276, 54, 14},
    {IDC_CANCEL_JOB, kButton, "&Cancel", kPushButton | kTabStop, 284, 255, 50, 14},
    {IDCANCEL, kButton, "E&xit", kDefPushButton | kTabStop, 284, 276, 50, 14},
    {IDC_LOG_LIST, kListBox, "",
     kNotify | kExtendedSel | kNoIntegralHeight | kBorder | kVScroll | kHScroll | kTabStop, 9, 7,
     325, 241},
    {IDC_TABLE_GROUP, kButton, "Table Name", kGroupBox, 68, 252, 211, 38},
    {IDC_STATUS_LABEL1, kStatic, "First Tine Text", kLeftText | kGroup, 77, 261, 121, 10},
    {IDC_STATUS_LABEL2, kStatic, "Second Line Text", kLeftText | kGroup, 77, 278, 121, 10},
    {IDC_COUNTER1, kStatic, "First ", kLeftText | kGroup, 238, 261, 36, 10},
    {IDC_COUNTER2, kStatic, "Second ", kLeftText | kGroup, 238, 278, 36, 10},
};

// Each label stands just before its edit field, so that its mnemonic, such as Alt+U for Source,
// leads there. The kGroup on Rebuild opens a radio group that takes in Merge and Compact and ends
// at the kGroup of Rebuild nodes; a kGroup on Merge would split it, and two actions could be set
// at once. The left frame spans y 56 to 115 (56 + 59) and so encloses the radio buttons, which run
// from 67 to 109 (99 + 10).
constexpr ControlTemplate kConfigControls[] = {
    {IDC_SOURCE_LABEL, kStatic, "So&urce:", kLeftText | kGroup, 9, 9, 34, 10},
    {IDC_SOURCE, kEdit, "", kAutoHScroll | kBorder | kTabStop | kGroup, 60, 7, 162, 14},
    {IDC_SOURCE_BROWSE, kButton, "...", kPushButton | kTabStop | kGroup, 225, 7, 16, 14},
    {IDC_TARGET_LABEL, kStatic, "&Back-up name:", kLeftText | kGroup, 9, 28, 50, 10},
    {IDC_TARGET, kEdit, "", kAutoHScroll | kBorder | kTabStop | kGroup, 60, 25, 162, 14},
    {IDC_TARGET_BROWSE, kButton, "...", kPushButton | kTabStop | kGroup, 225, 25, 16, 14},
    {IDC_REPLACE, kButton, "&Replace source file", kAutoCheckBox | kTabStop | kGroup, 17, 45, 77,
     10},
    {IDC_CREATE_LOG, kButton, "Create &log", kAutoCheckBox | kTabStop | kGroup, 149, 46, 52, 10},
    {IDC_ACTION_REBUILD, kButton, "R&ebuild", kAutoRadioButton | kMultiLine | kTabStop | kGroup, 17,
     67, 44, 10},
    {IDC_ACTION_MERGE, kButton, "&Merge", kAutoRadioButton | kMultiLine, 17, 83, 44, 10},
    {IDC_ACTION_COMPACT, kButton, "C&ompact", kAutoRadioButton | kMultiLine, 17, 99, 44, 10},
    {IDC_REBUILD_NODES, kButton, "Rebuild &nodes", kAutoCheckBox | kTabStop | kGroup, 149, 67, 84,
     10},
    {IDC_TRANSFER_SCHEMA, kButton, "Transfer sc&hema", kAutoCheckBox | kTabStop | kGroup, 149, 83,
     84, 10},
    {IDC_TRANSFER_RECORDS, kButton, "&Transfer records", kAutoCheckBox | kTabStop | kGroup, 149, 99,
     84, 10},
    // Another file of the application, for a rebuild whose source lost its
    // table descriptions.
    {IDC_SCHEMA_FROM_LABEL, kStatic, "&Schema from:", kLeftText | kGroup, 9, 125, 50, 10},
    {IDC_SCHEMA_FROM, kEdit, "", kAutoHScroll | kBorder | kTabStop | kGroup, 60, 122, 162, 14},
    {IDC_SCHEMA_FROM_BROWSE, kButton, "...", kPushButton | kTabStop | kGroup, 225, 122, 16, 14},
    {IDCANCEL, kButton, "&Cancel", kPushButton | kTabStop | kGroup, 139, 141, 50, 14},
    {IDOK, kButton, "OK", kDefPushButton | kTabStop, 191, 141, 50, 14},
    {kNoControlId, kButton, "", kGroupBox, 7, 56, 100, 59},
    {kNoControlId, kButton, "", kGroupBox, 141, 56, 100, 59},
    {IDC_RESET_DEFAULT, kButton, "Reset de&fault", kPushButton | kTabStop | kGroup, 87, 141, 50,
     14},
};

// Control positions are relative to their dialog, so they must fit the size given here: the log
// list ends at x 334 (9 + 325), inside the main window's 344.
constexpr DialogTemplate kDialogs[] = {
    {IDD_MAIN, "Database Utilities", 344, 295, "Courier New", 8,
     dialog_style::kVisible | dialog_style::kCaption | dialog_style::kSysMenu |
         dialog_style::kMinimizeBox | dialog_style::kModalFrame,
     kMainControls},
    {IDD_CONFIG, "Rebuild configuration", 248, 162, "MS Sans Serif", 8,
     dialog_style::kPopup | dialog_style::kCaption | dialog_style::kModalFrame, kConfigControls},
};

}  // namespace

// Scans the table in order, so ids must be unique for each entry to be found. The result points
// into static storage: it stays valid and must not be freed.
const DialogTemplate* FindDialogTemplate(int id) {
  for (const DialogTemplate& dialog : kDialogs) {
    if (dialog.id == id) return &dialog;
  }
  return nullptr;
}

}  // namespace zem::res
