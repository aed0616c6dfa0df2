/*
 * Asks the desktop's session bus and then login1 on the system bus to keep the machine awake, and
 * turns the three answers into one token and one log text. begin_hold opens two private
 * connections, reduces each reply to a ServiceAnswer and stores what was granted in held_ under a
 * new token. end_hold takes that entry out again and releases its parts. The session connection
 * must stay open while the screen saver or the portal holds, whereas login1 needs nothing but the
 * descriptor. The mutex guards the map and the token counter, not the bus calls.
 */
#include "agent/realtime/joined_hold_dbus.h"

#include <fcntl.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QVariantMap>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <string_view>
#include <utility>

#include "agent/system/environment.h"

namespace velanto {

namespace {

using enum ServiceAnswer;

constexpr char SCREEN_SAVER_SERVICE[] = "org.freedesktop.ScreenSaver";
constexpr char SCREEN_SAVER_PATH[] = "/org/freedesktop/ScreenSaver";
constexpr char PORTAL_SERVICE[] = "org.freedesktop.portal.Desktop";
constexpr char PORTAL_PATH[] = "/org/freedesktop/portal/desktop";
constexpr char PORTAL_INHIBIT[] = "org.freedesktop.portal.Inhibit";
constexpr char PORTAL_REQUEST[] = "org.freedesktop.portal.Request";
// Must stay an unsigned 32-bit value (12): Qt derives the argument's D-Bus type from the C++ type,
// and the portal expects "u".
constexpr std::uint32_t PORTAL_SUSPEND_AND_IDLE = 4 | 8;
constexpr char LOGIN1_SERVICE[] = "org.freedesktop.login1";
constexpr char LOGIN1_PATH[] = "/org/freedesktop/login1";
constexpr char LOGIN1_MANAGER[] = "org.freedesktop.login1.Manager";
constexpr char SYSTEM_BUS_DEFAULT[] = "unix:path=/var/run/dbus/system_bus_socket";

// A path as a D-Bus address value: bytes outside the plain set written as %XX.
std::string address_value(const std::string& path) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : path) {
        // A space (0x20) is not in the set and becomes "%20": high half 2, low half 0. The
        // unsigned char keeps bytes from 0x80 up from turning into negative indexes into HEX.
        if (std::isalnum(c) || std::string_view("-_/.\\*").find(static_cast<char>(c)) != std::string_view::npos) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 0xf];
        }
    }
    return out;
}

// Where a client finds the session bus: the environment's address, else the user's runtime
// directory. No autolaunch: that would start a bus of our own, which no desktop listens to.
std::string session_bus_address() {
    std::string address = environment_variable("DBUS_SESSION_BUS_ADDRESS");
    if (!address.empty()) return address;
    const std::string runtime = environment_variable("XDG_RUNTIME_DIR");
    std::error_code error;
    // The overload with an error code does not throw on an unreadable path; that counts as no bus.
    // The empty result makes open_bus return an unconnected connection.
    if (runtime.empty() || !std::filesystem::exists(runtime + "/bus", error)) return {};
    return "unix:path=" + address_value(runtime + "/bus");
}

std::string system_bus_address() {
    const std::string address = environment_variable("DBUS_SYSTEM_BUS_ADDRESS");
    return address.empty() ? SYSTEM_BUS_DEFAULT : address;
}

// A connection of our own, under a name no other part of the program uses; closed by
// close_bus, whether it connected or not.
QDBusConnection open_bus(const std::string& address, const std::string& name) {
    // Constructing by name attaches to an existing connection of that name; as none was opened,
    // isConnected() is false and the caller keeps NO_BUS.
    if (address.empty()) return QDBusConnection(QString::fromStdString(name));
    return QDBusConnection::connectToBus(QString::fromStdString(address), QString::fromStdString(name));
}

void close_bus(const std::string& name) { QDBusConnection::disconnectFromBus(QString::fromStdString(name)); }

