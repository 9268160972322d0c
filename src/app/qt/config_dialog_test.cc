/*
 * Drives the configuration dialog with synthetic clicks and keys, then checks the widgets, the
 * global settings and the result code. The fixture resets those globals around each test and
 * supplies a plain widget as the main window. Some tests show the dialog and act on it step by
 * step; others call exec(), which blocks, so they register their steps with WhenModal first. Steps
 * nested in such a callback answer the boxes that the outer step opens. The last test checks the
 * layout of the main dialog instead.
 */
#include "app/qt/config_dialog.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <filesystem>
#include <memory>

#include "app/qt/dialog_builder.h"
#include "app/qt/qt_dialog_view.h"
#include "app/qt/qt_test_support.h"
#include "platform/btree/database.h"
#include "platform/btree/error_codes.h"
#include "resources/resource_ids.h"
#include "resources/resources.h"
#include "settings/job_paths.h"
#include "settings/rebuild_settings.h"
#include "settings/settings_test_support.h"

namespace zem::app::qt {
namespace {

using namespace zem::res;
using testing::Control;
using testing::WhenModal;

class ConfigDialogTest : public os::testing::FolderTest {
 protected:
  void SetUp() override {
    settings::testing::ResetGlobals(dir_.string());
    main_ = std::make_unique<QWidget>();
    // No controls are needed here, because the tests look only at the window title of this view.
    BuiltDialog built;
    main_view_ = std::make_unique<QtDialogView>(main_.get(), built);
  }
  // The settings are globals and outlive the fixture, so they are reset again for the next test in
  // the same process.
  void TearDown() override { settings::testing::ResetGlobals(); }
  // A file that a job could read: a new, empty database.
  std::string MakeFile(const std::string& name) {
    const std::string path = (dir_ / name).string();
    std::unique_ptr<btree::Database> database;
    EXPECT_EQ(btree::Database::Create(path, btree::CreateOptions{}, &database), btree::kOk);
    // Closed before the path is returned, so the test holds no handle on the file when OK examines
    // it.
    EXPECT_EQ(database->Close(), btree::kOk);
    return path;
  }

