#include "gui/window/main_window.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSizePolicy>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

#include "agent/session/server_presets.h"
#include "agent/system/version.h"
#include "gui/controls/captioned_label.h"
#include "gui/controls/comp_spin.h"
#include "gui/controls/ready_button.h"
#include "gui/controls/steady_slot.h"
#include "gui/style/app_icon.h"
#include "gui/style/constants.h"
#include "gui/style/theme.h"
#include "gui/window/run_log_view.h"
#include "gui/window/target_row.h"

namespace velanto {

namespace {

constexpr int SECTION_MARGIN_X = 12;
constexpr int SECTION_MARGIN_Y = 4;
constexpr int ROW_MARGIN_X = 8;
constexpr int ROW_MARGIN_Y = 3;
constexpr int LABEL_CHARS = 6;

// Upper-cases the entry's text after every key release, keeping the cursor where it was.
class UpperCaseOnKeyRelease : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::KeyRelease)
            if (auto* entry = qobject_cast<QLineEdit*>(watched)) {
                const QString upper = entry->text().toUpper();
                if (upper != entry->text()) {
                    const int cursor = entry->cursorPosition();
                    entry->setText(upper);
                    entry->setCursorPosition(std::min(cursor, int(upper.size())));
                }
            }
        return false;
    }
};

// A label that calls back on a press of the left mouse button.
class ClickableLabel : public QLabel {
public:
    ClickableLabel(const QString& text, QWidget* parent, std::function<void()> on_click)
        : QLabel(text, parent), on_click_(std::move(on_click)) {}

protected:
    void mousePressEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton && on_click_) on_click_();
        QLabel::mousePressEvent(event);
    }

private:
    std::function<void()> on_click_;
};

// A row's label: `chars` characters wide, or its text and a character's gap where that is wider.
QLabel* row_label(const QString& text, QWidget* parent, int chars = LABEL_CHARS) {
    auto* label = new QLabel(text, parent);
    const QFontMetrics fm(label->font());
    label->setFixedWidth(std::max(fm.horizontalAdvance(QLatin1Char('0')) * chars,
                                  fm.horizontalAdvance(text) + fm.horizontalAdvance(QLatin1Char('0'))));
    return label;
}

// The label names its field for assistive technology, and also the field's own text field where
// the field is a box around one (an editable drop-down, a spin box): a screen reader reads that.
void label_field(QLabel* label, QWidget* field) {
    label->setBuddy(field);
    for (QLineEdit* own : field->findChildren<QLineEdit*>()) own->setAccessibleName(label->text());
}

struct EntryRow {
    QWidget* row;
    QLineEdit* entry;
};

// A labelled entry at the end of `row`'s layout, filling what its neighbours leave.
QLineEdit* add_entry(QWidget* row, QLabel* name, const QString& value, bool masked, bool upper) {
    auto* layout = static_cast<QHBoxLayout*>(row->layout());
    layout->addWidget(name);
    auto* entry = new QLineEdit(value, row);
    label_field(name, entry);
    if (masked) {
        entry->setEchoMode(QLineEdit::Password);
        entry->setStyleSheet(QStringLiteral("lineedit-password-character: 42;"));  // "*"
    }
    if (upper) entry->installEventFilter(new UpperCaseOnKeyRelease(entry));
    layout->addWidget(entry, 1);
    return entry;
}

// One labelled entry: the label six characters wide, the entry filling the rest.
EntryRow entry_row(QWidget* parent, const QString& label, const QString& value, bool masked, bool upper) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(ROW_MARGIN_X, ROW_MARGIN_Y, ROW_MARGIN_X, ROW_MARGIN_Y);
    layout->setSpacing(0);
    return {row, add_entry(row, row_label(label, row), value, masked, upper)};
}

QVBoxLayout* bare_column(QWidget* parent) {
    auto* layout = new QVBoxLayout(parent);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    return layout;
}

QLabel* centred_label(const QString& caption, const QString& text, QWidget* parent) {
    auto* label = new CaptionedLabel(caption, text, parent);
    label->setAlignment(Qt::AlignCenter);
    return label;
}

}  // namespace

