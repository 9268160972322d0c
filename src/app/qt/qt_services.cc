/*
 * Puts the program's message boxes and its file-open request onto modal Qt dialogs. Each call
 * builds its dialog on the stack, blocks in exec() and turns the outcome into the program's own
 * answer type. Nothing is kept between calls but the owner widget.
 */
#include "app/qt/qt_services.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QStringList>

namespace zem::app::qt {

os::MessageAnswer QtMessageBoxes::Show(const std::string& text, const std::string& caption,
                                       os::MessageButtons buttons, os::MessageIcon icon) {
  QMessageBox box(owner_);
  box.setWindowTitle(QString::fromLocal8Bit(caption));
  box.setText(QString::fromLocal8Bit(text));
  switch (icon) {
    case os::MessageIcon::kNone:
      box.setIcon(QMessageBox::NoIcon);
      break;
    case os::MessageIcon::kInformation:
      box.setIcon(QMessageBox::Information);
      break;
    case os::MessageIcon::kWarning:
      box.setIcon(QMessageBox::Warning);
      break;
    case os::MessageIcon::kError:
      box.setIcon(QMessageBox::Critical);
      break;
    case os::MessageIcon::kQuestion:
      box.setIcon(QMessageBox::Question);
      break;
  }
  switch (buttons) {
    case os::MessageButtons::kOk:
      box.setStandardButtons(QMessageBox::Ok);
      break;
    case os::MessageButtons::kOkCancel:
      box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
      break;
    case os::MessageButtons::kYesNo:
      box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
      break;
  }
  // Ok has no case of its own and lands in the default branch. There any result other than Yes, No
  // or Cancel counts as kNo for a kYesNo box and as kOk for the others.
  switch (box.exec()) {
    case QMessageBox::Yes:
      return os::MessageAnswer::kYes;
    case QMessageBox::No:
      return os::MessageAnswer::kNo;
    case QMessageBox::Cancel:
      return os::MessageAnswer::kCancel;
    default:
      return buttons == os::MessageButtons::kYesNo ? os::MessageAnswer::kNo
                                                   : os::MessageAnswer::kOk;
  }
}

QString FilterLabel(const FileFilter& filter) {
  QStringList patterns;
  for (const std::string& pattern : filter.patterns) patterns << QString::fromStdString(pattern);
  // Both values go into one arg() call, so a "%2" inside the filter's name is not itself replaced.
  // A name "Data" with "*.dat" and "*.bin" gives "Data (*.dat *.bin)".
  return QString("%1 (%2)").arg(QString::fromStdString(filter.name), patterns.join(' '));
}

std::optional<std::string> QtFileDialogs::OpenFile(const OpenFileRequest& request) {
  QFileDialog dialog(owner_, QString::fromStdString(request.title));
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setFileMode(request.file_must_exist ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
  // The dialog's file list compares names without case, so "*.dat" also
  // shows CLIENTS.DAT.
  QStringList filters;
  for (const FileFilter& filter : request.filters) filters << FilterLabel(filter);
  if (!filters.isEmpty()) dialog.setNameFilters(filters);
  const QString folder = QString::fromLocal8Bit(request.folder);
  // A folder that is empty or not a directory is ignored, and the dialog keeps its default
  // starting place.
  if (!folder.isEmpty() && QFileInfo(folder).isDir()) dialog.setDirectory(folder);
  if (!request.file.empty()) {
    const QFileInfo proposed(QString::fromLocal8Bit(request.file));
    // An absolute file overrides the folder set above: with folder "/data", "/old/a.dat" opens in
    // /old, while "a.dat" stays in /data. The directory is set before the name is selected,
    // because selectFile takes a bare name relative to it.
    if (proposed.isAbsolute() && proposed.dir().exists()) dialog.setDirectory(proposed.dir());
    dialog.selectFile(proposed.fileName());
  }
  // A refused choice runs the same dialog object again; only cancelling or an acceptable file ends
  // the loop.
  for (;;) {
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    const QFileInfo chosen(dialog.selectedFiles().first());
    if (request.path_must_exist && !chosen.dir().exists()) continue;
    if (request.file_must_exist && !chosen.isFile()) continue;
    // The exists() test matters: isWritable() is false for a missing file too, so a new name would
    // otherwise be reported as read-only.
    if (request.no_read_only && chosen.exists() && !chosen.isWritable()) {
      QMessageBox::warning(&dialog, dialog.windowTitle(),
                           QString("%1\nThe file is read-only.").arg(chosen.filePath()));
      continue;
    }
    return chosen.filePath().toLocal8Bit().toStdString();
  }
}

}  // namespace zem::app::qt
