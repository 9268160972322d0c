/*
 * Builds the main dialog's widgets and ties them to MergeProc. Clicks, accelerator keys and right
 * presses go in as messages; MergeProc calls back through the MainWindowHost methods for the job,
 * the dialogs, the menu and the clipboard. What a job posts travels through the shared queue,
 * whose notifier schedules DrainQueue on the GUI thread. The constructor sets up view, host,
 * filter and notifier before it sends the init message, and the destructor undoes this in an order
 * that lets a running job finish first.
 */
#include "app/qt/main_window.h"

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QListWidget>
#include <QMenu>
#include <QMetaObject>
#include <QMouseEvent>
#include <QResizeEvent>

#include "app/qt/config_dialog.h"
#include "app/window_messages.h"
#include "channel/command_queue.h"
#include "channel/progress_handlers.h"
#include "resources/resource_ids.h"
#include "resources/resources.h"

namespace zem::app::qt {

MainWindowWidget::MainWindowWidget(JobProc job)
    : QDialog(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                           Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint),
      job_(std::move(job)),
      quit_([](int code) { QCoreApplication::exit(code); }),
      log_path_(DefaultLogFilePath()) {
  const res::DialogTemplate* dialog_template = res::FindDialogTemplate(res::IDD_MAIN);
  setWindowTitle(dialog_template->caption);
  built_ = BuildDialog(*dialog_template, this);
  view_ = std::make_unique<QtDialogView>(this, built_);
  // Runs after BuildDialog, which fixes the window's size, and after the view exists, which it
  // needs to find the list.
  MakeResizable();
  // Both pointers must be set before the init message below, which hands this struct to MergeProc.
  window_.view = view_.get();
  window_.host = this;

  for (const auto& [id, widget] : built_.controls) {
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
      const int control_id = id;
      connect(button, &QAbstractButton::clicked, this, [this, control_id] { Forward(control_id); });
    }
  }
  // Keys and mouse presses over any of the window's controls pass through
  // here first, as the platform's accelerators and mouse activation do.
  qApp->installEventFilter(this);

  // A post may come from the job's thread. The queued call moves the work to the GUI thread, and a
  // post made on the GUI thread itself is applied only after the current handler returns.
  channel::MainWindowQueue().SetNotifier([this] {
    QMetaObject::invokeMethod(this, &MainWindowWidget::DrainQueue, Qt::QueuedConnection);
  });
  MergeProc(&window_, kMsgInitDialog, 0, 0);
  // Apply what was posted before the notifier existed.
  QMetaObject::invokeMethod(this, &MainWindowWidget::DrainQueue, Qt::QueuedConnection);
}

MainWindowWidget::~MainWindowWidget() {
  qApp->removeEventFilter(this);
  // The notifier goes first, so that a job still posting cannot call into a dying window. The
  // leftovers are discarded only after the join, because the job may add items until then.
  channel::MainWindowQueue().SetNotifier({});
  job_thread_.Join();
  channel::DiscardPostedItems(channel::MainWindowQueue());
}

void MainWindowWidget::Forward(int id, unsigned notification, std::intptr_t parameter) {
  MergeProc(&window_, kMsgCommand, MakeCommand(id, notification), parameter);
}

void MainWindowWidget::DrainQueue() {
  channel::DrainPostedItems(*view_, channel::MainWindowQueue(),
                            [this](int id, std::intptr_t value) { Forward(id, 0, value); });
  // Done once per drain, after the whole batch, rather than for each log line.
  view_->FlushScrolling();
}

// A dialog opened over this window is a window of its own, so its controls do not count and keep
// their keys.
bool MainWindowWidget::IsOwnWidget(QObject* object) const {
  auto* widget = qobject_cast<QWidget*>(object);
  return widget != nullptr && widget->window() == this;
}

bool MainWindowWidget::TranslateAccelerator(int key, Qt::KeyboardModifiers modifiers) {
  const res::AcceleratorTable* table = res::FindAccelerators(res::IDR_ACCELERATORS);
  if (table == nullptr) return false;
  int virtual_key = 0;
  if (key == Qt::Key_C) virtual_key = res::kVkC;
  if (key == Qt::Key_Insert) virtual_key = res::kVkInsert;
  if (virtual_key == 0) return false;
  // Drops modifiers such as the keypad flag. The comparison below is exact: Ctrl+Shift+C does not
  // match an entry that asks for Ctrl alone.
  const Qt::KeyboardModifiers relevant =
      modifiers & (Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier);
  for (const res::Accelerator& entry : table->entries) {
    const bool needs_control = (entry.flags & res::kAccelControl) != 0;
    if (entry.key != virtual_key) continue;
    if (relevant != (needs_control ? Qt::ControlModifier : Qt::NoModifier)) continue;
    Forward(entry.command, kNotifyAccelerator);
    return true;
  }
  return false;
}

