/*
 * Watches the lock's descriptor from the GUI event loop, so that a knock becomes a slot call which
 * takes it and brings the window forward.
 */
#include "app/qt/instance_knocks.h"

#include <QSocketNotifier>
#include <QWidget>

namespace zem::app::qt {

void BringToFront(QWidget& window) {
  // Clearing just the minimised bit keeps a maximised or full-screen state.
  window.setWindowState((window.windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  window.show();
  window.raise();
  window.activateWindow();
}

InstanceKnocks::InstanceKnocks(InstanceLock& lock, QWidget& window)
    : QObject(&window),
      lock_(lock),
      window_(window),
      notifier_(new QSocketNotifier(lock.fd(), QSocketNotifier::Read, this)) {
  connect(notifier_, &QSocketNotifier::activated, this, &InstanceKnocks::TakeKnocks);
}

void InstanceKnocks::TakeKnocks() {
  if (lock_.TakeKnocks()) BringToFront(window_);
}

}  // namespace zem::app::qt