MainWindow::MainWindow(const FormValues& values) {
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowIcon(app_icon());
    setWindowTitle(QStringLiteral("%1 v%2").arg(QString::fromUtf8(APP_NAME), QString::fromUtf8(APP_VERSION)));

    // Each section has 12 px left and right and 4 px above and below; neighbours' margins add.
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(SECTION_MARGIN_X, SECTION_MARGIN_Y, SECTION_MARGIN_X, SECTION_MARGIN_Y);
    layout->setSpacing(2 * SECTION_MARGIN_Y);
    layout->addWidget(build_join_group(values));
    layout->addWidget(build_status_group(values.rollback_available));
    layout->addWidget(build_countdown_group());

    btn_ready_ = new detail::ReadyButton(this, [this] { emit ready_clicked(); },
                                         {.text = QStringLiteral("我已就绪"),
                                          .background = QString::fromUtf8(COLOR_READY),
                                          .foreground = QStringLiteral("white"),
                                          .font = make_font(READY_FONT)});
    layout->addWidget(btn_ready_);

    auto* comp_row = new QHBoxLayout;
    comp_row->setSpacing(0);
    auto* comp_label = new QLabel(QStringLiteral("补偿值(ms)："), this);
    comp_row->addWidget(comp_label);
    comp_row->addSpacing(4);
    spn_comp_ = new CompSpin(this);
    label_field(comp_label, spn_comp_);
    spn_comp_->set_text(values.compensation);
    comp_row->addWidget(spn_comp_);
    comp_row->addSpacing(4);
    btn_apply_ = new QPushButton(QStringLiteral("应用"), this);
    comp_row->addWidget(btn_apply_);
    comp_row->addStretch(1);
    // The compensation in effect stands beside the box that sets it, not in a line of its own
    // in the status group: a 768 px screen keeps four lines of the run log with every row shown.
    lbl_comp_ = new CaptionedLabel(QStringLiteral("补偿值"), QStringLiteral("补偿值：0ms"), this);
    lbl_comp_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    comp_row->addWidget(lbl_comp_);
    layout->addLayout(comp_row);

    // Only the run log grows and shrinks with the window; the tools row keeps the bottom edge.
    layout->addWidget(build_log_group(), 1);

    auto* tools = new QHBoxLayout;
    tools->setSpacing(0);
    chk_topmost_ = new QCheckBox(QStringLiteral("窗口置顶"), this);
    chk_topmost_->setChecked(values.topmost);
    tools->addWidget(chk_topmost_);
    tools->addStretch(1);
    btn_settings_ = new QPushButton(QStringLiteral("设置"), this);
    tools->addWidget(btn_settings_);
    tools->addSpacing(6);
    btn_panel_ = new QPushButton(QStringLiteral("紧凑小面板"), this);
    tools->addWidget(btn_panel_);
    tools->addSpacing(6);
    btn_open_log_ = new QPushButton(QStringLiteral("打开日志"), this);
    tools->addWidget(btn_open_log_);
    layout->addLayout(tools);

    connect(cmb_server_, &QComboBox::currentIndexChanged, this, [this] {
        sync_server_row();
        emit server_chosen();
    });
    connect(ent_server_, &QLineEdit::textChanged, this, &MainWindow::server_edited);
    connect(cmb_target_, &QComboBox::editTextChanged, this, &MainWindow::target_edited);
    connect(btn_check_update_, &QPushButton::clicked, this, &MainWindow::check_update_clicked);
    connect(btn_rollback_, &QPushButton::clicked, this, &MainWindow::rollback_clicked);
    connect(btn_join_, &QPushButton::clicked, this, &MainWindow::join_clicked);
    connect(btn_leave_, &QPushButton::clicked, this, &MainWindow::leave_clicked);
    connect(btn_apply_, &QPushButton::clicked, this, &MainWindow::apply_comp_clicked);
    connect(chk_topmost_, &QCheckBox::toggled, this, &MainWindow::topmost_toggled);
    connect(btn_open_log_, &QPushButton::clicked, this, &MainWindow::open_log_clicked);
    connect(btn_panel_, &QPushButton::clicked, this, &MainWindow::open_panel_clicked);
    connect(btn_settings_, &QPushButton::clicked, this, &MainWindow::settings_clicked);
    name_widgets();
    keep_minimum_size();
    default_size_ = initial_size();
    resize(default_size_);
}

QSize MainWindow::initial_size() const {
    // The run log's minimum is two lines; the rows that may appear later are counted as shown.
    int tallest = layout()->totalMinimumSize().height() + 2 * txt_log_->line_height();
    if (row_custom_->isHidden()) tallest += row_custom_->sizeHint().height();
    const QSize wanted(WINDOW_WIDTH, std::max(WINDOW_HEIGHT, tallest));
    // A laptop's 768 px less its task bar holds the window whole; the run log gives way first.
    const QScreen* on = screen();
    if (!on) return wanted;
    const QSize room = on->availableGeometry().size() - QSize(0, WINDOW_FRAME_ALLOWANCE);
    return wanted.boundedTo(room).expandedTo(minimumSize());
}

