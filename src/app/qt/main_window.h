// The main window (template 100): widgets that forward clicks, keys and
// mouse presses to MergeProc, drain the job's posted commands on the GUI
// thread, and provide the platform services MergeProc asks for.
#pragma once

#include <QDialog>
#include <QRect>
#include <functional>
#include <memory>

#include "app/job_thread.h"
#include "app/merge_proc.h"
#include "app/qt/qt_dialog_view.h"

namespace zem::app::qt {

class MainWindowWidget : public QDialog, public MainWindowHost {
  Q_OBJECT

 public:
  // `job` is what each Go! runs on the job's thread.
  explicit MainWindowWidget(JobProc job);
  ~MainWindowWidget() override;

  QtDialogView& view() { return *view_; }
  MainWindow& window() { return window_; }

  // What Exit does; QCoreApplication::exit by default.
  void SetQuitHandler(std::function<void(int)> quit) { quit_ = std::move(quit); }
  // Where Go! opens rebuild.log; beside the executable by default.
  void SetLogFilePath(std::string path) { log_path_ = std::move(path); }
  // Replaces the configuration dialog (for tests); returns its result.
  void SetConfigRunner(std::function<int()> runner) { config_runner_ = std::move(runner); }

  // Waits for the current job's thread to end.
  void JoinJob() { job_thread_.Join(); }

  // MainWindowHost.
  bool StartJob(const job::JobAdditions& additions) override;
  int RunConfigDialog() override;
  void Quit(int exit_code) override;
  Point CursorPosition() const override;
  Rect ControlRect(int id) const override;
  int TrackPopupMenu(const res::PopupMenu& menu, Point at) override;
  bool SetClipboardText(const std::string& text) override;
  std::string LogFilePath() const override;

 public slots:
  // Applies every item queued for the window, in order.
  void DrainQueue();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  // Escape and a close request act as Exit.
  void reject() override;
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void Forward(int id, unsigned notification = 0, std::intptr_t parameter = 0);
  bool IsOwnWidget(QObject* object) const;
  bool TranslateAccelerator(int key, Qt::KeyboardModifiers modifiers);
  void MakeResizable();

  JobProc job_;
  JobThread job_thread_;
  BuiltDialog built_;
  std::unique_ptr<QtDialogView> view_;
  MainWindow window_;
  std::function<void(int)> quit_;
  std::function<int()> config_runner_;
  std::string log_path_;
  Point last_press_;
  // Every control's place at the window's first size, for resizing.
  std::vector<std::pair<QWidget*, QRect>> first_geometry_;
};

}  // namespace zem::app::qt
