// The configuration dialog (template 108): widgets that forward clicks and
// text changes to ConfigProc.
#pragma once

#include <QDialog>
#include <memory>

#include "app/config_proc.h"
#include "app/qt/qt_dialog_view.h"
#include "app/qt/qt_services.h"

namespace zem::app::qt {

class ConfigDialogWidget : public QDialog {
  Q_OBJECT

 public:
  // `main_window` is the view whose title OK sets.
  // `schema_from` is the main window's choice of a sibling file, which OK sets.
  ConfigDialogWidget(QWidget* parent, os::ControlView* main_window, std::string* schema_from);

  QtDialogView& view() { return *view_; }

 protected:
  // Escape and a close request act as Cancel.
  void reject() override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void Forward(int id, unsigned notification);

  BuiltDialog built_;
  std::unique_ptr<QtDialogView> view_;
  QtMessageBoxes boxes_;
  QtFileDialogs files_;
  ConfigDialog dialog_;
};

}  // namespace zem::app::qt