void MainWindow::keep_minimum_size() {
    setMinimumSize(layout()->totalMinimumSize().expandedTo(QSize(WINDOW_MIN_WIDTH, WINDOW_MIN_HEIGHT)));
}

bool MainWindow::event(QEvent* event) {
    const bool handled = QWidget::event(event);
    // The layout has just been recomputed (a row shown or hidden, a font changed).
    if (event->type() == QEvent::LayoutRequest) keep_minimum_size();
    return handled;
}

QWidget* MainWindow::build_join_group(const FormValues& values) {
    auto* group = new QGroupBox(QStringLiteral("加入房间"), this);
    auto* column = bare_column(group);

    auto* server_row = new QWidget(group);
    auto* server_layout = new QHBoxLayout(server_row);
    server_layout->setContentsMargins(ROW_MARGIN_X, ROW_MARGIN_Y, ROW_MARGIN_X, ROW_MARGIN_Y);
    server_layout->setSpacing(0);
    QLabel* server_label = row_label(QStringLiteral("服务器"), server_row);
    server_layout->addWidget(server_label);
    cmb_server_ = new QComboBox(server_row);
    label_field(server_label, cmb_server_);
    for (const auto& [name, address] : SERVER_PRESETS)
        cmb_server_->addItem(QString::fromUtf8(name.data(), qsizetype(name.size())));
    cmb_server_->addItem(QString::fromUtf8(CHOICE_CUSTOM));
    cmb_server_->setCurrentText(values.server_choice);
    server_layout->addWidget(cmb_server_, 1);
    column->addWidget(server_row);

    auto custom = entry_row(group, QStringLiteral("地址"), values.server_custom, false, false);
    row_custom_ = custom.row;
    ent_server_ = custom.entry;
    column->addWidget(row_custom_);
    sync_server_row();

    // The room code (six characters) and its password share a row: a 768 px screen keeps four
    // lines of the run log with every row shown.
    const EntryRow room = entry_row(group, QStringLiteral("房间码"), values.room, false, true);
    ent_room_ = room.entry;
    static_cast<QHBoxLayout*>(room.row->layout())->addSpacing(ROW_MARGIN_X);
    ent_password_ = add_entry(room.row, row_label(QStringLiteral("口令"), room.row, 0), QString(), true, false);
    column->addWidget(room.row);
    // The nickname and the target program share a row, for the same reason.
    const EntryRow nickname = entry_row(group, QStringLiteral("昵称"), values.nickname, false, false);
    ent_nickname_ = nickname.entry;
    add_target(nickname.row, values.target_app);
    column->addWidget(nickname.row);

    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(ROW_MARGIN_X, 2, ROW_MARGIN_X, 8);
    buttons->setSpacing(4);
    btn_join_ = new QPushButton(QStringLiteral("加入房间"), group);
    btn_leave_ = new QPushButton(QStringLiteral("断开"), group);
    btn_leave_->setEnabled(false);
    buttons->addWidget(btn_join_, 1);
    buttons->addWidget(btn_leave_, 1);
    column->addLayout(buttons);
    return group;
}

void MainWindow::add_target(QWidget* row, const QString& value) {
    auto* layout = static_cast<QHBoxLayout*>(row->layout());
    layout->addSpacing(ROW_MARGIN_X);
    QLabel* label = row_label(QStringLiteral("目标程序"), row, 0);
    layout->addWidget(label);
    cmb_target_ = new ProgramBox(value, [this] { return list_programs_ ? list_programs_() : QStringList(); }, row);
    label_field(label, cmb_target_);
    layout->addWidget(cmb_target_, 1);
}

