/*
 * Builds the dialog from its template and turns widget signals into command messages for
 * ConfigProc, which holds the dialog's logic. The constructor fills dialog_ with the view, the
 * services and the end callback before it sends the init message. After that, clicks, edits,
 * Escape and close requests go through Forward.
 */
#include "app/qt/config_dialog.h"

#include <QAbstractButton>
#include <QCloseEvent>
#include <QLineEdit>

#include "app/window_messages.h"
#include "resources/resource_ids.h"
#include "resources/resources.h"

namespace zem::app::qt {

ConfigDialogWidget::ConfigDialogWidget(QWidget* parent, os::ControlView* main_window,
                                       std::string* schema_from)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint),
      boxes_(this),
      files_(this) {
  const res::DialogTemplate* dialog_template = res::FindDialogTemplate(res::IDD_CONFIG);
  setWindowTitle(dialog_template->caption);
  setModal(true);
  built_ = BuildDialog(*dialog_template, this);
  view_ = std::make_unique<QtDialogView>(this, built_);

  dialog_.view = view_.get();
  dialog_.main_window = main_window;
  dialog_.schema_from = schema_from;
  dialog_.boxes = &boxes_;
  dialog_.files = &files_;
  dialog_.end_dialog = [](void* context, int result) {
    static_cast<ConfigDialogWidget*>(context)->done(result);
  };
  dialog_.end_context = this;

  for (const auto& [id, widget] : built_.controls) {
    // A lambda cannot capture a structured binding before C++20, hence the copy.
    const int control_id = id;
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
      connect(button, &QAbstractButton::clicked, this,
              [this, control_id] { Forward(control_id, kNotifyClicked); });
    } else if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
      connect(edit, &QLineEdit::textChanged, this,
              [this, control_id] { Forward(control_id, kNotifyEditChange); });
    }
  }
  // Sent last, once dialog_ is filled and the signals are connected, so text that ConfigProc sets
  // in an edit already comes back as a change notification.
  ConfigProc(&dialog_, kMsgInitDialog, 0, 0);
}

void ConfigDialogWidget::Forward(int id, unsigned notification) {
  ConfigProc(&dialog_, kMsgCommand, MakeCommand(id, notification), 0);
}

void ConfigDialogWidget::reject() { Forward(res::IDCANCEL, kNotifyClicked); }

void ConfigDialogWidget::closeEvent(QCloseEvent* event) {
  event->ignore();
  // The event is refused, so the dialog ends through done(). Once that has hidden it, a further
  // close event sends no second Cancel.
  if (isVisible()) Forward(res::IDCANCEL, kNotifyClicked);
}

}  // namespace zem::app::qt