  // main_view_ is built on main_, so main_ is declared first and destroyed last.
  std::unique_ptr<QWidget> main_;
  std::unique_ptr<QtDialogView> main_view_;
  std::string schema_from_;
};

TEST_F(ConfigDialogTest, ClicksAndTypingReachConfigProc) {
  const std::string source = MakeFile("Clients.DAT");
  ConfigDialogWidget dialog(nullptr, main_view_.get(), &schema_from_);
  // show() returns at once, unlike exec(), so the test can act and check in turn. The init message
  // was already handled in the constructor, which is why the states below hold before any click.
  dialog.show();
  EXPECT_EQ(dialog.windowTitle(), "Rebuild Configuration");
  EXPECT_TRUE(Control(&dialog, IDC_ACTION_MERGE)->isHidden()) << "ShowMerge is clear";
  EXPECT_FALSE(Control(&dialog, IDC_TRANSFER_SCHEMA)->isEnabled());

  QTest::mouseClick(Control<QCheckBox>(&dialog, IDC_REPLACE), Qt::LeftButton);
  EXPECT_EQ(settings::RebuildSettings.Replace, 1);
  // With Replace ticked, the target field displays the name of the back-up and cannot be edited.
  EXPECT_EQ(Control<QLabel>(&dialog, IDC_TARGET_LABEL)->text(), "&Back-up file:");
  EXPECT_FALSE(Control(&dialog, IDC_TARGET)->isEnabled());

  QTest::keyClicks(Control(&dialog, IDC_SOURCE), QString::fromStdString(source));
  // The seven-letter stem "Clients" is cut to six, and two digits bring it to eight: "Client01".
  // The extension keeps its case.
  EXPECT_EQ(Control<QLineEdit>(&dialog, IDC_TARGET)->text(), "Client01.DAT");

  QTest::mouseClick(Control<QCheckBox>(&dialog, IDC_TRANSFER_RECORDS), Qt::LeftButton);
  EXPECT_FALSE(Control<QCheckBox>(&dialog, IDC_TRANSFER_SCHEMA)->isChecked());

  QTest::mouseClick(Control<QRadioButton>(&dialog, IDC_ACTION_COMPACT), Qt::LeftButton);
  EXPECT_EQ(dialog.windowTitle(), "Compact Configuration");
  EXPECT_FALSE(Control(&dialog, IDC_REBUILD_NODES)->isEnabled());
  EXPECT_TRUE(Control<QRadioButton>(&dialog, IDC_ACTION_COMPACT)->isChecked());
  EXPECT_FALSE(Control<QRadioButton>(&dialog, IDC_ACTION_REBUILD)->isChecked());

  // OK can succeed here: the source is an existing database, and with Replace ticked no
  // destination is needed. ConfigProc then ends the dialog through end_dialog, whose done() call
  // stores the result checked next.
  QTest::mouseClick(Control<QPushButton>(&dialog, IDOK), Qt::LeftButton);
  EXPECT_EQ(dialog.result(), IDOK);
  // The title joins the chosen action and the source's file name without its folder.
  EXPECT_EQ(main_->windowTitle(), "Compact Clients.DAT");
}

// Escape reaches the overridden reject(), which sends Cancel to ConfigProc, so exec() returns
// IDCANCEL and not QDialog::Rejected. The choice of Compact made just before must not survive in
// the settings.
TEST_F(ConfigDialogTest, EscapeCancelsAndRestoresTheAction) {
  ConfigDialogWidget dialog(nullptr, main_view_.get(), &schema_from_);
  WhenModal<ConfigDialogWidget>([](ConfigDialogWidget* open) {
    QTest::mouseClick(Control<QRadioButton>(open, IDC_ACTION_COMPACT), Qt::LeftButton);
    QTest::keyClick(open, Qt::Key_Escape);
  });
  EXPECT_EQ(dialog.exec(), IDCANCEL);
  EXPECT_EQ(settings::RebuildSettings.Action, settings::ACTION_REBUILD);
}

TEST_F(ConfigDialogTest, OkCheckShowsAWarningBox) {
  ConfigDialogWidget dialog(nullptr, main_view_.get(), &schema_from_);
  QString text, caption;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  WhenModal<ConfigDialogWidget>([&](ConfigDialogWidget* open) {
    // Registered before the key press, because the box runs its own event loop inside that key
    // press and the line after it is reached only when the box has closed.
    WhenModal<QMessageBox>([&, open](QMessageBox* box) {
      text = box->text();
      caption = box->windowTitle();
      icon = box->icon();
      box->accept();
      // Queued instead of called directly: the box is still running inside the dialog's handling
      // of OK, which has to unwind before the dialog ends. Without this step exec() would never
      // return, as OK was refused.
      QTimer::singleShot(0, open, [open] { open->done(IDCANCEL); });
    });
    QTest::keyClick(Control(open, IDC_SOURCE), Qt::Key_Return);  // the default button: OK
  });
  dialog.exec();
  EXPECT_EQ(text, "No source file name is provided.");
  EXPECT_EQ(caption, "Invalid file name ");
  EXPECT_EQ(icon, QMessageBox::Warning);
}

TEST_F(ConfigDialogTest, OkRefusesATextFileWithTheReason) {
  const std::string text_file = (dir_ / "letter.dat").string();
  // The name ends in .dat like that of a usable source, so the refusal has to come from the
  // content, which has neither a database header nor a node.
  os::testing::WriteText(text_file, std::string(20000, 'a'));
  settings::RebuildSettings.Replace = 1;  // OK needs no destination
  ConfigDialogWidget dialog(nullptr, main_view_.get(), &schema_from_);
  QString text;
  WhenModal<ConfigDialogWidget>([&](ConfigDialogWidget* open) {
    WhenModal<QMessageBox>([&, open](QMessageBox* box) {
      text = box->text();
      box->accept();
      QTimer::singleShot(0, open, [open] { open->done(IDCANCEL); });
    });
    // setText reaches ConfigProc just as typing does, because the dialog listens to textChanged,
    // which fires for changes made by code too.
    Control<QLineEdit>(open, IDC_SOURCE)->setText(QString::fromStdString(text_file));
    QTest::mouseClick(Control<QPushButton>(open, IDOK), Qt::LeftButton);
  });
  EXPECT_EQ(dialog.exec(), IDCANCEL) << "OK did not end the dialog";
  EXPECT_EQ(text.toStdString(),
            text_file +
                " is not a ZEM database file: neither its header nor any of its nodes is "
                "that of a database.");
}

// A stem cut to six bytes keeps whole characters: the back-up name shown and
// the one the job uses are the same valid text.
TEST_F(ConfigDialogTest, Utf8BackUpNameRoundTrips) {
  // K takes one byte and each o-umlaut two, so a cut at six bytes would split the third umlaut.
  // The stem stops at five bytes instead, and three digits, "001", fill it up to eight.
  const std::string source = MakeFile("K\xC3\xB6\xC3\xB6\xC3\xB6\xC3\xB6 kunden.dat");
  const std::string backup =
      "K\xC3\xB6\xC3\xB6"
      "001.dat";
  ConfigDialogWidget dialog(nullptr, main_view_.get(), &schema_from_);
  dialog.show();
  QTest::mouseClick(Control<QCheckBox>(&dialog, IDC_REPLACE), Qt::LeftButton);
  Control<QLineEdit>(&dialog, IDC_SOURCE)->setText(QString::fromStdString(source));
  const QString shown = Control<QLineEdit>(&dialog, IDC_TARGET)->text();
  EXPECT_EQ(shown, QString::fromUtf8(backup.c_str())) << shown.toStdString();
  // A character cut in half would have been decoded to the replacement character.
  EXPECT_FALSE(shown.contains(QChar::ReplacementCharacter));
  // The field shows the bare name, while the setting holds the full path in the source's folder.
  EXPECT_EQ(settings::BackupPath, (dir_ / backup).string());
}

TEST_F(ConfigDialogTest, SourceBrowseTakesTheChosenFile) {
  const std::string file = MakeFile("Stock.Dat");
  settings::RebuildSettings.SourceDir = dir_.string();
  ConfigDialogWidget dialog(nullptr, main_view_.get(), &schema_from_);
  dialog.show();
  QStringList filters;
  QString title;
  WhenModal<QFileDialog>([&](QFileDialog* files) {
    filters = files->nameFilters();
    title = files->windowTitle();
    // "fileNameEdit" is the object name of the input field in Qt's own file dialog, so this lookup
    // depends on the non-native dialog being used.
    files->findChild<QLineEdit*>("fileNameEdit")->setText(QString::fromStdString(file));
    // accept() is protected in QFileDialog, so it is invoked by name. Queuing it lets this
    // callback return before the dialog closes.
    QMetaObject::invokeMethod(files, "accept", Qt::QueuedConnection);
  });
  // The click returns only after the file dialog has closed, so the results can be checked right
  // away.
  QTest::mouseClick(Control<QPushButton>(&dialog, IDC_SOURCE_BROWSE), Qt::LeftButton);
  EXPECT_EQ(title, "Source ZEM Database");
  ASSERT_EQ(filters.size(), 2);
  EXPECT_TRUE(filters[0].startsWith("ZEM Databases (*.dat *.log"));
  EXPECT_EQ(Control<QLineEdit>(&dialog, IDC_SOURCE)->text().toStdString(), file);
  EXPECT_EQ(settings::SourcePath, file);
}

// Here the source is already present when Replace is ticked, so the tick itself has to work out
// the back-up name; in the first test the typing did.
TEST_F(ConfigDialogTest, ReplaceTickedAfterTypingTheSourceProposesTheBackup) {
  const std::string source = MakeFile("Clients.DAT");
  ConfigDialogWidget dialog(nullptr, main_view_.get(), &schema_from_);
  dialog.show();
  QTest::keyClicks(Control(&dialog, IDC_SOURCE), QString::fromStdString(source));
  QTest::mouseClick(Control<QCheckBox>(&dialog, IDC_REPLACE), Qt::LeftButton);
  EXPECT_EQ(Control<QLineEdit>(&dialog, IDC_TARGET)->text(), "Client01.DAT");
  EXPECT_EQ(settings::BackupPath, (dir_ / "Client01.DAT").string());
}

TEST_F(ConfigDialogTest, AfterBrowsingEnterConfirms) {
  const std::string file = MakeFile("Stock.Dat");
  settings::RebuildSettings.SourceDir = dir_.string();
  settings::RebuildSettings.Replace = 1;  // OK needs no destination
  ConfigDialogWidget dialog(nullptr, main_view_.get(), &schema_from_);
  WhenModal<ConfigDialogWidget>([&](ConfigDialogWidget* open) {
    WhenModal<QFileDialog>([&](QFileDialog* files) {
      files->findChild<QLineEdit*>("fileNameEdit")->setText(QString::fromStdString(file));
      QMetaObject::invokeMethod(files, "accept", Qt::QueuedConnection);
    });
    auto* browse = Control<QPushButton>(open, IDC_SOURCE_BROWSE);
    // Space presses the focused Browse button. When the file dialog is done, the focus must have
    // moved on to OK, or Return would not confirm.
    browse->setFocus();
    QTest::keyClick(browse, Qt::Key_Space);  // runs the file dialog to its end
    EXPECT_EQ(open->focusWidget(), Control(open, IDOK));
    QTest::keyClick(open->focusWidget(), Qt::Key_Return);
  });
  EXPECT_EQ(dialog.exec(), IDOK);
  EXPECT_EQ(settings::SourcePath, file);
}

TEST_F(ConfigDialogTest, OkRefusesTheSourceAsDestinationWithoutAskingFirst) {
  const std::string source = MakeFile("orders.dat");
  const std::string link = (dir_ / "link.dat").string();
  // The link gives the source a second path, so comparing the two path strings would not show that
  // they are the same file.
  std::filesystem::create_symlink(source, link);
  ConfigDialogWidget dialog(nullptr, main_view_.get(), &schema_from_);
  std::vector<std::string> texts;
  WhenModal<ConfigDialogWidget>([&](ConfigDialogWidget* open) {
    // Answers every box: Yes to the question, OK to the rest; then Cancel.
    auto* answer = new QTimer(open);
    // A repeating timer keeps firing inside the boxes' own event loops, so it can answer several
    // boxes in a row and record their texts in order.
    answer->setInterval(10);
    QObject::connect(answer, &QTimer::timeout, [&, open, answer] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      // No box is open at this tick; the next one looks again.
      if (box == nullptr) return;
      texts.push_back(box->text().toStdString());
      // A Yes button marks a question. Answering it lets OK carry on, so a question asked too
      // early would show up as an extra entry in texts.
      if (QAbstractButton* yes = box->button(QMessageBox::Yes)) {
        yes->click();
      } else {
        box->accept();
        answer->stop();
        QTimer::singleShot(0, open, [open] { open->done(IDCANCEL); });
      }
    });
    answer->start();
    Control<QLineEdit>(open, IDC_SOURCE)->setText(QString::fromStdString(source));
    Control<QLineEdit>(open, IDC_TARGET)->setText(QString::fromStdString(link));
    QTest::mouseClick(Control<QPushButton>(open, IDOK), Qt::LeftButton);
  });
  EXPECT_EQ(dialog.exec(), IDCANCEL) << "OK did not end the dialog";
  // The refusal alone: the question whether to replace the destination is
  // never asked about a destination that OK refuses.
  EXPECT_EQ(texts, std::vector<std::string>{"The destination " + link +
                                            " is the source file itself. To repair a file in "
                                            "place, tick Replace source file."});
}

TEST(DialogBuilderTest, PlacesControlsInDialogUnits) {
  QWidget parent;
  const DialogTemplate* main = FindDialogTemplate(IDD_MAIN);
  const BuiltDialog built = BuildDialog(*main, &parent);
  // order holds every control of the template, including those without an id, which the controls
  // map leaves out.
  ASSERT_EQ(built.order.size(), main->controls.size());
  // The comparisons below use the same units on both sides, so they would not notice a base of
  // zero.
  EXPECT_GT(built.units.base_x, 0);
  EXPECT_EQ(parent.size(), QSize(built.units.ToPixelsX(344), built.units.ToPixelsY(295)));
  QWidget* go = built.controls.at(IDC_GO);
  EXPECT_EQ(go->geometry(), QRect(built.units.ToPixelsX(9), built.units.ToPixelsY(255),
                                  built.units.ToPixelsX(54), built.units.ToPixelsY(14)));
  // The two counters start in the same column.
  EXPECT_EQ(built.controls.at(IDC_COUNTER1)->x(), built.controls.at(IDC_COUNTER2)->x());
}

}  // namespace
}  // namespace zem::app::qt