QWidget* MainWindow::build_status_group(bool rollback_available) {
    auto* group = new QGroupBox(QStringLiteral("状态"), this);
    auto* column = bare_column(group);
    // The group's own margins frame its lines; 2 px more above and below leave the run log a
    // fourth line of Chinese text on a 768 px screen.
    column->addSpacing(2);
    lbl_conn_ = centred_label(QStringLiteral("连接状态"), QStringLiteral("未连接"), group);
    lbl_conn_->setFont(make_font(UI_FONT_LARGE));
    set_text_colour(lbl_conn_, QString::fromUtf8(COLOR_RED));
    column->addWidget(lbl_conn_);
    lbl_clock_ = centred_label(QStringLiteral("时钟"), QStringLiteral("时钟：未同步"), group);
    // A long clock line (a far-off clock) must not widen the window; it stays centred.
    lbl_clock_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    // Each clock answer changes the line: repaint it without laying out the window.
    column->addWidget(new SteadySlot(lbl_clock_, group));
    lbl_foreground_ = centred_label(QStringLiteral("目标程序"), QStringLiteral("目标程序：未设置"), group);
    // A long program name must not widen the window.
    lbl_foreground_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    column->addWidget(lbl_foreground_);
    column->addSpacing(2);
    build_update_row(group, column, rollback_available);
    return group;
}

void MainWindow::build_update_row(QWidget* group, QVBoxLayout* column, bool rollback_available) {
    lbl_update_ = new ClickableLabel(QStringLiteral("当前版本 v%1").arg(QString::fromUtf8(APP_VERSION)), group,
                                     [this] { emit update_line_clicked(); });
    lbl_update_->setAlignment(Qt::AlignCenter);
    lbl_update_->setFont(make_font(UI_FONT));
    lbl_update_->setCursor(Qt::PointingHandCursor);
    // A long version line must not widen the window.
    lbl_update_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    set_text_colour(lbl_update_, QString::fromUtf8(COLOR_UPDATE_IDLE));
    column->addWidget(lbl_update_);
    column->addSpacing(2);

    // A download's bar stands between the two buttons, so that it takes no line of its own.
    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 0, 0, 2);
    buttons->setSpacing(6);
    buttons->addStretch(1);
    btn_check_update_ = new QPushButton(QStringLiteral("检查更新"), group);
    buttons->addWidget(btn_check_update_);
    row_progress_ = new QWidget(group);
    auto* bar_row = new QHBoxLayout(row_progress_);
    bar_row->setContentsMargins(0, 0, 0, 0);
    prg_update_ = new QProgressBar(row_progress_);
    prg_update_->setRange(0, 100);
    prg_update_->setMinimumWidth(60);
    prg_update_->setTextVisible(false);
    prg_update_->setFixedHeight(10);  // slim, like the line above it
    bar_row->addWidget(prg_update_);
    row_progress_->hide();
    buttons->addWidget(row_progress_, 100);  // while shown, the bar takes the room between
    btn_rollback_ = new QPushButton(QStringLiteral("回退上一版本"), group);
    btn_rollback_->setEnabled(rollback_available);
    buttons->addWidget(btn_rollback_);
    buttons->addStretch(1);
    column->addLayout(buttons);
}

void MainWindow::show_update_progress(int percent) {
    if (row_progress_->isHidden()) row_progress_->show();
    prg_update_->setValue(std::clamp(percent, 0, 100));
}

void MainWindow::hide_update_progress() {
    if (!row_progress_->isHidden()) row_progress_->hide();
}

bool MainWindow::update_progress_shown() const { return !row_progress_->isHidden(); }

QWidget* MainWindow::build_countdown_group() {
    auto* group = new QGroupBox(QStringLiteral("指令倒计时"), this);
    auto* column = bare_column(group);
    column->addSpacing(6);
    lbl_countdown_ = centred_label(QStringLiteral("指令倒计时"), QStringLiteral("—"), group);
    lbl_countdown_->setFont(make_font(COUNTDOWN_FONT));
    // Chinese glyphs come from a taller fallback font; reserve their height from the start so
    // the window does not grow when the first command arrives.
    lbl_countdown_->setText(QStringLiteral("起播执行中 0.0s"));
    lbl_countdown_->setMinimumHeight(lbl_countdown_->sizeHint().height());
    lbl_countdown_->setText(QStringLiteral("—"));
    set_text_colour(lbl_countdown_, QString::fromUtf8(COLOR_DARK));
    column->addWidget(lbl_countdown_);
    column->addSpacing(6);
    return group;
}

QWidget* MainWindow::build_log_group() {
    auto* group = new QGroupBox(QStringLiteral("运行日志"), this);
    auto* column = bare_column(group);
    column->setContentsMargins(6, 6, 6, 6);
    txt_log_ = new RunLogView(group);
    txt_log_->setTabChangesFocus(true);  // reachable by Tab to be read, and left by Tab
    column->addWidget(txt_log_);
    return group;
}

void MainWindow::sync_server_row() {
    row_custom_->setVisible(cmb_server_->currentText() == QString::fromUtf8(CHOICE_CUSTOM));
}

