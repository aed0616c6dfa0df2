#pragma once
// A status label whose accessible name is its caption and its current text ("连接状态：已连接"; a line
// that begins with its caption, such as "时钟：…", is named by itself),
// read live, so a screen reader names what the line is and says what it shows now. UI thread only.

#include <QLabel>

namespace velanto {

class CaptionedLabel : public QLabel {
    Q_OBJECT
public:
    CaptionedLabel(const QString& caption, const QString& text, QWidget* parent);
    QString caption() const { return caption_; }

private:
    QString caption_;
};

}  // namespace velanto
