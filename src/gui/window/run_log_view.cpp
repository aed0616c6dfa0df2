#include "gui/window/run_log_view.h"

#include <QScrollBar>
#include <QTextBlock>
#include <QTextLayout>
#include <QtMath>
#include <QTextCursor>
#include <QTime>

#include <algorithm>

#include "gui/style/theme.h"

namespace velanto {

namespace {

constexpr int ASKED_LINES = 5;
// The fewest lines the window ever leaves the view: the last command's line and the one before.
constexpr int MIN_LINES = 2;

}  // namespace

RunLogView::RunLogView(QWidget* parent) : QPlainTextEdit(parent) {
    setReadOnly(true);
    setFont(make_font(RUN_LOG_FONT));
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // Word boundaries first; a word longer than the line breaks anywhere.
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
}

void RunLogView::append_entry(const QString& text) {
    appendPlainText(QStringLiteral("[%1] %2").arg(QTime::currentTime().toString(QStringLiteral("HH:mm:ss")), text));
    if (document()->blockCount() >= RUN_LOG_TRIM_AT_LINES) {
        QTextCursor cursor(document()->firstBlock());
        cursor.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor);
        cursor.removeSelectedText();
    }
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

QStringList RunLogView::lines() const {
    if (document()->isEmpty()) return {};
    return toPlainText().split(QLatin1Char('\n'));
}

int RunLogView::line_height() const {
    // The log's lines are Chinese: their glyphs come from a fallback font, whose lines are taller
    // than the monospaced font's own (about 18 px against 14 at 9 pt).
    QTextLayout layout(QStringLiteral("[00:00:00] 已加入房间 AB12CD，开始时钟同步"), font());
    layout.beginLayout();
    const QTextLine line = layout.createLine();
    layout.endLayout();
    return std::max(fontMetrics().lineSpacing(), qCeil(line.height()));
}

int RunLogView::visible_lines() const {
    const int text_height = viewport()->height() - 2 * static_cast<int>(document()->documentMargin());
    return std::max(0, text_height / line_height());
}

QSize RunLogView::sizeHint() const {
    const int frame = 2 * frameWidth() + 2 * static_cast<int>(document()->documentMargin());
    return {QPlainTextEdit::sizeHint().width(), line_height() * ASKED_LINES + frame};
}

QSize RunLogView::minimumSizeHint() const {
    const int frame = 2 * frameWidth() + 2 * static_cast<int>(document()->documentMargin());
    return {QPlainTextEdit::minimumSizeHint().width(), line_height() * MIN_LINES + frame};
}

}  // namespace velanto