void MainWindow::closeEvent(QCloseEvent* event) {
    emit close_requested();
    event->accept();
}

void MainWindow::name_widgets() {
    const std::pair<QWidget*, const char*> named[] = {
        {cmb_server_, "cmb_server"},       {row_custom_, "row_custom"},
        {ent_server_, "ent_server"},       {ent_room_, "ent_room"},
        {ent_password_, "ent_password"},   {ent_nickname_, "ent_nickname"},
        {cmb_target_, "cmb_target"},       {btn_join_, "btn_join"},
        {btn_leave_, "btn_leave"},         {lbl_conn_, "lbl_conn"},
        {lbl_clock_, "lbl_clock"},         {lbl_comp_, "lbl_comp"},
        {lbl_foreground_, "lbl_foreground"}, {lbl_countdown_, "lbl_countdown"},
        {btn_ready_, "btn_ready"},         {spn_comp_, "spn_comp"},
        {btn_apply_, "btn_apply"},         {chk_topmost_, "chk_topmost"},
        {btn_open_log_, "btn_open_log"},   {btn_panel_, "btn_panel"},
        {btn_settings_, "btn_settings"},   {txt_log_, "txt_log"},
        {lbl_update_, "lbl_update"},       {btn_check_update_, "btn_check_update"},
        {btn_rollback_, "btn_rollback"},   {prg_update_, "prg_update"},
    };
    for (const auto& [widget, name] : named) widget->setObjectName(QString::fromLatin1(name));
}

JoinForm MainWindow::form() const {
    JoinForm form;
    form.server_choice = cmb_server_->currentText().toStdString();
    form.server_custom = ent_server_->text().toStdString();
    form.room = ent_room_->text().toStdString();
    form.password = ent_password_->text().toStdString();
    form.nickname = ent_nickname_->text().toStdString();
    form.target_app = target_text().toStdString();
    form.compensation_ms = compensation();
    return form;
}

QString MainWindow::target_text() const { return cmb_target_->program(); }

std::optional<std::int64_t> MainWindow::compensation() const { return spn_comp_->value(); }

bool MainWindow::keep_on_top_checked() const { return chk_topmost_->isChecked(); }

QString MainWindow::connection_text() const { return lbl_conn_->text(); }

void MainWindow::set_joined(bool joined) {
    btn_join_->setEnabled(!joined);
    btn_leave_->setEnabled(joined);
    cmb_target_->setEnabled(!joined);  // the engine keeps the target it joined with
}

void MainWindow::set_connection(const QString& text, const QString& colour) {
    lbl_conn_->setText(text);
    set_text_colour(lbl_conn_, colour);
}

void MainWindow::set_clock_line(const QString& text) { lbl_clock_->setText(text); }

void MainWindow::set_compensation_line(const QString& ms) {
    lbl_comp_->setText(QStringLiteral("补偿值：%1ms").arg(ms));
}

void MainWindow::show_compensation(const QString& ms) {
    spn_comp_->set_text(ms);
    set_compensation_line(ms);
}

void MainWindow::set_foreground_line(const QString& text, const QString& colour) {
    if (lbl_foreground_->text() != text) lbl_foreground_->setText(text);
    set_text_colour(lbl_foreground_, colour);
}

void MainWindow::set_countdown(const QString& text, const QString& colour) {
    if (lbl_countdown_->text() != text) lbl_countdown_->setText(text);
    set_text_colour(lbl_countdown_, colour);
}

void MainWindow::set_ready_look(bool ready) {
    btn_ready_->configure({.text = ready ? QStringLiteral("已就绪（点击取消）") : QStringLiteral("我已就绪"),
                           .background = QString::fromUtf8(ready ? COLOR_READY_ON : COLOR_READY)});
}

void MainWindow::append_log(const QString& text) { txt_log_->append_entry(text); }

void MainWindow::set_update_line(const QString& text, const QString& colour) {
    lbl_update_->setText(text);
    set_text_colour(lbl_update_, colour);
}

void MainWindow::set_check_update_enabled(bool enabled) { btn_check_update_->setEnabled(enabled); }

void MainWindow::set_rollback_enabled(bool enabled) { btn_rollback_->setEnabled(enabled); }

void MainWindow::set_keep_on_top(bool on) {
    const bool shown = isVisible();
    setWindowFlag(Qt::WindowStaysOnTopHint, on);
    // Changing a window flag hides a shown window.
    if (shown) show();
}

}  // namespace velanto
