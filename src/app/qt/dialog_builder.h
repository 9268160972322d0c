// Turns a dialog template into Qt widgets: one widget per control, placed by
// converting dialog units with the dialog font's metrics, in template order
// (which is the tab order).
#pragma once

#include <QFont>
#include <QSize>
#include <QWidget>
#include <map>
#include <vector>

#include "resources/dialog_template.h"

namespace zem::app::qt {

// Dialog base units: the font's average character width and its height.
struct DialogUnits {
  int base_x = 0;
  int base_y = 0;

  static DialogUnits ForFont(const QFont& font);
  int ToPixelsX(int units) const { return (units * base_x + 2) / 4; }
  int ToPixelsY(int units) const { return (units * base_y + 4) / 8; }
};

// The font a template asks for, with fall-backs: a fixed-pitch font for
// "Courier New", a sans font otherwise. Call InstallFontSubstitutions first.
QFont DialogFont(const res::DialogTemplate& dialog);

// Maps the platform font names that the templates use onto fonts with close
// metrics. Call once after the QApplication exists.
void InstallFontSubstitutions();

struct BuiltDialog {
  std::map<int, QWidget*> controls;  // by control id; unnamed controls are left out
  std::vector<QWidget*> order;       // every control, in template order
  QSize client_size;                 // the template's size in pixels
  DialogUnits units;
};

// Creates the controls of `dialog` as children of `parent`, sets the font and
// the client size of `parent` (fixed) and the tab order.
BuiltDialog BuildDialog(const res::DialogTemplate& dialog, QWidget* parent);

}  // namespace zem::app::qt
