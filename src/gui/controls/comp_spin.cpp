/*
 * Keeps no number of its own: value() parses the text of the line edit afresh on each call, and
 * stepping writes a new number back as text. Since validate accepts everything and fixup changes
 * nothing, typed text stays as it is until a step or set_text replaces it. The range limits bind
 * only the stepping, through stepBy and stepEnabled.
 */
#include "gui/controls/comp_spin.h"

#include <QLineEdit>
#include <QStyleOptionSpinBox>

#include <algorithm>
#include <charconv>

namespace velanto {

std::optional<std::int64_t> parse_whole_ms(const QString& text) {
    const std::string s = text.trimmed().toStdString();
    std::string_view digits = s;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        negative = digits[0] == '-';
        // A plus has to be dropped because from_chars accepts only a minus. One sign at most is
        // removed, so "+-5" leaves "-5", which the digit check refuses.
        digits.remove_prefix(1);
    }
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    // Parsed with its sign so that the most negative value still fits.
    const std::string signed_digits = (negative ? "-" : "") + std::string(digits);
    std::int64_t value = 0;
    const auto r = std::from_chars(signed_digits.data(), signed_digits.data() + signed_digits.size(), value);
    // Twenty nines pass the digit check but overflow 64 bits; from_chars then sets ec and the
    // result is empty.
    if (r.ec != std::errc() || r.ptr != signed_digits.data() + signed_digits.size()) return std::nullopt;
    return value;
}

CompSpin::CompSpin(QWidget* parent) : QAbstractSpinBox(parent) {
    setCorrectionMode(QAbstractSpinBox::CorrectToPreviousValue);
    setAccelerated(true);
}

void CompSpin::set_text(const QString& text) { lineEdit()->setText(text); }

void CompSpin::stepBy(int steps) {
    const std::int64_t from = value().value_or(0);
    // Text without a number counts as 0, so one step up gives 10. A typed 25000 is pulled into the
    // range: one step down computes 24990, which is clamped to 10000.
    const std::int64_t to = std::clamp(from + COMP_STEP_MS * steps, COMP_MIN_MS, COMP_MAX_MS);
    set_text(QString::number(to));
    selectAll();
}

QAbstractSpinBox::StepEnabled CompSpin::stepEnabled() const {
    const auto v = value();
    StepEnabled flags = StepNone;
    // With 25000 typed only down is enabled; without a number both directions are.
    if (!v || *v < COMP_MAX_MS) flags |= StepUpEnabled;
    if (!v || *v > COMP_MIN_MS) flags |= StepDownEnabled;
    return flags;
}

// Any text may stand; "应用" judges it.
QValidator::State CompSpin::validate(QString&, int&) const { return QValidator::Acceptable; }

void CompSpin::fixup(QString&) const {}

QSize CompSpin::sizeHint() const {
    ensurePolished();
    const QFontMetrics fm(font());
    // Eight characters of text, plus the frame and the arrows.
    const QSize text(fm.horizontalAdvance(QLatin1Char('0')) * 8 + 4, lineEdit()->sizeHint().height());
    QStyleOptionSpinBox opt;
    initStyleOption(&opt);
    return style()->sizeFromContents(QStyle::CT_SpinBox, &opt, text, this);
}

}  // namespace velanto
