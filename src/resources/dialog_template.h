// In-memory form of the program's dialog, menu and accelerator resources.
// Positions are in dialog units: x and width in quarters of the dialog font's
// average character width, y and height in eighths of its character height.
#pragma once

#include <cstdint>
#include <span>

namespace zem::res {

enum class ControlClass { kButton, kEdit, kStatic, kListBox };

// Control styles. A button's kind is one of kPushButton, kDefPushButton,
// kAutoCheckBox, kAutoRadioButton and kGroupBox.
namespace style {
inline constexpr std::uint32_t kTabStop = 1u << 0;
inline constexpr std::uint32_t kGroup = 1u << 1;  // starts a group (radio buttons, arrow keys)
inline constexpr std::uint32_t kPushButton = 1u << 2;
inline constexpr std::uint32_t kDefPushButton = 1u << 3;
inline constexpr std::uint32_t kAutoCheckBox = 1u << 4;
inline constexpr std::uint32_t kAutoRadioButton = 1u << 5;
inline constexpr std::uint32_t kGroupBox = 1u << 6;
inline constexpr std::uint32_t kMultiLine = 1u << 7;
inline constexpr std::uint32_t kLeftText = 1u << 8;
inline constexpr std::uint32_t kAutoHScroll = 1u << 9;
inline constexpr std::uint32_t kBorder = 1u << 10;
inline constexpr std::uint32_t kNotify = 1u << 11;
inline constexpr std::uint32_t kExtendedSel = 1u << 12;
inline constexpr std::uint32_t kNoIntegralHeight = 1u << 13;
inline constexpr std::uint32_t kVScroll = 1u << 14;
inline constexpr std::uint32_t kHScroll = 1u << 15;
}  // namespace style

// Window styles of a dialog.
namespace dialog_style {
inline constexpr std::uint32_t kVisible = 1u << 0;
inline constexpr std::uint32_t kCaption = 1u << 1;
inline constexpr std::uint32_t kSysMenu = 1u << 2;
inline constexpr std::uint32_t kMinimizeBox = 1u << 3;
inline constexpr std::uint32_t kModalFrame = 1u << 4;
inline constexpr std::uint32_t kPopup = 1u << 5;
}  // namespace dialog_style

// Id of controls that nothing addresses (the frames of dialog 108).
inline constexpr int kNoControlId = -1;

struct ControlTemplate {
  int id;
  ControlClass control_class;
  const char* text;  // "&" marks the mnemonic
  std::uint32_t styles;
  int x, y, width, height;
};

struct DialogTemplate {
  int id;
  const char* caption;
  int width, height;
  const char* font_family;
  int font_points;
  std::uint32_t styles;
  std::span<const ControlTemplate> controls;  // template order = tab order
};

struct MenuItem {
  const char* text;
  int command;
};

// A pop-up menu without a title.
struct PopupMenu {
  std::span<const MenuItem> items;
};

struct MenuTemplate {
  int id;
  std::span<const PopupMenu> popups;
};

// Accelerator flags and the virtual keys used here.
inline constexpr std::uint8_t kAccelVirtualKey = 0x01;
inline constexpr std::uint8_t kAccelNoInvert = 0x02;
inline constexpr std::uint8_t kAccelControl = 0x08;
inline constexpr std::uint16_t kVkInsert = 0x2D;
inline constexpr std::uint16_t kVkC = 0x43;

struct Accelerator {
  std::uint8_t flags;
  std::uint16_t key;
  int command;
};

struct AcceleratorTable {
  int id;
  std::span<const Accelerator> entries;
};

}  // namespace zem::res
