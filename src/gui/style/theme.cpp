/*
 * Builds fonts from FontSpec values and recolours widgets by changing a copy of their palette and
 * setting it back.
 */
#include "gui/style/theme.h"

#include <QPalette>
#include <QWidget>

#include <cstring>

namespace velanto {

QFont make_font(const FontSpec& wanted) {
    QFont font(QString::fromUtf8(wanted.family));
    font.setPointSize(wanted.point_size);
    font.setBold(wanted.bold);
    // The hint guides Qt's choice of a substitute: a missing Consolas should give way to another
    // fixed-width font, so that digits keep their columns.
    const bool mono = std::strcmp(wanted.family, "Consolas") == 0;
    font.setStyleHint(mono ? QFont::TypeWriter : QFont::SansSerif);
    return font;
}

void set_text_colour(QWidget* widget, const QString& colour) {
    const QColor wanted(colour);
    QPalette palette = widget->palette();
    // Setting an equal palette again would be wasted work on each countdown tick.
    if (palette.color(QPalette::WindowText) == wanted && palette.color(QPalette::ButtonText) == wanted)
        return;
    palette.setColor(QPalette::WindowText, wanted);
    palette.setColor(QPalette::ButtonText, wanted);
    palette.setColor(QPalette::Text, wanted);
    widget->setPalette(palette);
}

QString text_colour(const QWidget* widget) {
    return widget->palette().color(QPalette::WindowText).name();
}

void set_background(QWidget* widget, const QString& colour) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, QColor(colour));
    widget->setPalette(palette);
    // Without this a child widget does not fill its area with the Window colour.
    widget->setAutoFillBackground(true);
}

}  // namespace velanto
