#pragma once
// How one agent sees the server's clock: shifted and running at a rate of its own, as the
// clock of a machine of its own would. Several agents on one machine then disagree about the
// time as agents on several machines do, without faking the machine's clock (a faked monotonic
// clock stalls the standard library's waits). Every server time the agent is sent goes through
// `seen`; every server time it sends back through `server_of`.

namespace velanto::roomserver {

struct ClockView {
    double offset_ms = 0;
    double rate_ppm = 0;
    double since_ms = 0;  // the server's time from which the rate runs

    double seen(double server_ms) const {
        return server_ms + offset_ms + rate_ppm * 1e-6 * (server_ms - since_ms);
    }
    double server_of(double seen_ms) const {
        return since_ms + (seen_ms - offset_ms - since_ms) / (1 + rate_ppm * 1e-6);
    }
};

}  // namespace velanto::roomserver
