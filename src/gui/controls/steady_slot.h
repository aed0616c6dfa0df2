#pragma once
// SteadySlot: a place in a layout for one widget whose text changes often but whose size does
// not (the clock line). A label's new text asks its parent's layout to recompute the whole
// window; here the parent has no layout, so a new text only repaints the label. The slot takes
// its size hints from the widget when the window's layout asks, and gives the widget its whole
// area. UI thread only.

#include <QWidget>

namespace velanto {

class SteadySlot : public QWidget {
public:
    // Takes `content` as its child, and its size policy.
    SteadySlot(QWidget* content, QWidget* parent);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QWidget* content_;
};

}  // namespace velanto
