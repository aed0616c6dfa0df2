// The room server's per-agent views of its clock and the jitter on the requests' way in.
#include "roomserver/roomserver.h"

namespace velanto::roomserver {

void RoomServer::set_clock_jitter_out_ms(double mean_ms) {
    std::lock_guard lock(mutex_);
    clock_jitter_out_ms_ = mean_ms > 0 ? mean_ms : 0;
}

void RoomServer::set_agent_clock(const std::string& nickname, double offset_ms, double rate_ppm) {
    std::lock_guard lock(mutex_);
    agent_clocks_[nickname] = ClockView{offset_ms, rate_ppm, server_clock_locked(now_ms())};
}

const ClockView* RoomServer::clock_view_locked(const std::string& nickname) const {
    const auto it = agent_clocks_.find(nickname);
    return it == agent_clocks_.end() ? nullptr : &it->second;
}

const ClockView* RoomServer::clock_view_locked(int conn) const {
    if (agent_clocks_.empty()) return nullptr;
    const auto agent = agents_.find(conn);
    return agent == agents_.end() ? nullptr : clock_view_locked(agent->second.info.nickname);
}

}  // namespace velanto::roomserver
