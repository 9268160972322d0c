/*
 * Gives the dialog logic access to Qt widgets by control id, converting texts between the local
 * 8-bit encoding and QString. Lookups go through Control, and an unknown id or a widget of the
 * wrong kind makes a setter do nothing and a getter return an empty, false or -1 result. Scrolling
 * is the one deferred action: ListSetTopIndex notes the list, and nothing moves until
 * FlushScrolling is called.
 */
#include "app/qt/qt_dialog_view.h"

#include <QAbstractButton>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <algorithm>

namespace zem::app::qt {

namespace {

// Texts are the platform's single-byte texts; paths may hold UTF-8.
QString ToQt(const std::string& text) { return QString::fromLocal8Bit(text); }
std::string FromQt(const QString& text) { return text.toLocal8Bit().toStdString(); }

}  // namespace

QtDialogView::QtDialogView(QWidget* window, const BuiltDialog& built)
    : window_(window), controls_(built.controls) {}

QWidget* QtDialogView::Control(int id) const {
  auto it = controls_.find(id);
  return it == controls_.end() ? nullptr : it->second;
}

// Null both for an unknown id and for a control that is not a list, so callers need a single
// check.
QListWidget* QtDialogView::List(int id) const { return qobject_cast<QListWidget*>(Control(id)); }

std::string QtDialogView::GetText(int id) const {
  QWidget* widget = Control(id);
  if (auto* edit = qobject_cast<QLineEdit*>(widget)) return FromQt(edit->text());
  if (auto* label = qobject_cast<QLabel*>(widget)) return FromQt(label->text());
  if (auto* button = qobject_cast<QAbstractButton*>(widget)) return FromQt(button->text());
  if (auto* group = qobject_cast<QGroupBox*>(widget)) return FromQt(group->title());
  return "";
}

void QtDialogView::SetText(int id, const std::string& text) {
  QWidget* widget = Control(id);
  const QString value = ToQt(text);
  if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
    edit->setText(value);
  } else if (auto* label = qobject_cast<QLabel*>(widget)) {
    label->setText(value);
  } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
    button->setText(value);
  } else if (auto* group = qobject_cast<QGroupBox*>(widget)) {
    group->setTitle(value);
  }
}

bool QtDialogView::IsEnabled(int id) const {
  QWidget* widget = Control(id);
  // Qt also reports a control as disabled while its parent is disabled.
  return widget != nullptr && widget->isEnabled();
}

void QtDialogView::SetEnabled(int id, bool enabled) {
  if (QWidget* widget = Control(id)) widget->setEnabled(enabled);
}

bool QtDialogView::IsChecked(int id) const {
  auto* button = qobject_cast<QAbstractButton*>(Control(id));
  return button != nullptr && button->isChecked();
}

void QtDialogView::SetChecked(int id, bool checked) {
  auto* button = qobject_cast<QAbstractButton*>(Control(id));
  if (button == nullptr || button->isChecked() == checked) return;
  // An exclusive radio button refuses to be unchecked directly.
  const bool exclusive = button->autoExclusive();
  // The exclusive flag is lifted only for unchecking and put back below. Checking keeps it, so
  // that Qt unchecks the other buttons of the group.
  if (!checked) button->setAutoExclusive(false);
  button->setChecked(checked);
  button->setAutoExclusive(exclusive);
}

int QtDialogView::ListCount(int id) const {
  QListWidget* list = List(id);
  // -1 means that there is no such list, while 0 is an existing but empty one.
  return list != nullptr ? list->count() : -1;
}

int QtDialogView::ListAdd(int id, const std::string& line) {
  QListWidget* list = List(id);
  if (list == nullptr) return -1;
  list->addItem(ToQt(line));
  // The new line is the last, so its index is the count less one: the fourth line gets 3.
  return list->count() - 1;
}

void QtDialogView::ListDelete(int id, int index) {
  // takeItem passes ownership to the caller, so the item must be deleted here. An index out of
  // range yields null, which delete accepts.
  if (QListWidget* list = List(id)) delete list->takeItem(index);
}

void QtDialogView::ListSetTopIndex(int id, int /*index*/) {
  // Each list is noted once, however many lines arrive before the flush. The index is ignored
  // because the flush goes to the bottom.
  if (std::find(scroll_pending_.begin(), scroll_pending_.end(), id) == scroll_pending_.end()) {
    scroll_pending_.push_back(id);
  }
}

void QtDialogView::FlushScrolling() {
  for (int id : scroll_pending_) {
    if (QListWidget* list = List(id)) list->scrollToBottom();
  }
  // Forget the lists once scrolled, or later flushes would pull the user's view back to the bottom
  // without new lines.
  scroll_pending_.clear();
}

std::string QtDialogView::ListLine(int id, int index) const {
  QListWidget* list = List(id);
  // item() returns null for an index out of range, which then reads as an empty line.
  QListWidgetItem* item = list != nullptr ? list->item(index) : nullptr;
  return item != nullptr ? FromQt(item->text()) : "";
}

bool QtDialogView::ListIsSelected(int id, int index) const {
  QListWidget* list = List(id);
  QListWidgetItem* item = list != nullptr ? list->item(index) : nullptr;
  return item != nullptr && item->isSelected();
}

void QtDialogView::ListClear(int id) {
  if (QListWidget* list = List(id)) {
    // Holds back repainting until the list is empty.
    list->setUpdatesEnabled(false);
    list->clear();
    list->setUpdatesEnabled(true);
  }
}

void QtDialogView::SetWindowTitle(const std::string& title) {
  window_->setWindowTitle(ToQt(title));
}

std::string QtDialogView::WindowTitle() const { return FromQt(window_->windowTitle()); }

void QtDialogView::SetFocus(int id) {
  QWidget* widget = Control(id);
  if (widget == nullptr) return;
  // A focused push button is the one that Enter presses.
  widget->setFocus(Qt::OtherFocusReason);
}

void QtDialogView::SetVisible(int id, bool visible) {
  if (QWidget* widget = Control(id)) widget->setVisible(visible);
}

bool QtDialogView::IsVisible(int id) const {
  QWidget* widget = Control(id);
  // isHidden reflects the control's own state; isVisible would also be false while the window
  // itself is not shown.
  return widget != nullptr && !widget->isHidden();
}

}  // namespace zem::app::qt
