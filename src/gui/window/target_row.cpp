#include "gui/window/target_row.h"

#include <QLineEdit>

namespace velanto {

ProgramBox::ProgramBox(const QString& value, std::function<QStringList()> list, QWidget* parent)
    : QComboBox(parent), list_(std::move(list)) {
    setEditable(true);
    setInsertPolicy(QComboBox::NoInsert);
    lineEdit()->setPlaceholderText(QStringLiteral("留空：空格送往前台程序"));
    setEditText(value);
}

void ProgramBox::showPopup() {
    // Refilled on opening: the list is a snapshot of the desktop, never polled.
    const QString typed = currentText();
    clear();
    if (list_) addItems(list_());
    setEditText(typed);
    QComboBox::showPopup();
}

}  // namespace velanto
