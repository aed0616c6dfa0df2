/*
 * Runs the blocking resolver on a detached thread and waits on a future for at most the deadline,
 * so that success, a resolver error and a timeout all end in one variant.
 */
#include "agent/actions/destination_lookup.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <system_error>
#include <thread>

#include "agent/actions/action_error.h"
#include "agent/actions/udp_socket.h"

namespace velanto {

std::variant<UdpDestination, std::string> look_up_within(const std::string& host, std::uint16_t port,
                                                         double deadline_s) {
    if (const auto numeric = numeric_udp(host, port)) return *numeric;
    // Shared with the thread, which may outlive this call: after a timeout its late answer still
    // has a promise to go into.
    auto promise = std::make_shared<std::promise<UdpDestination>>();
    auto answer = promise->get_future();
    try {
        std::thread([promise, host, port] {
            try {
                promise->set_value(resolve_udp(host, port));
            } catch (...) {
                promise->set_exception(std::current_exception());
            }
        }).detach();
    } catch (const std::system_error&) {
        return "无法解析 OSC 目标主机「" + host + "」: 无法启动解析线程";
    }
    if (answer.wait_for(std::chrono::duration<double>(std::max(deadline_s, 0.0))) != std::future_status::ready)
        return "解析 OSC 目标主机「" + host + "」超时，解析程序未及时答复";
    // get() rethrows what the thread caught; an ActionError becomes text, other exceptions go on
    // to the caller.
    try {
        return answer.get();
    } catch (const ActionError& e) {
        return std::string(e.what());
    }
}

}  // namespace velanto
