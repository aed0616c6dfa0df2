/*
 * Gives captioned labels an accessible name built when it is asked for. The first label
 * constructed registers a factory with Qt, which then creates the accessible object for such
 * labels.
 */
#include "gui/controls/captioned_label.h"

#include <QAccessible>
#include <QAccessibleWidget>

namespace velanto {

namespace {

class CaptionedLabelAccessible : public QAccessibleWidget {
public:
    explicit CaptionedLabelAccessible(CaptionedLabel* label) : QAccessibleWidget(label, QAccessible::StaticText) {}
    QString text(QAccessible::Text kind) const override {
        // The cast holds because the factory below creates this object for captioned labels only.
        const auto* label = static_cast<const CaptionedLabel*>(widget());
        // A line that already begins with its caption ("时钟：…") is its own name.
        if (kind == QAccessible::Name)
            return label->text().startsWith(label->caption()) ? label->text()
                                                               : label->caption() + QStringLiteral("：") + label->text();
        return QAccessibleWidget::text(kind);
    }
};

QAccessibleInterface* captioned_label_factory(const QString& class_name, QObject* object) {
    // Qt offers the factory other classes too; null leaves those to Qt's own handling.
    if (class_name == QLatin1String(CaptionedLabel::staticMetaObject.className()) && object->isWidgetType())
        return new CaptionedLabelAccessible(static_cast<CaptionedLabel*>(object));
    return nullptr;
}

}  // namespace

CaptionedLabel::CaptionedLabel(const QString& caption, const QString& text, QWidget* parent)
    : QLabel(text, parent), caption_(caption) {
    // A static initialiser runs once, so later labels do not register again.
    static const bool installed = (QAccessible::installFactory(captioned_label_factory), true);
    (void)installed;
}

}  // namespace velanto
