#pragma once
// A room server on loopback with its operator's page and API, and real probes joined to it as
// child processes: the rig of the API and browser tests.

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "roomserver/operator/control_access.h"
#include "roomserver/operator/operator_http.h"
#include "roomserver/roomserver.h"
#include "tools/tool_child.h"

namespace velanto::fixture {

class OperatorRig {
  public:
    static constexpr char ROOM[] = "DEMO01";

    explicit OperatorRig(roomserver::ControlAccess access = roomserver::ControlAccess::open(),
                         roomserver::ServerLimits limits = {})
        : server_(options(access, limits)) {
        server_.add_room(ROOM, {"排练", ""});
        server_.set_line_sink([this](const std::string& line) {
            std::lock_guard lock(lines_mutex_);
            lines_.push_back(line);
        });
    }

    roomserver::RoomServer& server() { return server_; }
    std::string url(const std::string& path = "/") const { return server_.http_url() + path; }

    // Starts a probe and waits until it is joined and ready with a clock estimate.
    Child& join(const std::string& nickname) {
        probes_.push_back(std::make_unique<Child>(
            "velanto-probe",
            QStringList{"--server", QString::fromStdString(server_.http_url()), "--room", ROOM,
                        "--nickname", QString::fromStdString(nickname)}));
        Child& probe = *probes_.back();
        EXPECT_NE(probe.wait_line("\"connected\"", 30), "") << probe.all_output();
        probe.write_line("ready");
        EXPECT_TRUE(wait([&] {
            for (const auto& a : server_.agents())
                if (a.nickname == nickname && a.ready && a.quality != "none") return true;
            return false;
        })) << nickname
            << " never reported ready with a clock";
        return probe;
    }

    // Polls `done` until it holds or the time is up.
    template <typename Pred>
    static bool wait(Pred done, double timeout_s = 30) {
        const auto end =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return true;
    }

    std::vector<std::string> lines() const {
        std::lock_guard lock(lines_mutex_);
        return lines_;
    }

  private:
    static roomserver::RoomServer::Options options(const roomserver::ControlAccess& access,
                                                   const roomserver::ServerLimits& limits) {
        roomserver::RoomServer::Options o;
        o.http_side = roomserver::OperatorHttp::side(access);
        o.limits = limits;
        return o;
    }

    // The sink's lines outlive the server, the server its probes.
    mutable std::mutex lines_mutex_;
    std::vector<std::string> lines_;
    roomserver::RoomServer server_;
    std::vector<std::unique_ptr<Child>> probes_;
};

}  // namespace velanto::fixture
