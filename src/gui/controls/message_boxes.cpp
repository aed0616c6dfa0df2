/*
 * Turns each box kind into a QMessageBox. The blocking path uses the static functions, which run
 * their own event loop until the user answers, and reduces the answer to a bool. The other path
 * opens a box on the heap and returns, leaving the box to delete itself once closed.
 */
#include "gui/controls/message_boxes.h"

#include <QMessageBox>

namespace velanto {

bool QtMessageBoxes::show(QWidget* parent, const MessageBox& box) {
    switch (box.kind) {
        case BoxKind::Information:
            QMessageBox::information(parent, box.title, box.text);
            return true;
        case BoxKind::Warning:
            QMessageBox::warning(parent, box.title, box.text);
            return true;
        case BoxKind::Error:
            QMessageBox::critical(parent, box.title, box.text);
            return true;
        case BoxKind::YesNo:
            // Anything but Yes gives false, dismissing the box with Escape included.
            return QMessageBox::question(parent, box.title, box.text,
                                         QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
        case BoxKind::RetryCancel:
            return QMessageBox::warning(parent, box.title, box.text,
                                        QMessageBox::Retry | QMessageBox::Cancel) ==
                   QMessageBox::Retry;
    }
    return false;
}

void QtMessageBoxes::notify(QWidget* parent, const MessageBox& box) {
    // The two question kinds would also get this icon and a lone OK button, and their answer would
    // reach nobody.
    QMessageBox::Icon icon = QMessageBox::Information;
    if (box.kind == BoxKind::Warning) icon = QMessageBox::Warning;
    if (box.kind == BoxKind::Error) icon = QMessageBox::Critical;
    auto* shown = new QMessageBox(icon, box.title, box.text, QMessageBox::Ok, parent);
    shown->setAttribute(Qt::WA_DeleteOnClose);
    // Modal to its window, without a nested event loop of its own.
    shown->open();
}

}  // namespace velanto
