/*
 * Builds one row of key, OSC and MIDI fields per command and turns edits back into action lists.
 * The constructor fills the rows from the settings and then connects the signals; from there each
 * text change runs edited() for its row, which reads all three fields, marks invalid ones and
 * reports the new list through changed_. Rows are tied to commands by index alone, shared by
 * COMMAND_NAMES, settings.lists, rows_ and the callback.
 */
#include "gui/window/action_editor.h"

#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include <utility>

#include "gui/style/constants.h"

namespace velanto {

namespace {

// In the order of ACTION_COMMANDS. The assertion below checks the count only, so a reordering
// there has to be repeated here by hand.
const char* const COMMAND_NAMES[] = {"播放", "暂停", "测试"};
static_assert(std::size(COMMAND_NAMES) == ACTION_COMMANDS.size());

constexpr char KEY_PREFIX[] = "key:";
constexpr char INVALID_STYLE[] = "border: 1px solid #b02a2a;";

// The one key, OSC message and MIDI message a row can show; false when the list holds more.
bool fits_a_row(const std::vector<Action>& list, QString& key, QString& osc, QString& midi) {
    // The outputs are written only when an action of that kind turns up, so a caller's preset
    // value survives an empty list. With several of a kind the last one is kept, for display in
    // the disabled row.
    int keys = 0, oscs = 0, midis = 0;
    for (const Action& action : list) {
        const QString text = QString::fromStdString(action_text(action));
        if (is_key(action)) {
            ++keys;
            // The array size counts the closing zero, 5 for the prefix, so 4 characters are cut:
            // key:space becomes space.
            key = text.mid(int(std::size(KEY_PREFIX)) - 1);
        } else if (std::holds_alternative<MidiAction>(action)) {
            ++midis;
            midi = text;
        } else {
            ++oscs;
            osc = text;
        }
    }
    return keys <= 1 && oscs <= 1 && midis <= 1;
}

}  // namespace

ActionEditor::ActionEditor(const ActionSettings& settings, Changed changed, QWidget* parent)
    : QWidget(parent), changed_(std::move(changed)) {
    auto* column = new QVBoxLayout(this);
    auto* grid = new QGridLayout;
    grid->addWidget(new QLabel(QStringLiteral("按键"), this), 0, 1);
    grid->addWidget(new QLabel(QStringLiteral("OSC 消息"), this), 0, 2);
    grid->addWidget(new QLabel(QStringLiteral("MIDI 消息"), this), 0, 3);
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        Row& row = rows_[i];
        auto* name = new QLabel(QString::fromUtf8(COMMAND_NAMES[i]), this);
        row.key = new QComboBox(this);
        row.key->setEditable(true);
        row.key->addItem(QString());
        for (int k = 0; k < key_count(); ++k) row.key->addItem(QString::fromUtf8(key_table()[k].name));
        row.osc = new QLineEdit(this);
        row.osc->setPlaceholderText(QStringLiteral("osc://127.0.0.1:53000/go"));
        row.midi = new QLineEdit(this);
        row.midi->setPlaceholderText(QStringLiteral("midi:端口/msc:1:lighting:go:1"));
        row.midi->setToolTip(QStringLiteral("midi:端口/note:通道:音符:力度、pc:通道:音色、cc:通道:控制器:值，"
                                            "或 msc:设备号:命令格式:go[:编号[:列表[:路径]]]（stop、resume、fire 同理）"));
        name->setBuddy(row.key);
        // Each field is named by its command and its column, the drop-down's own text field too.
        row.key->lineEdit()->setAccessibleName(QStringLiteral("%1 按键").arg(name->text()));
        row.osc->setAccessibleName(QStringLiteral("%1 OSC 消息").arg(name->text()));
        row.midi->setAccessibleName(QStringLiteral("%1 MIDI 消息").arg(name->text()));
        // An empty list means Space, so the row shows that key. A list with only OSC or MIDI
        // actions leaves the key field empty.
        QString key = settings.lists[i].empty() ? QStringLiteral("space") : QString();
        QString osc, midi;
        const bool editable = fits_a_row(settings.lists[i], key, osc, midi);
        row.key->setEditText(key);
        row.osc->setText(osc);
        row.midi->setText(midi);
        // Disabled fields keep a list that the row cannot show in full from being replaced by a
        // shorter one.
        if (!editable) {
            const QString why = QStringLiteral("此指令的动作较多，请在设置文件 agent_config.json 中编辑");
            for (QWidget* w : {static_cast<QWidget*>(row.key), static_cast<QWidget*>(row.osc), static_cast<QWidget*>(row.midi)}) {
                w->setEnabled(false);
                w->setToolTip(why);
            }
        }
        grid->addWidget(name, int(i) + 1, 0);
        grid->addWidget(row.key, int(i) + 1, 1);
        grid->addWidget(row.osc, int(i) + 1, 2);
        grid->addWidget(row.midi, int(i) + 1, 3);
        // Connected after the fields are filled, so that building the form does not report the
        // stored settings as edits.
        connect(row.key, &QComboBox::editTextChanged, this, [this, i] { edited(i); });
        connect(row.osc, &QLineEdit::textChanged, this, [this, i] { edited(i); });
        connect(row.midi, &QLineEdit::textChanged, this, [this, i] { edited(i); });
    }
    grid->setColumnStretch(2, 1);
    grid->setColumnStretch(3, 1);
    column->addLayout(grid);
    lbl_problem_ = new QLabel(this);
    lbl_problem_->setWordWrap(true);
    lbl_problem_->setStyleSheet(QStringLiteral("color: %1;").arg(QString::fromUtf8(COLOR_RED)));
    column->addWidget(lbl_problem_);
    auto* note = new QLabel(QStringLiteral("三项都空时按空格。改动立即保存，下次加入房间时生效。"), this);
    note->setWordWrap(true);
    column->addWidget(note);
}

