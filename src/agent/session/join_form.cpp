/*
 * Turns the typed form into a request in one pass and returns the first warning it meets. Texts
 * are trimmed before they are tested, so blanks alone count as empty, and the room code is
 * measured in the form that is sent. Nothing is stored here, so a refusal leaves no trace.
 */
#include "agent/session/join_form.h"

#include <QList>
#include <QString>

#include "agent/session/server_presets.h"

namespace velanto {

namespace {

// Qt's trim and upper case: the form's texts come from Qt's entries, with their Unicode rules.
QString qt_text(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

std::string entry_text(const std::string& typed) { return qt_text(typed).trimmed().toStdString(); }

std::string join_room_code(const std::string& typed) { return qt_text(typed).trimmed().toUpper().toStdString(); }

// Counting in UTF-32 makes a character beyond the BMP one, where QString::size() would give two.
std::string room_code_warning(const std::string& room) {
    // Characters, not bytes.
    if (qt_text(room).toUcs4().size() != ROOM_CODE_CHARS) return "房间码必须是 " + std::to_string(ROOM_CODE_CHARS) + " 位";
    return {};
}

std::variant<JoinRequest, std::string> check_join_form(const JoinForm& form) {
    JoinRequest request;
    std::string address = preset_address(form.server_choice);
    request.server_label = form.server_choice;
    // Empty for the custom choice and for an unknown name alike, so both take the typed address.
    if (address.empty()) {
        address = entry_text(form.server_custom);
        request.server_label = address;
        if (address.empty()) return std::string("请输入自定义服务器地址");
    }
    request.server = address;
    request.room = join_room_code(form.room);
    request.nickname = entry_text(form.nickname);
    if (request.room.empty() || request.nickname.empty()) return std::string("请填写房间码和昵称");
    if (std::string warning = room_code_warning(request.room); !warning.empty()) return warning;
    if (!form.compensation_ms) return std::string("补偿值必须是整数毫秒");
    request.compensation_ms = *form.compensation_ms;
    if (std::string password = entry_text(form.password); !password.empty()) request.password = std::move(password);
    request.target_app = entry_text(form.target_app);
    return request;
}

}  // namespace velanto
