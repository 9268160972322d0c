// GoogleTest main for the Qt tests: one QApplication, headless by default.
#include <gtest/gtest.h>

#include <QApplication>

#include "app/qt/qt_startup.h"

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  zem::app::qt::PrepareApplication();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
