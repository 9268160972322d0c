/*
 * Turns a dialog template into child widgets of a given parent. BuildDialog sets the parent's font
 * and derives the dialog units from that same font, so positions and sizes scale with the text.
 * The widgets are created in template order, and that order also decides the tab chain and which
 * control a label's mnemonic reaches.
 */
#include "app/qt/dialog_builder.h"

#include <QCheckBox>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>

namespace zem::app::qt {

namespace style = res::style;

DialogUnits DialogUnits::ForFont(const QFont& font) {
  // The platform's rule: the average width of the 52 letters, rounded, and
  // the font's height.
  const QFontMetrics metrics(font);
  const int letters =
      metrics.horizontalAdvance("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
  // letters / 26 is twice the average width, so adding one and halving rounds to the nearest
  // pixel: an advance of 338 gives 13, then 7, for an average of 6.5.
  return {(letters / 26 + 1) / 2, metrics.height()};
}

// Qt turns to the substitute when the named family is not installed, so this belongs before the
// first dialog font is resolved.
void InstallFontSubstitutions() {
  QFont::insertSubstitution("MS Sans Serif", "Liberation Sans");
  QFont::insertSubstitution("Courier New", "Liberation Mono");
}

QFont DialogFont(const res::DialogTemplate& dialog) {
  QFont font(dialog.font_family, dialog.font_points);
  const bool fixed = QString(dialog.font_family).contains("Courier");
  // The hint guides Qt's choice of another font if the family cannot be found.
  font.setStyleHint(fixed ? QFont::TypeWriter : QFont::SansSerif);
  font.setFixedPitch(fixed);
  return font;
}

namespace {

QWidget* CreateControl(const res::ControlTemplate& control, QWidget* parent) {
  const QString text = QString::fromLatin1(control.text);
  switch (control.control_class) {
    case res::ControlClass::kButton:
      if (control.styles & style::kGroupBox) return new QGroupBox(text, parent);
      if (control.styles & style::kAutoCheckBox) return new QCheckBox(text, parent);
      if (control.styles & style::kAutoRadioButton) return new QRadioButton(text, parent);
      {
        auto* button = new QPushButton(text, parent);
        // The default button is the one that Return clicks while an edit field has the focus.
        button->setDefault((control.styles & style::kDefPushButton) != 0);
        return button;
      }
    case res::ControlClass::kEdit:
      return new QLineEdit(text, parent);
    case res::ControlClass::kStatic: {
      auto* label = new QLabel(text, parent);
      // QLabel centres its text vertically unless told otherwise.
      label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
      return label;
    }
    case res::ControlClass::kListBox: {
      auto* list = new QListWidget(parent);
      list->setSelectionMode((control.styles & style::kExtendedSel)
                                 ? QAbstractItemView::ExtendedSelection
                                 : QAbstractItemView::SingleSelection);
      // Saves measuring each row, on condition that the rows share one height.
      list->setUniformItemSizes(true);
      list->setVerticalScrollBarPolicy((control.styles & style::kVScroll) ? Qt::ScrollBarAsNeeded
                                                                          : Qt::ScrollBarAlwaysOff);
      list->setHorizontalScrollBarPolicy(
          (control.styles & style::kHScroll) ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
      return list;
    }
  }
  // A class not handled above still yields a widget, so the caller can place it and order stays in
  // step with the template.
  return new QWidget(parent);
}

}  // namespace

// The parent owns the widgets; the result holds plain pointers that are valid only as long as they
// live.
BuiltDialog BuildDialog(const res::DialogTemplate& dialog, QWidget* parent) {
  BuiltDialog built;
  const QFont font = DialogFont(dialog);
  parent->setFont(font);
  built.units = DialogUnits::ForFont(font);
  built.client_size = {built.units.ToPixelsX(dialog.width), built.units.ToPixelsY(dialog.height)};
  parent->setFixedSize(built.client_size);

  QWidget* previous_focusable = nullptr;
  for (std::size_t i = 0; i < dialog.controls.size(); ++i) {
    const res::ControlTemplate& control = dialog.controls[i];
    QWidget* widget = CreateControl(control, parent);
    widget->setGeometry(built.units.ToPixelsX(control.x), built.units.ToPixelsY(control.y),
                        built.units.ToPixelsX(control.width),
                        built.units.ToPixelsY(control.height));
    if (control.id != res::kNoControlId) {
      widget->setObjectName(QString("control_%1").arg(control.id));
      // If an id occurs twice, the later control takes the map entry, while both stay in order.
      built.controls[control.id] = widget;
    }
    built.order.push_back(widget);
    if (qobject_cast<QGroupBox*>(widget) != nullptr) {
      widget->lower();  // a frame stays behind the controls it surrounds
      widget->setFocusPolicy(Qt::NoFocus);
      continue;
    }
    if (qobject_cast<QLabel*>(widget) != nullptr) continue;
    // Radio buttons after the first of a group are reached with the arrow keys.
    const bool tab_stop =
        (control.styles & style::kTabStop) != 0 || (control.styles & style::kAutoRadioButton) != 0;
    // Without a tab stop, a control can still take the focus by a click.
    widget->setFocusPolicy(tab_stop ? Qt::StrongFocus : Qt::ClickFocus);
    if (previous_focusable != nullptr) QWidget::setTabOrder(previous_focusable, widget);
    previous_focusable = widget;
  }
  // A label's mnemonic moves the focus to the control that follows it.
  for (std::size_t i = 0; i + 1 < built.order.size(); ++i) {
    if (auto* label = qobject_cast<QLabel*>(built.order[i])) label->setBuddy(built.order[i + 1]);
  }
  return built;
}

}  // namespace zem::app::qt
