// Qt implementations of the message boxes and the file-open dialog.
#pragma once

#include <QWidget>

#include "app/file_dialogs.h"
#include "platform/os/message_box.h"

namespace zem::app::qt {

// Modal message boxes owned by `owner` (none: application-modal, no owner).
class QtMessageBoxes : public os::MessageBoxes {
 public:
  explicit QtMessageBoxes(QWidget* owner) : owner_(owner) {}
  os::MessageAnswer Show(const std::string& text, const std::string& caption,
                         os::MessageButtons buttons, os::MessageIcon icon) override;

 private:
  QWidget* owner_;
};

// The file-open dialog. Paths keep their case; filters match either case.
class QtFileDialogs : public FileDialogs {
 public:
  explicit QtFileDialogs(QWidget* owner) : owner_(owner) {}
  std::optional<std::string> OpenFile(const OpenFileRequest& request) override;

 private:
  QWidget* owner_;
};

// "Name (*.a *.b)" for the dialog's filter list.
QString FilterLabel(const FileFilter& filter);

}  // namespace zem::app::qt
