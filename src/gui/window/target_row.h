#pragma once
// The join form's target program field: an editable drop-down that lists, each time it opens,
// the programs that show a window now. Typing any name is allowed: the player need not run yet.

#include <QComboBox>
#include <QStringList>

#include <functional>

namespace velanto {

class ProgramBox : public QComboBox {
    Q_OBJECT
public:
    // `list` gives the names the drop-down offers; asked each time it opens. UI thread only.
    ProgramBox(const QString& value, std::function<QStringList()> list, QWidget* parent);
    QString program() const { return currentText().trimmed(); }
    void showPopup() override;

private:
    std::function<QStringList()> list_;
};

}  // namespace velanto
