#pragma once
// Fonts and colours applied to widgets through their palettes (no style sheets: the countdown
// changes colour many times a second).

#include <QFont>
#include <QString>

#include "gui/style/constants.h"

class QWidget;

namespace velanto {

// The named font, with a generic fallback of the same kind where the family is missing.
QFont make_font(const FontSpec& wanted);

// Text colour of a label or button; does nothing when it is already that colour.
void set_text_colour(QWidget* widget, const QString& colour);
QString text_colour(const QWidget* widget);

// Solid background of a widget.
void set_background(QWidget* widget, const QString& colour);

}  // namespace velanto
