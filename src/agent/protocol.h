#pragma once
// The vocabulary shared with the room server and the controller, and the agent's timing constants.
// The shared part must match the server's copy character for character; changing it means
// changing both sides together and raising PROTO_VERSION.

#include <array>

namespace velanto {

// ---- shared contract ----
inline constexpr int PROTO_VERSION = 2;

inline constexpr char CTRL_CREATE[] = "controller.create";
inline constexpr char CTRL_JOIN[] = "controller.join";
inline constexpr char CTRL_RESUME[] = "controller.resume";
inline constexpr char CTRL_COMMAND[] = "controller.command";
inline constexpr char CTRL_CANCEL[] = "controller.cancel";
inline constexpr char CTRL_SET_COMP[] = "controller.set_comp";
inline constexpr char CTRL_JOINED[] = "controller.joined";
inline constexpr char CMD_SCHEDULED[] = "command.scheduled";
inline constexpr char CMD_CANCELLED[] = "command.cancelled";
inline constexpr char AGENT_JOIN[] = "agent.join";
inline constexpr char AGENT_HEARTBEAT[] = "agent.heartbeat";
inline constexpr char AGENT_SET_COMP[] = "agent.set_comp";
inline constexpr char CLOCK_SYNC_REQ[] = "clock.sync_req";
inline constexpr char CMD_RECEIPT[] = "command.receipt";
inline constexpr char AGENT_JOINED[] = "agent.joined";
inline constexpr char CLOCK_SYNC_RES[] = "clock.sync_res";
inline constexpr char CMD_EXEC[] = "command.exec";
inline constexpr char CMD_CANCEL[] = "command.cancel";
inline constexpr char COMP_UPDATE[] = "comp.update";
inline constexpr char UPDATE_AVAILABLE[] = "update.available";
inline constexpr char AGENT_UPDATED[] = "agent.updated";
inline constexpr char AGENT_LEFT[] = "agent.left";
inline constexpr char ERROR[] = "error";

inline constexpr char CMD_PLAY[] = "play";
inline constexpr char CMD_PAUSE[] = "pause";
inline constexpr char CMD_TEST[] = "test";
inline constexpr std::array<const char*, 3> VALID_COMMANDS{CMD_PLAY, CMD_PAUSE, CMD_TEST};

inline constexpr char QUALITY_EXCELLENT[] = "excellent";
inline constexpr char QUALITY_GOOD[] = "good";
inline constexpr char QUALITY_POOR[] = "poor";
inline constexpr char QUALITY_NONE[] = "none";

inline constexpr char ERR_BAD_PROTO[] = "bad_proto";
inline constexpr char ERR_ROOM_NOT_FOUND[] = "room_not_found";
inline constexpr char ERR_BAD_PASSWORD[] = "bad_password";
inline constexpr char ERR_ROOM_FULL[] = "room_full";
inline constexpr char ERR_NOT_CONTROLLER[] = "not_controller";
inline constexpr char ERR_BAD_COMMAND[] = "bad_command";
inline constexpr char ERR_NO_SUCH_AGENT[] = "no_such_agent";
inline constexpr char ERR_BAD_MESSAGE[] = "bad_message";

inline constexpr int HEARTBEAT_INTERVAL_S = 5;

// ---- coupled: the server owns the real lead time and sends it in "agent.joined" ----
inline constexpr int DEFAULT_LEAD_MS = 3000;

// ---- agent-local ----
inline constexpr std::array<int, 4> RECONNECT_BACKOFF_S{1, 2, 4, 8};
inline constexpr int RECONNECT_BACKOFF_MAX_S = 10;
inline constexpr int DENSE_SYNC_SAMPLES = 20;
inline constexpr int DENSE_SYNC_INTERVAL_MS = 50;
inline constexpr int MAINTAIN_SYNC_INTERVAL_S = 30;
// A maintenance round is a short burst, DENSE_SYNC_INTERVAL_MS apart: its best answer is one
// point of the clock line. Ten, because beside a busy core most answers wait a little in an
// event loop, and the lowest of ten is far more often a clean one than the lowest of five.
// The first rounds after a join come sooner, so that a drift is measured within seconds.
inline constexpr int MAINTAIN_SYNC_BURST = 10;
inline constexpr int WARMUP_SYNC_ROUNDS = 6;
inline constexpr int WARMUP_SYNC_INTERVAL_S = 5;
// While the clock estimate is loose (its answers scatter, so that more of them would still move
// it), one request this often besides the rounds; a server answers in microseconds.
inline constexpr int LOOSE_SYNC_INTERVAL_MS = 1000;
// Those requests form rounds of this length (one point of the clock line each), so that the
// points stay apart in time as the bursts' do and a window of rounds still spans minutes.
inline constexpr int LOOSE_ROUND_MS = 10000;
inline constexpr int SPIN_THRESHOLD_MS = 50;
// What the agent takes from the server as a time or a duration (ms): about ±31 000 years,
// beyond any real clock and well inside a double's exact integers, so that sums of such values
// stay finite and exact to the microsecond.
inline constexpr double MAX_SERVER_TIME_MS = 1e15;
// A compensation from the server beyond an hour is not a compensation.
inline constexpr double MAX_SERVER_COMPENSATION_MS = 3600.0 * 1000;

}  // namespace velanto