QString ActionEditor::problem() const { return lbl_problem_->text(); }

// Rebuilds the whole list from the row's three fields, whichever of them changed. The actions go
// in as OSC, MIDI, key, although the key column comes first on screen.
void ActionEditor::edited(std::size_t command) {
    Row& row = rows_[command];
    std::vector<Action> list;
    row.problem.clear();
    const QString osc = row.osc->text().trimmed();
    const QString key = row.key->currentText().trimmed();
    // Adds a valid action to the list, or marks the field and keeps the row's first error. A valid
    // text also clears the mark of an earlier error.
    const auto take = [&](const QString& text, QWidget* field) {
        const ActionRead read = read_action(text.toStdString());
        field->setStyleSheet(read.ok() ? QString() : QString::fromUtf8(INVALID_STYLE));
        if (read.ok())
            list.push_back(read.action());
        else if (row.problem.isEmpty())
            row.problem = QString::fromStdString(read.error());
    };
    const QString midi = row.midi->text().trimmed();
    // Texts are trimmed first, so blanks alone count as empty: no action, no error, and any old
    // mark is removed.
    if (!osc.isEmpty()) take(osc, row.osc);
    else row.osc->setStyleSheet(QString());
    if (!midi.isEmpty()) take(midi, row.midi);
    else row.midi->setStyleSheet(QString());
    // The field holds the bare name, so the prefix goes back on before reading: ctrl+right is read
    // as key:ctrl+right.
    if (!key.isEmpty()) take(QString::fromUtf8(KEY_PREFIX) + key, row.key);
    else row.key->setStyleSheet(QString());
    // Each row keeps its own problem and the lowest invalid row is shown. With rows 0 and 2
    // invalid, row 2's text appears; once that is corrected, row 0's returns.
    QString shown;
    for (const Row& r : rows_)
        if (!r.problem.isEmpty()) shown = r.problem;
    lbl_problem_->setText(shown);
    // Only this row's validity counts, so an error in another row does not hold back the change.
    // While the row is invalid nothing is reported. An empty list is reported too, and stands for
    // Space.
    if (row.problem.isEmpty() && changed_) changed_(command, list);
}

}  // namespace velanto
