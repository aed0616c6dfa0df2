/*
 * Starts a chromedriver child on a free loopback port, opens one browser session and turns page
 * actions into HTTP requests beneath that session's address. The constructor does all the set-up
 * and leaves a text in error_ when a step fails, so a test checks error() before it sends a
 * command. Navigation, scripts, clicks and typing share command(), which records a test failure
 * for a status other than 200 and hands back the reply's "value". Clicks and typing first turn a
 * CSS selector into an element id.
 */
#pragma once
// Debian's chromium, headless, driven through chromedriver's WebDriver protocol: no display, no
// sandbox (the tests run as root), a throw-away profile, nothing fetched from the network. The
// tests wait for conditions in the page, never for a fixed time.

#include <QTcpServer>
#include <QTemporaryDir>

#include <chrono>
#include <memory>
#include <thread>

#include "tools/http_client.h"
#include "tools/tool_child.h"

namespace velanto::fixture {

inline constexpr char CHROMIUM[] = "/usr/bin/chromium";
inline constexpr char CHROMEDRIVER[] = "/usr/bin/chromedriver";

class WebDriver {
  public:
    WebDriver() {
        QTcpServer probe;  // a free port for the driver
        probe.listen(QHostAddress::LocalHost, 0);
        const int port = probe.serverPort();
        // The probe lets go of the port before the child starts, or the driver could not bind it.
        probe.close();
        base_ = "http://127.0.0.1:" + std::to_string(port);
        driver_ =
            std::make_unique<Child>(CHROMEDRIVER, QStringList{"--port=" + QString::number(port)});
        // Until the driver listens there is no usable reply, so anything but an object with a true
        // "ready" counts as not ready yet.
        const auto ready = [&] {
            const Json status = http("GET", base_ + "/status").json();
            return status.is_object() && status.contains("value") &&
                   status["value"].value("ready", false);
        };
        if (!wait_for(ready, 20)) {
            error_ = "chromedriver did not start: " + driver_->all_output();
            return;
        }
        const Json args = {"--headless=new",
                           "--no-sandbox",
                           "--disable-gpu",
                           "--disable-dev-shm-usage",
                           "--user-data-dir=" + profile_.path().toStdString(),
                           "--window-size=1280,1000",
                           "--no-first-run",
                           "--disable-background-networking",
                           "--disable-component-update",
                           "--disable-sync",
                           "--lang=zh-CN"};
        const Json caps = {{"capabilities",
                            {{"alwaysMatch",
                              {{"browserName", "chrome"},
                               {"goog:chromeOptions", {{"binary", CHROMIUM}, {"args", args}}}}}}}};
        // A loaded machine may take a while to start the browser.
        const HttpAnswer answer = http("POST", base_ + "/session", caps.dump(), {}, 90000);
        const Json session = answer.json();
        // The status and the shape are both checked before the id is read, as an error reply can
        // carry a "value" without a "sessionId".
        if (answer.status != 200 || !session.contains("value") ||
            !session["value"].contains("sessionId")) {
            error_ = "no browser session: " + answer.body;
            return;
        }
        // Set last, so a non-empty session_ means that a session exists; the destructor relies on
        // this.
        session_ = base_ + "/session/" + session["value"]["sessionId"].get<std::string>();
    }
    ~WebDriver() {
        // Sent while the driver still runs: driver_ is destroyed, and its process killed, after
        // this body.
        if (!session_.empty()) http("DELETE", session_);
    }
    WebDriver(const WebDriver&) = delete;
    WebDriver& operator=(const WebDriver&) = delete;

    // Empty when the browser runs.
    const std::string& error() const { return error_; }

    void go(const std::string& url) { command("POST", "/url", {{"url", url}}); }
    // The value the script returns (its body, as for a function).
    Json run(const std::string& script) {
        return command("POST", "/execute/sync", {{"script", script}, {"args", Json::array()}});
    }
    // Polls the script until it returns true.
    bool wait_until(const std::string& script, double timeout_s = 30) {
        // The comparison is strict: a null from a failed command, a 1 or a non-empty string does
        // not end the wait.
        return wait_for([&] { return run(script) == Json(true); }, timeout_s);
    }
    void click(const std::string& css) {
        // A WebDriver POST needs a JSON object as its body, even when it has no parameters.
        command("POST", "/element/" + element(css) + "/click", Json::object());
    }
    void type(const std::string& css, const std::string& text) {
        const std::string id = element(css);
        // Clearing first makes the text replace what the field held instead of being added to it.
        command("POST", "/element/" + id + "/clear", Json::object());
        command("POST", "/element/" + id + "/value", {{"text", text}});
    }

  private:
    template <typename Pred>
    static bool wait_for(Pred done, double timeout_s) {
        // The condition is tested before the deadline, so it runs at least once, and a slow call
        // to it can overrun the time.
        const auto end =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }
    Json command(const std::string& method, const std::string& path, const Json& body) {
        const HttpAnswer answer = http(method, session_ + path, body.dump(), {}, 60000);
        // A non-fatal check, because a fatal one cannot be used in a function that returns a
        // value.
        EXPECT_EQ(answer.status, 200) << method << " " << path << ": " << answer.body;
        const Json reply = answer.json();
        return reply.is_object() && reply.contains("value") ? reply["value"] : Json();
    }
    std::string element(const std::string& css) {
        const Json found = command("POST", "/element", {{"using", "css selector"}, {"value", css}});
        // The reply has a single member whose key is a fixed identifier from the WebDriver
        // standard; taking the first member avoids spelling it out.
        return found.is_object() && !found.empty() ? found.begin()->get<std::string>()
                                                   : std::string();
    }

    // Declared before driver_ and so destroyed after it: the profile directory goes once the
    // driver has been killed.
    QTemporaryDir profile_;
    std::unique_ptr<Child> driver_;
    std::string base_, session_, error_;
};

}  // namespace velanto::fixture
