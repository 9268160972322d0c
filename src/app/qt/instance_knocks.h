// Brings a window to the front whenever a second start knocks on the
// single-instance lock that this process holds.
#pragma once

#include <QObject>

#include "app/startup.h"

class QSocketNotifier;
class QWidget;

namespace zem::app::qt {

// Un-minimises, raises and activates `window`.
void BringToFront(QWidget& window);

class InstanceKnocks : public QObject {
  Q_OBJECT

 public:
  // Watches `lock` on the GUI thread for as long as this object lives; both
  // `lock` and `window` must outlive it.
  InstanceKnocks(InstanceLock& lock, QWidget& window);

 private:
  void TakeKnocks();

  InstanceLock& lock_;
  QWidget& window_;
  QSocketNotifier* notifier_;
};

}  // namespace zem::app::qt
