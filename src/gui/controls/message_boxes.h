#pragma once
// Modal message boxes, behind an interface so that tests can answer them and read what was
// shown. Every box of the program has the title APP_NAME.

#include <QString>

class QWidget;

namespace velanto {

enum class BoxKind { Information, Warning, Error, YesNo, RetryCancel };

struct MessageBox {
    BoxKind kind;
    QString title;
    QString text;
};

class MessageBoxes {
public:
    virtual ~MessageBoxes() = default;
    // UI thread. Blocks until answered; true for OK, Yes and Retry.
    virtual bool show(QWidget* parent, const MessageBox& box) = 0;
    // UI thread. Opens a box that only informs and returns at once, so a handler of the event
    // pump never holds up the pump while the user reads it.
    virtual void notify(QWidget* parent, const MessageBox& box) = 0;
};

// The toolkit's own boxes.
class QtMessageBoxes final : public MessageBoxes {
public:
    bool show(QWidget* parent, const MessageBox& box) override;
    void notify(QWidget* parent, const MessageBox& box) override;
};

}  // namespace velanto
