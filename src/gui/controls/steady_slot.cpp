/*
 * Stands in for its content in the outer layout: size queries are forwarded to the content, and
 * each resize sets the content's geometry by hand.
 */
#include "gui/controls/steady_slot.h"

namespace velanto {

SteadySlot::SteadySlot(QWidget* content, QWidget* parent) : QWidget(parent), content_(content) {
    content_->setParent(this);
    setSizePolicy(content_->sizePolicy());
}

QSize SteadySlot::sizeHint() const { return content_->sizeHint(); }

QSize SteadySlot::minimumSizeHint() const { return content_->minimumSizeHint(); }

void SteadySlot::resizeEvent(QResizeEvent* event) {
    content_->setGeometry(rect());
    QWidget::resizeEvent(event);
}

}  // namespace velanto
