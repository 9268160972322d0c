// Helpers for the Qt tests: finding controls by id, waiting, and answering
// modal windows from a timer.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <functional>

namespace zem::app::qt::testing {

template <typename T = QWidget>
T* Control(QWidget* window, int id) {
  return window->findChild<T*>(QString("control_%1").arg(id));
}

// Waits, serving events, until `done` holds; false after `timeout_ms`.
inline bool WaitFor(const std::function<bool()>& done, int timeout_ms = 10000) {
  return QTest::qWaitFor(done, timeout_ms);
}

// Calls `act` with the modal widget of type T once one is open (polling from
// a timer, so it runs inside the modal loop that the caller starts next).
template <typename T>
void WhenModal(std::function<void(T*)> act) {
  auto* timer = new QTimer;
  timer->setInterval(10);
  QObject::connect(timer, &QTimer::timeout, [timer, act] {
    if (auto* widget = qobject_cast<T*>(QApplication::activeModalWidget())) {
      timer->stop();
      timer->deleteLater();
      act(widget);
    }
  });
  timer->start();
}

}  // namespace zem::app::qt::testing