// Sorts a reply into what begin_hold acts on. HELD also promises that the arguments match
// `signature`, so the caller may read at(0) without checking: "u" is a 32-bit number, "o" an
// object path, "h" a file descriptor. A reply of another shape is BAD_ANSWER.
ServiceAnswer answer_of(const QDBusMessage& reply, const char* signature) {
    if (reply.type() == QDBusMessage::ReplyMessage)
        return reply.signature() == QLatin1String(signature) ? HELD : BAD_ANSWER;
    const QString error = reply.errorName();
    if (error == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ||
        error == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner"))
        return NO_SERVICE;
    if (error == QLatin1String("org.freedesktop.DBus.Error.NoReply") ||
        error == QLatin1String("org.freedesktop.DBus.Error.Timeout"))
        return NO_ANSWER;
    if (error == QLatin1String("org.freedesktop.DBus.Error.Disconnected")) return NO_BUS;
    // Any other error name, such as AccessDenied, counts as a refusal, which for the screen saver
    // leads on to the portal.
    return REFUSED;
}

// `held` is the text for success; the failures are worded from the bus or service name. NOT_ASKED
// yields an empty text.
std::string describe_answer(ServiceAnswer answer, const std::string& bus, const std::string& service,
                             const std::string& held) {
    switch (answer) {
        case HELD: return held;
        case NO_BUS: return bus + "不可用";
        case NO_SERVICE: return service + "：服务不存在";
        case NO_ANSWER: return service + "：无应答";
        case REFUSED: return service + "：拒绝";
        case BAD_ANSWER: return service + "：应答无效";
        case NOT_ASKED: break;
    }
    return {};
}

}  // namespace

// The calls run one after another on the joining thread. With the default timeout, a silent screen
// saver and a silent login1 cost about 2000 ms together, since NO_ANSWER does not lead on to the
// portal.
HoldAnswer DbusHold::begin_hold() {
    // Qt's connection names are shared by the whole process, so the counter is shared by all
    // DbusHold objects. The first begin uses velanto-hold-1 for the session and velanto-hold-2 for
    // the system bus.
    static std::atomic<std::int64_t> connections{0};
    Held held;
    held.session_connection = "velanto-hold-" + std::to_string(++connections);
    const std::string system_connection = "velanto-hold-" + std::to_string(++connections);
    const QString app = QString::fromUtf8(HOLD_APP_NAME);
    const QString reason = QString::fromUtf8(HOLD_REASON);

    // The screen saver and the portal hold while this connection lives: a service lets go of a
    // client that leaves the bus.
    DbusHoldOutcome outcome;
    // Stands unless the connection succeeds and a real answer replaces it.
    outcome.screen_saver = NO_BUS;
    QDBusConnection session = open_bus(session_bus_address(), held.session_connection);
    if (session.isConnected()) {
        auto call = QDBusMessage::createMethodCall(SCREEN_SAVER_SERVICE, SCREEN_SAVER_PATH,
                                                   SCREEN_SAVER_SERVICE, QStringLiteral("Inhibit"));
        call << app << reason;
        const QDBusMessage reply = session.call(call, QDBus::Block, timeout_ms_);
        outcome.screen_saver = answer_of(reply, "u");
        // An optional, so that a cookie of 0 still counts as one to give back.
        if (outcome.screen_saver == HELD) held.cookie = reply.arguments().at(0).toUInt();
        // A sandbox or a desktop without the screen saver's service offers the portal.
        if (outcome.screen_saver == NO_SERVICE || outcome.screen_saver == REFUSED) {
            auto ask = QDBusMessage::createMethodCall(PORTAL_SERVICE, PORTAL_PATH, PORTAL_INHIBIT,
                                                      QStringLiteral("Inhibit"));
            ask << QString() << PORTAL_SUSPEND_AND_IDLE << QVariantMap{{QStringLiteral("reason"), reason}};
            const QDBusMessage answer = session.call(ask, QDBus::Block, timeout_ms_);
            outcome.portal = answer_of(answer, "o");
            if (outcome.portal == HELD)
                held.portal_request = answer.arguments().at(0).value<QDBusObjectPath>().path().toStdString();
        }
    }
    // Nothing is held through this connection, so it need not stay open. After a timeout, closing
    // it also drops a grant that arrives late.
    if (outcome.screen_saver != HELD && outcome.portal != HELD) close_bus(held.session_connection);

    // login1 holds while its descriptor is open; the connection is not needed for that.
    outcome.login1 = NO_BUS;
    QDBusConnection system = open_bus(system_bus_address(), system_connection);
    if (system.isConnected()) {
        auto call = QDBusMessage::createMethodCall(LOGIN1_SERVICE, LOGIN1_PATH, LOGIN1_MANAGER,
                                                   QStringLiteral("Inhibit"));
        // "block" forbids idling and sleeping for as long as the lock exists; login1's other mode,
        // "delay", would merely postpone sleep for a short time.
        call << QStringLiteral("idle:sleep") << app << reason << QStringLiteral("block");
        const QDBusMessage reply = system.call(call, QDBus::Block, timeout_ms_);
        outcome.login1 = answer_of(reply, "h");
        if (outcome.login1 == HELD) {
            const auto fd = reply.arguments().at(0).value<QDBusUnixFileDescriptor>();
            // Our own copy, kept from child processes; Qt's closes with the reply.
            held.sleep_fd = fd.isValid() ? fcntl(fd.fileDescriptor(), F_DUPFD_CLOEXEC, 0) : -1;
            // HELD must mean there is a descriptor to close later, so a failed copy is reported as
            // a bad answer.
            if (held.sleep_fd < 0) outcome.login1 = BAD_ANSWER;
        }
    }
    close_bus(system_connection);

    std::string what = describe_dbus_hold(outcome);
    // One grant out of three is enough for a token. Real tokens start at 1, so the 0 returned here
    // matches no entry.
    if (outcome.screen_saver != HELD && outcome.portal != HELD && outcome.login1 != HELD)
        return {false, 0, std::move(what)};
    // Locked after the bus calls, so a slow service does not block other threads in begin_hold or
    // end_hold.
    std::lock_guard lock(mutex_);
    const std::int64_t token = next_token_++;
    held_.emplace(token, std::move(held));
    return {true, token, std::move(what)};
}

