// The controls of a dialog by id: the channel's ControlView plus what the
// dialogs need beyond it.
#pragma once

#include <string>

#include "platform/os/control_view.h"

namespace zem::app {

class DialogView : public os::ControlView {
 public:
  // Shows or hides a control.
  virtual void SetVisible(int id, bool visible) = 0;
  virtual bool IsVisible(int id) const = 0;
  // Gives a control the keyboard focus.
  virtual void SetFocus(int id) = 0;
  // Title of the window itself.
  virtual std::string WindowTitle() const = 0;
};

}  // namespace zem::app
