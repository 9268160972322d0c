/*
 * Holds the copy menu and its shortcut keys as constant tables, the outer ones built from the
 * inner ones, and finds them by resource id with a linear scan.
 */
#include "resources/resource_ids.h"
#include "resources/resources.h"

namespace zem::res {
namespace {

constexpr MenuItem kCopyItems[] = {{"&Copy", IDM_COPY}};
constexpr PopupMenu kPopups[] = {{kCopyItems}};
constexpr MenuTemplate kMenus[] = {{IDR_POPUP_MENU, kPopups}};

constexpr std::uint8_t kCtrlVirtual = kAccelVirtualKey | kAccelNoInvert | kAccelControl;
// Ctrl+C and Ctrl+Insert send different commands, 10000 and 10001, so a handler must accept both.
constexpr Accelerator kCopyKeys[] = {
    {kCtrlVirtual, kVkC, IDM_COPY},
    {kCtrlVirtual, kVkInsert, IDM_COPY_ALT},
};
constexpr AcceleratorTable kAcceleratorTables[] = {{IDR_ACCELERATORS, kCopyKeys}};

}  // namespace

const MenuTemplate* FindMenu(int id) {
  for (const MenuTemplate& menu : kMenus) {
    if (menu.id == id) return &menu;
  }
  return nullptr;
}

const AcceleratorTable* FindAccelerators(int id) {
  for (const AcceleratorTable& table : kAcceleratorTables) {
    if (table.id == id) return &table;
  }
  return nullptr;
}

}  // namespace zem::res