bool MainWindowWidget::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress && IsOwnWidget(watched)) {
    auto* key = static_cast<QKeyEvent*>(event);
    if (TranslateAccelerator(key->key(), key->modifiers())) return true;
  } else if (event->type() == QEvent::MouseButtonPress && IsOwnWidget(watched)) {
    auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() == Qt::RightButton) {
      const QPoint global = mouse->globalPosition().toPoint();
      // Stored before the message goes out, because MergeProc may ask for CursorPosition while
      // handling it.
      last_press_ = {global.x(), global.y()};
      MergeProc(&window_, kMsgMouseActivate, 0, MakeMouseActivate(kMouseRightButtonDown));
      // A right click leaves the list's selection as it is.
      auto* list = qobject_cast<QListWidget*>(view_->Control(res::IDC_LOG_LIST));
      if (list != nullptr && watched == list->viewport()) return true;
    }
  }
  return QDialog::eventFilter(watched, event);
}

// The window opens at its template's size and may grow: the log list takes
// what it grows by, so long lines can be read whole.
void MainWindowWidget::MakeResizable() {
  // The template's size is the lower limit, so the growth computed in resizeEvent does not go
  // negative.
  setMinimumSize(built_.client_size);
  setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
  setSizeGripEnabled(true);
  for (QWidget* widget : built_.order) first_geometry_.emplace_back(widget, widget->geometry());
  if (auto* list = qobject_cast<QListWidget*>(view_->Control(res::IDC_LOG_LIST))) {
    // Entries keep their whole text; the list scrolls sideways instead.
    list->setTextElideMode(Qt::ElideNone);
    // Each entry is measured by itself, so the sideways scroll range fits the longest line and not
    // just the first.
    list->setUniformItemSizes(false);
  }
}

// Places are computed from the first geometry, not the current one, so repeated resizing adds up
// no drift. Growing by 400 by 150 enlarges the list by that much, moves Exit by both and moves Go
// down by 150 only.
void MainWindowWidget::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  const int dx = width() - built_.client_size.width();
  const int dy = height() - built_.client_size.height();
  QWidget* list = view_->Control(res::IDC_LOG_LIST);
  QWidget* cancel = view_->Control(res::IDC_CANCEL_JOB);
  QWidget* exit = view_->Control(res::IDCANCEL);
  for (const auto& [widget, first] : first_geometry_) {
    QRect place = first;
    if (widget == list) {
      place.setSize(first.size() + QSize(dx, dy));
    } else {
      // Below the list: the status area and the buttons keep to the bottom,
      // Cancel and Exit to the right edge.
      place.translate(widget == cancel || widget == exit ? dx : 0, dy);
    }
    widget->setGeometry(place);
  }
}

void MainWindowWidget::reject() { Forward(res::IDCANCEL); }

void MainWindowWidget::closeEvent(QCloseEvent* event) {
  // The window stays open unless MergeProc decides to quit.
  event->ignore();
  Forward(res::IDCANCEL);
}

bool MainWindowWidget::StartJob(const job::JobAdditions& additions) {
  return job_thread_.Start(job_, additions);
}

int MainWindowWidget::RunConfigDialog() {
  if (config_runner_) return config_runner_();
  ConfigDialogWidget dialog(this, view_.get(), &window_.schema_from);
  return dialog.exec();
}

void MainWindowWidget::Quit(int exit_code) { quit_(exit_code); }

// The place of the last right press in screen coordinates, not the live cursor.
Point MainWindowWidget::CursorPosition() const { return last_press_; }

// Screen coordinates with exclusive right and bottom: a 100 by 30 control at (10, 20) gives {10,
// 20, 110, 50}. An unknown id gives a default Rect.
Rect MainWindowWidget::ControlRect(int id) const {
  QWidget* control = view_->Control(id);
  if (control == nullptr) return {};
  const QPoint top_left = control->mapToGlobal(QPoint(0, 0));
  return {top_left.x(), top_left.y(), top_left.x() + control->width(),
          top_left.y() + control->height()};
}

// Blocks in the menu's own event loop. Returns 0 when the menu is dismissed without a choice.
int MainWindowWidget::TrackPopupMenu(const res::PopupMenu& menu, Point at) {
  QMenu popup(this);
  for (const res::MenuItem& item : menu.items) {
    popup.addAction(QString::fromLatin1(item.text))->setData(item.command);
  }
  QAction* chosen = popup.exec(QPoint(at.x, at.y));
  return chosen != nullptr ? chosen->data().toInt() : 0;
}

bool MainWindowWidget::SetClipboardText(const std::string& text) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (clipboard == nullptr) return false;
  clipboard->setText(QString::fromLocal8Bit(text));
  return true;
}

std::string MainWindowWidget::LogFilePath() const { return log_path_; }

}  // namespace zem::app::qt