void DbusHold::end_hold(std::int64_t token) noexcept {
    try {
        Held held;
        {
            // The entry leaves the map under the lock, so a second call with the same token finds
            // nothing and cannot close a descriptor number that has since been reused.
            std::lock_guard lock(mutex_);
            const auto it = held_.find(token);
            if (it == held_.end()) return;
            held = std::move(it->second);
            held_.erase(it);
        }
        // Comes first because it needs no bus: login1 lets go even if the calls below time out or
        // throw.
        if (held.sleep_fd >= 0) ::close(held.sleep_fd);
        // Finds the connection left open by begin_hold. If login1 alone held, that one is already
        // closed, but then cookie and portal_request are empty and no call is made.
        QDBusConnection session(QString::fromStdString(held.session_connection));
        if (held.cookie) {
            auto call = QDBusMessage::createMethodCall(SCREEN_SAVER_SERVICE, SCREEN_SAVER_PATH,
                                                       SCREEN_SAVER_SERVICE, QStringLiteral("UnInhibit"));
            call << *held.cookie;
            session.call(call, QDBus::Block, timeout_ms_);
        }
        if (!held.portal_request.empty()) {
            // The portal's hold ends by calling Close on the request object whose path it
            // returned, not on the portal's own path.
            session.call(QDBusMessage::createMethodCall(PORTAL_SERVICE,
                                                        QString::fromStdString(held.portal_request),
                                                        PORTAL_REQUEST, QStringLiteral("Close")),
                         QDBus::Block, timeout_ms_);
        }
        // Leaving the bus also releases whatever an answer that never came left held.
        close_bus(held.session_connection);
    } catch (...) {
    }
}

// A portal that holds hides the screen saver's failure, since the screen is covered either way.
// Otherwise both are told: NO_SERVICE, then NO_ANSWER from the portal, with login1 held, gives
// "屏幕保护服务：服务不存在；桌面门户：无应答；login1 已阻止空闲和睡眠".
std::string describe_dbus_hold(const DbusHoldOutcome& outcome) {
    std::string text;
    if (outcome.portal == HELD) {
        text = "桌面门户已抑制空闲和睡眠";
    } else {
        text = describe_answer(outcome.screen_saver, "会话总线", "屏幕保护服务", "屏幕保护已抑制");
        if (outcome.portal != NOT_ASKED)
            text += "；" + describe_answer(outcome.portal, "会话总线", "桌面门户", "");
    }
    return text + "；" + describe_answer(outcome.login1, "系统总线", "login1", "login1 已阻止空闲和睡眠");
}

}  // namespace velanto
