#pragma once
// Shared parts of the window tests: a throw-away application data directory (through HOME),
// message boxes that record what they were asked and answer as told, waiting on the UI thread
// while its event loop runs, and a window controller built in that directory.

#include <QApplication>
#include <QByteArray>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/log/logsetup.h"
#include "agent/session/settings_file.h"
#include "gui/app/event_fields.h"
#include "gui/app/gui_app.h"
#include "gui/controls/comp_spin.h"
#include "gui/controls/message_boxes.h"
#include "gui/window/main_window.h"
#include "gui/window/run_log_view.h"
#include "support/app_home.h"
#include "window_parts.h"

// Readable failure messages for Qt texts.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace velanto::fixture {

class RecordingBoxes : public MessageBoxes {
public:
    bool show(QWidget*, const MessageBox& box) override {
        shown.push_back(box);
        return answer_with ? answer_with(box) : answer;
    }
    void notify(QWidget*, const MessageBox& box) override {
        shown.push_back(box);
        ++notified;
    }
    QStringList texts() const {
        QStringList all;
        for (const auto& box : shown) all << box.text;
        return all;
    }
    std::vector<MessageBox> shown;
    int notified = 0;  // of `shown`, the boxes that did not wait for an answer
    bool answer = true;
    std::function<bool(const MessageBox&)> answer_with;  // when set, answers instead of `answer`
};

// Runs the UI thread's event loop until `pred` holds; false on time-out.
inline bool wait_for(const std::function<bool()>& pred, int timeout_ms = 5000) {
    return QTest::qWaitFor(pred, timeout_ms);
}


// A window controller in its own application data directory, with recorded message boxes.
class WindowTest : public ::testing::Test {
protected:
    void start(GuiDeps deps = {}) {
        if (!deps.boxes) deps.boxes = boxes;
        app = std::make_unique<GuiApp>(std::move(deps));
    }
    void TearDown() override { app.reset(); }

    WindowParts w() { return WindowParts(*app->window()); }
    void fill(const QString& choice, const QString& custom, const QString& room, const QString& nickname,
              const QString& comp = QStringLiteral("0")) {
        w().cmb_server()->setCurrentText(choice);
        w().ent_server()->setText(custom);
        w().ent_room()->setText(room);
        w().ent_nickname()->setText(nickname);
        w().spn_comp()->set_text(comp);
    }
    QStringList log_lines() { return w().txt_log()->lines(); }
    // A run-log line without its time stamp.
    static QString entry(const QString& line) { return line.mid(QStringLiteral("[HH:MM:SS] ").size()); }
    QString last_entry() { return log_lines().isEmpty() ? QString() : entry(log_lines().back()); }
    // Puts the events on the queue as the engine's and the updater's threads would and waits for
    // the pump to take them.
    void deliver(const std::vector<AgentEvent>& events) {
        const auto before = app->pump_ticks();
        for (const auto& e : events) put(e);
        ASSERT_TRUE(wait_for([&] { return app->pump_ticks() > before; }));
    }
    // Puts one event on the queue through the put its producer holds.
    void put(const AgentEvent& event) {
        std::visit(Overloaded{[&](const EngineEvent& e) { app->engine_emit_fn()(e); },
                              [&](const UpdateEvent& e) { app->update_emit_fn()(e); }},
                   event);
    }
    // An event as its record, for failure messages.
    static std::string describe(const AgentEvent& event) {
        return std::visit([](const auto& e) { return to_json(e).dump(); }, event);
    }

    AppHome home;
    std::shared_ptr<RecordingBoxes> boxes = std::make_shared<RecordingBoxes>();
    std::unique_ptr<GuiApp> app;
};

}  // namespace velanto::fixture
