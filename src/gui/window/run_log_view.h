#pragma once
// The window's run log: a read-only view of time-stamped lines that keeps the newest ones.

#include <QPlainTextEdit>

namespace velanto {

// An append that brings the view to this many lines removes its first line.
inline constexpr int RUN_LOG_TRIM_AT_LINES = 200;

class RunLogView : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit RunLogView(QWidget* parent = nullptr);

    // Appends "[HH:MM:SS] text" and scrolls to the end.
    void append_entry(const QString& text);
    QStringList lines() const;
    // The height of one line of the log's text, Chinese included.
    int line_height() const;
    // Whole lines of text the view shows at its present height.
    int visible_lines() const;

    QSize sizeHint() const override;         // five lines
    QSize minimumSizeHint() const override;  // two lines
};

}  // namespace velanto
