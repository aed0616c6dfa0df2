#pragma once
// A bare WebSocket client on the test thread for the room server's tests: exact messages in, each
// answer with the moment it arrived.

#include <QCoreApplication>
#include <QEventLoop>
#include <QWebSocket>

#include <chrono>
#include <deque>
#include <functional>
#include <string>

#include "agent/clock/timeutil.h"
#include "agent/json/json.h"
#include "roomserver/roomserver.h"

namespace velanto::fixture {

inline bool spin_until(const std::function<bool()>& done, double timeout_s = 5.0) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

class WsClient {
  public:
    struct Arrival {
        Json msg;
        double at_ms = 0;  // now_ms() when it arrived
    };

    explicit WsClient(const std::string& http_url) {
        QObject::connect(&ws_, &QWebSocket::textMessageReceived, [this](const QString& text) {
            inbox_.push_back({Json::parse(text.toStdString(), nullptr, false), now_ms()});
        });
        QObject::connect(&ws_, &QWebSocket::disconnected, [this] { closed_ = true; });
        ws_.open(QUrl(QString::fromStdString("ws" + http_url.substr(4) + "/ws")));
        spin_until([this] { return ws_.state() == QAbstractSocket::ConnectedState || closed_; });
    }
    bool connected() const { return ws_.state() == QAbstractSocket::ConnectedState; }
    bool closed() const { return closed_; }
    void send(const Json& msg) { ws_.sendTextMessage(QString::fromStdString(msg.dump())); }
    // The next message, or a null one when none comes in time.
    Arrival next(double timeout_s = 5.0) {
        if (!spin_until([this] { return !inbox_.empty(); }, timeout_s)) return {};
        Arrival a = inbox_.front();
        inbox_.pop_front();
        return a;
    }
    bool wait_closed(double timeout_s = 5.0) {
        return spin_until([this] { return closed_; }, timeout_s);
    }

  private:
    QWebSocket ws_;
    std::deque<Arrival> inbox_;
    bool closed_ = false;
};

}  // namespace velanto::fixture
