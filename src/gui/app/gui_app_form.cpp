// The join form's handlers and the other controls of the main window.
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "agent/keys/keysender.h"
#include "agent/log/logsetup.h"
#include "agent/net/server_address.h"
#include "agent/system/platform.h"
#include "gui/app/gui_app.h"
#include "gui/controls/comp_spin.h"
#include "gui/controls/ready_button.h"
#include "gui/platform/beep.h"
#include "gui/platform/open_log.h"
#include "gui/settings/settings.h"
#include "gui/startup/unavailable_key.h"
#include "gui/style/constants.h"
#include "gui/window/main_window.h"
#include "gui/window/target_row.h"

namespace velanto {

namespace {

// Said once per join: the password is part of the join message, which ws:// sends in the clear.
constexpr char UNENCRYPTED_PASSWORD_TEXT[] =
    "房间密码经 ws:// 明文传输，同一网络中的他人可能看到；改用 wss:// 地址可避免";

std::string text_of(const QString& text) { return text.toStdString(); }

constexpr int ROOM_CODE_CHARS = 6;

}  // namespace

QString join_room_code(const QString& typed) { return typed.trimmed().toUpper(); }

QString room_code_warning(const QString& room) {
    // Characters, not UTF-16 units.
    if (room.toUcs4().size() != ROOM_CODE_CHARS) return QStringLiteral("房间码必须是 6 位");
    return {};
}

bool GuiApp::warn(const QString& text) {
    return deps_.boxes->show(window_, {BoxKind::Warning, QString::fromUtf8(APP_NAME), text});
}

void GuiApp::join() {
    const QString choice = window_->cmb_server()->currentText();
    std::string address = preset_address(text_of(choice));
    QString label = choice;
    if (address.empty()) {
        label = window_->ent_server()->text().trimmed();
        address = text_of(label);
        if (address.empty()) {
            warn(QStringLiteral("请输入自定义服务器地址"));
            return;
        }
    }
    const QString room = join_room_code(window_->ent_room()->text());
    const QString nickname = window_->ent_nickname()->text().trimmed();
    if (room.isEmpty() || nickname.isEmpty()) {
        warn(QStringLiteral("请填写房间码和昵称"));
        return;
    }
    if (const QString warning = room_code_warning(room); !warning.isEmpty()) {
        warn(warning);
        return;
    }
    // Read before anything is saved or created, so that a bad value changes nothing.
    const auto compensation = window_->spn_comp()->value();
    if (!compensation) {
        warn(QStringLiteral("补偿值必须是整数毫秒"));
        return;
    }

    save_cfg();
    share_->pending.clear();
    key_sender_ = create_key_sender();

    AgentEngine::Options options;
    options.server_url = address;
    options.room_code = text_of(room);
    options.nickname = text_of(nickname);
    const QString password = window_->ent_password()->text().trimmed();
    if (!password.isEmpty()) options.password = text_of(password);
    options.key_sender = key_sender_;
    options.actions = prepare_actions();
    options.on_event = engine_emit_fn();
    options.beep_fn = make_beep_fn();
    options.compensation_ms = static_cast<double>(*compensation);
    const std::string target = typed_target();
    if (!target.empty()) {
        options.target_app = target;
        options.foreground = foreground();
    }
    auto engine = AgentEngine::create(std::move(options));
    if (deps_.prepare_engine) deps_.prepare_engine(*engine);
    set_engine(engine);
    // A background thread: nobody waits for it, the engine keeps itself alive while it runs.
    start_engine_thread(std::move(engine)).detach();

    window_->btn_join()->setEnabled(false);
    window_->btn_leave()->setEnabled(true);
    window_->cmb_target()->setEnabled(false);  // the engine keeps the target it joined with
    start_foreground_watch(target);
    append_log(QStringLiteral("正在通过「%1」加入房间 %2 ...").arg(label, room));
    if (!target.empty())
        append_log(QStringLiteral("目标程序：%1（到点前切换到前台，不在前台时不按键）").arg(QString::fromStdString(target)));
    if (!password.isEmpty() && ServerAddress(address).websocket_url().starts_with("ws://")) {
        log_warning(UNENCRYPTED_PASSWORD_TEXT);
        append_log(QString::fromUtf8(UNENCRYPTED_PASSWORD_TEXT));
    }
}

std::shared_ptr<KeyPresser> GuiApp::create_key_sender() {
    try {
        if (deps_.make_key_sender) return deps_.make_key_sender();
        return std::make_shared<KeySender>(/*dry_run=*/false);
    } catch (const KeySendError& e) {
        log_warning(std::string("按键注入不可用: ") + e.what());
        if (!told_keys_unavailable_) {
            told_keys_unavailable_ = true;
            append_log(QStringLiteral("本系统无法注入按键（%1），指令到点时不会按下空格")
                           .arg(QString::fromUtf8(e.what())));
        }
        return std::make_shared<UnavailableKeySender>(e.what());
    }
}

void GuiApp::leave() {
    if (auto engine = this->engine()) {
        engine->disconnect();
        set_engine(nullptr);
    }
    share_->pending.clear();
    // Every new engine starts not ready; the button says so too.
    ready_ = false;
    show_ready_look();
    window_->btn_join()->setEnabled(true);
    window_->btn_leave()->setEnabled(false);
    window_->cmb_target()->setEnabled(true);
    stop_foreground_watch();
    set_conn(QStringLiteral("未连接"), QString::fromUtf8(COLOR_RED));
    append_log(QStringLiteral("已断开连接"));
}

void GuiApp::toggle_ready() {
    const auto engine = this->engine();
    if (!engine) return;
    ready_ = !ready_;
    engine->set_ready(ready_);
    show_ready_look();
    update_panel();
}

void GuiApp::show_ready_look() {
    window_->btn_ready()->configure(
        {.text = ready_ ? QStringLiteral("已就绪（点击取消）") : QStringLiteral("我已就绪"),
         .background = QString::fromUtf8(ready_ ? COLOR_READY_ON : COLOR_READY)});
}

void GuiApp::apply_comp() {
    const auto value = window_->spn_comp()->value();
    if (!value) {
        warn(QStringLiteral("补偿值必须是整数毫秒"));
        return;
    }
    if (auto engine = this->engine()) engine->set_compensation(*value);
    cfg_["compensation"] = *value;
    save_config(cfg_);
    window_->lbl_comp()->setText(QStringLiteral("补偿值：%1ms").arg(*value));
}

void GuiApp::toggle_topmost() {
    const bool on = window_->chk_topmost()->isChecked();
    const bool shown = window_->isVisible();
    window_->setWindowFlag(Qt::WindowStaysOnTopHint, on);
    // Changing a window flag hides a shown window.
    if (shown) window_->show();
    cfg_["topmost"] = on;
    save_config(cfg_);
}

void GuiApp::open_log() {
    if (auto error = open_log_location(log_path_, platform_id(), system_win_shell_api())) {
        const QString path = QDir::toNativeSeparators(QString::fromStdU16String(log_path_.u16string()));
        deps_.boxes->show(window_, {BoxKind::Error, QString::fromUtf8(APP_NAME),
                                    QStringLiteral("无法打开日志目录：\n%1\n\n日志路径：%2")
                                        .arg(QString::fromStdString(*error), path)});
    }
}

void GuiApp::save_cfg() {
    cfg_["server_preset"] = text_of(window_->cmb_server()->currentText());
    cfg_["server_custom"] = text_of(window_->ent_server()->text().trimmed());
    cfg_["room"] = text_of(join_room_code(window_->ent_room()->text()));
    cfg_["nickname"] = text_of(window_->ent_nickname()->text().trimmed());
    // Written only once a target is typed: a file without the key means no target, as before.
    if (const std::string target = typed_target(); !target.empty())
        cfg_["target_app"] = target;
    else
        cfg_.erase("target_app");
    cfg_.erase("server");
    save_config(cfg_);
}

}  // namespace velanto
