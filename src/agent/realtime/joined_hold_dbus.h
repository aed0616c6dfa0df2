#pragma once
// The joined hold on a Linux desktop, through its D-Bus services: the screen saver (or, where
// the desktop offers only that, the desktop portal) keeps the session from idling into a lock
// screen that would take the key focus, and login1 keeps the machine from idling or sleeping.
// Bus addresses come from the environment at each begin, as every D-Bus client reads them.
// Built on Linux only, the one system with these services (realtime/CMakeLists.txt).

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "agent/realtime/joined_hold.h"

namespace velanto {

// Each call waits this long at most for its answer: a hung service delays a join by a second
// or two, never more. Connecting to a bus that accepts but never answers can wait longer
// (libdbus's own timeout for the bus's greeting).
inline constexpr int DBUS_CALL_TIMEOUT_MS = 1000;

// What the desktop shows as the name of the program holding the screen.
inline constexpr char HOLD_APP_NAME[] = "Velanto";

// What one service came to.
enum class ServiceAnswer { NOT_ASKED, HELD, NO_BUS, NO_SERVICE, NO_ANSWER, REFUSED, BAD_ANSWER };

// What a begin asked of each service and how it answered. The portal is asked only where the
// screen saver is missing or refuses.
struct DbusHoldOutcome {
    ServiceAnswer screen_saver = ServiceAnswer::NOT_ASKED;
    ServiceAnswer portal = ServiceAnswer::NOT_ASKED;
    ServiceAnswer login1 = ServiceAnswer::NOT_ASKED;
};

// The outcome for the log ("屏幕保护已抑制；login1 已阻止空闲和睡眠").
std::string describe_dbus_hold(const DbusHoldOutcome& outcome);

class DbusHold final : public HoldBackend {
public:
    explicit DbusHold(int call_timeout_ms = DBUS_CALL_TIMEOUT_MS) : timeout_ms_(call_timeout_ms) {}

    // Any thread, as is end_hold. Asks every service and keeps what each granted; held when any
    // service holds.
    HoldAnswer begin_hold() override;
    // Gives back what the begin of `token` holds: the screen saver's cookie, the portal's
    // request, login1's descriptor.
    void end_hold(std::int64_t token) noexcept override;
    std::string describe_unanswered() const override { return describe_dbus_hold({}); }

private:
    struct Held {
        std::string session_connection;       // open while the screen saver or the portal holds
        std::optional<std::uint32_t> cookie;  // the screen saver's, when it holds
        std::string portal_request;           // the portal's request object, when it holds
        int sleep_fd = -1;                    // login1's inhibitor; closing it releases
    };

    const int timeout_ms_;
    std::mutex mutex_;
    std::int64_t next_token_ = 1;
    std::map<std::int64_t, Held> held_;
};

}  // namespace velanto
