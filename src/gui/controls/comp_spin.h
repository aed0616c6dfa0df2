#pragma once
// The compensation spin box. Its arrows step by 10 between -10000 and 10000, but its text is
// free: a value typed beyond the range is applied as typed, and text that is no whole number
// stays visible so that "应用" can say so.

#include <QAbstractSpinBox>

#include <cstdint>
#include <optional>

namespace velanto {

inline constexpr std::int64_t COMP_MIN_MS = -10000;
inline constexpr std::int64_t COMP_MAX_MS = 10000;
inline constexpr std::int64_t COMP_STEP_MS = 10;

// Decimal digits with an optional sign, blanks around allowed; nothing for any other text
// or a value beyond 64 bits.
std::optional<std::int64_t> parse_whole_ms(const QString& text);

class CompSpin : public QAbstractSpinBox {
    Q_OBJECT
public:
    explicit CompSpin(QWidget* parent = nullptr);

    void set_text(const QString& text);
    // The text as a whole number, when it is one.
    std::optional<std::int64_t> value() const { return parse_whole_ms(text()); }

    void stepBy(int steps) override;
    QValidator::State validate(QString& input, int& pos) const override;
    void fixup(QString& input) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    StepEnabled stepEnabled() const override;
};

}  // namespace velanto
