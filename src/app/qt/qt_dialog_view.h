// DialogView over the widgets of a built dialog.
#pragma once

#include <QWidget>

#include "app/dialog_view.h"
#include "app/qt/dialog_builder.h"

class QListWidget;

namespace zem::app::qt {

class QtDialogView : public DialogView {
 public:
  // `window` is the top-level widget whose title SetWindowTitle sets.
  QtDialogView(QWidget* window, const BuiltDialog& built);

  std::string GetText(int id) const override;
  void SetText(int id, const std::string& text) override;
  bool IsEnabled(int id) const override;
  void SetEnabled(int id, bool enabled) override;
  bool IsChecked(int id) const override;
  void SetChecked(int id, bool checked) override;
  int ListCount(int id) const override;
  int ListAdd(int id, const std::string& line) override;
  void ListDelete(int id, int index) override;
  // Scrolling is put off until FlushScrolling, so a burst of lines scrolls once.
  void ListSetTopIndex(int id, int index) override;
  std::string ListLine(int id, int index) const override;
  bool ListIsSelected(int id, int index) const override;
  void ListClear(int id) override;
  void SetWindowTitle(const std::string& title) override;
  void SetVisible(int id, bool visible) override;
  bool IsVisible(int id) const override;
  void SetFocus(int id) override;
  std::string WindowTitle() const override;

  // Scrolls lists that asked for it since the last call so that their newest
  // line is in view.
  void FlushScrolling();

  QWidget* Control(int id) const;

 private:
  QListWidget* List(int id) const;

  QWidget* window_;
  std::map<int, QWidget*> controls_;
  std::vector<int> scroll_pending_;
};

}  // namespace zem::app::qt
