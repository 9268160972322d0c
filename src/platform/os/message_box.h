// Toolkit-free message boxes. The GUI implements this with real modal boxes;
// tests use a recorder.
#pragma once

#include <string>

namespace zem::os {

enum class MessageIcon { kNone, kInformation, kWarning, kError, kQuestion };
enum class MessageButtons { kOk, kOkCancel, kYesNo };
enum class MessageAnswer { kOk, kCancel, kYes, kNo };

class MessageBoxes {
 public:
  virtual ~MessageBoxes() = default;
  virtual MessageAnswer Show(const std::string& text, const std::string& caption,
                             MessageButtons buttons, MessageIcon icon) = 0;
};

}  // namespace zem::os
