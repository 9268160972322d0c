// Toolkit-free access to the controls of one window, addressed by control id.
// The behaviour code of a window works only through this interface; the Qt
// windows implement it, tests use an in-memory implementation.
//
// All calls are made on the thread that owns the window (the GUI thread).
#pragma once

#include <string>

namespace zem::os {

class ControlView {
 public:
  virtual ~ControlView() = default;

  // Text of a control (label, edit field, button caption, group-box title).
  virtual std::string GetText(int id) const = 0;
  virtual void SetText(int id, const std::string& text) = 0;

  // Enabled state of a control.
  virtual bool IsEnabled(int id) const = 0;
  virtual void SetEnabled(int id, bool enabled) = 0;

  // Check state of a check box or radio button.
  virtual bool IsChecked(int id) const = 0;
  virtual void SetChecked(int id, bool checked) = 0;

  // List box: lines are numbered from 0. ListAdd appends and returns the new
  // line's index, or -1 on failure.
  virtual int ListCount(int id) const = 0;
  virtual int ListAdd(int id, const std::string& line) = 0;
  virtual void ListDelete(int id, int index) = 0;
  virtual void ListSetTopIndex(int id, int index) = 0;
  virtual std::string ListLine(int id, int index) const = 0;
  virtual bool ListIsSelected(int id, int index) const = 0;
  virtual void ListClear(int id) = 0;

  // Title of the window itself.
  virtual void SetWindowTitle(const std::string& title) = 0;
};

}  // namespace zem::os
