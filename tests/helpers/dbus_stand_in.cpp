// Stands in for a desktop's D-Bus services on a private bus: the screen saver, login1's manager
// and the desktop portal's Inhibit, as far as the joined hold uses them. Prints "ready" once
// its names are taken, then one line per call it gets and one when a login1 descriptor it
// handed out is closed by every holder.
//
// Usage: dbus_stand_in <bus address> <services> [silent]
//   services: a comma list of screensaver, login1, portal
//   silent: takes every call and never answers

#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QDBusVirtualObject>
#include <QSocketNotifier>
#include <QStringList>
#include <QVariantMap>

#include <cstdio>

namespace {

void print(const QString& line) {
    std::fputs((line + QLatin1Char('\n')).toUtf8().constData(), stdout);
    std::fflush(stdout);
}

QString joined(const QList<QVariant>& args) {
    QStringList parts;
    for (const QVariant& arg : args) {
        if (arg.userType() == qMetaTypeId<QDBusArgument>())  // the portal's options
            parts << QStringLiteral("reason=") + qdbus_cast<QVariantMap>(arg).value(QStringLiteral("reason")).toString();
        else
            parts << arg.toString();
    }
    return parts.join(QLatin1Char('|'));
}

class Services final : public QDBusVirtualObject {
public:
    explicit Services(bool silent) : silent_(silent) {}

    QString introspect(const QString&) const override { return {}; }

    bool handleMessage(const QDBusMessage& call, const QDBusConnection& bus) override {
        const QString name = call.interface().section(QLatin1Char('.'), -1) + QLatin1Char('.') + call.member();
        QString line = name + QLatin1Char(' ') + joined(call.arguments());
        if (silent_) {
            print(line);
            return true;  // no answer ever comes
        }
        QDBusMessage reply;
        if (name == QLatin1String("ScreenSaver.Inhibit")) {
            const uint cookie = next_cookie_++;
            reply = call.createReply(QVariant::fromValue(cookie));
            line += QStringLiteral(" -> ") + QString::number(cookie);
        } else if (name == QLatin1String("ScreenSaver.UnInhibit") || name == QLatin1String("Request.Close")) {
            if (name == QLatin1String("Request.Close")) line = name + QLatin1Char(' ') + call.path();
            reply = call.createReply();
        } else if (name == QLatin1String("Manager.Inhibit")) {
            reply = call.createReply(QVariant::fromValue(QDBusUnixFileDescriptor(watched_pipe())));
        } else if (name == QLatin1String("Inhibit.Inhibit")) {
            const QString handle = QStringLiteral("/org/freedesktop/portal/desktop/request/stand_in/t%1").arg(next_cookie_++);
            reply = call.createReply(QVariant::fromValue(QDBusObjectPath(handle)));
            line += QStringLiteral(" -> ") + handle;
        } else {
            reply = call.createErrorReply(QDBusError::UnknownMethod, name);
        }
        print(line);
        bus.send(reply);
        // The reply holds its own copy of a descriptor: ours is closed now.
        if (write_end_ >= 0) {
            ::close(write_end_);
            write_end_ = -1;
        }
        return true;
    }

private:
    // The write end of a pipe, whose read end reports when every copy of it is closed.
    int watched_pipe() {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return -1;
        write_end_ = ends[1];
        auto* notifier = new QSocketNotifier(ends[0], QSocketNotifier::Read, this);
        QObject::connect(notifier, &QSocketNotifier::activated, notifier, [notifier, fd = ends[0]] {
            char byte;
            if (::read(fd, &byte, 1) > 0) return;
            print(QStringLiteral("login1 descriptor closed"));
            notifier->setEnabled(false);
            ::close(fd);
        });
        return write_end_;
    }

    const bool silent_;
    uint next_cookie_ = 7;
    int write_end_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 3) {
        std::fputs("usage: dbus_stand_in <bus address> <services> [silent]\n", stderr);
        return 2;
    }
    QDBusConnection bus = QDBusConnection::connectToBus(args[1], QStringLiteral("stand-in"));
    if (!bus.isConnected()) {
        std::fputs("the bus did not answer\n", stderr);
        return 1;
    }
    const bool silent = args.size() > 3 && args[3] == QLatin1String("silent");
    struct Service {
        const char* key;
        const char* name;
        const char* path;
    };
    const Service known[] = {
        {"screensaver", "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver"},
        {"login1", "org.freedesktop.login1", "/org/freedesktop/login1"},
        {"portal", "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop"},
    };
    for (const QString& key : args[2].split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        bool found = false;
        for (const Service& s : known) {
            if (key != QLatin1String(s.key)) continue;
            found = true;
            // Below the portal's object live its requests.
            if (!bus.registerVirtualObject(QLatin1String(s.path), new Services(silent), QDBusConnection::SubPath) ||
                !bus.registerService(QLatin1String(s.name))) {
                std::fprintf(stderr, "cannot offer %s\n", s.name);
                return 1;
            }
        }
        if (!found) {
            std::fprintf(stderr, "unknown service %s\n", key.toUtf8().constData());
            return 2;
        }
    }
    print(QStringLiteral("ready"));
    return app.exec();
}
