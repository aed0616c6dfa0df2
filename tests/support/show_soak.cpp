/*
 * Runs a long show against a real server and several agent processes, disturbs it with faults, and
 * checks the outcome afterwards. One loop on the calling thread sends cues, cancels some of them
 * and injects faults drawn from a seeded generator, while the ledger watches the server and
 * collects what the agents answer. Resources are measured twice, each time after the faults are
 * lifted and the agents have settled, so that the two looks are comparable. Findings are gathered
 * in the result and do not stop the run. The last look must come before the ledger and log checks,
 * which work on the agent records it creates.
 */
#include "support/show_soak.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "agent/clock/timeutil.h"
#include "agent/log/logsetup.h"
#include "agent/protocol.h"
#include "roomserver/fault_modes.h"
#include "roomserver/server_host.h"
#include "support/soak_agent.h"
#include "support/soak_ledger.h"

namespace velanto::fixture {

using roomserver::FaultModes;
using roomserver::RoomServer;
using roomserver::ServerHost;
using roomserver::SlowLinks;

namespace {

constexpr char ROOM[] = "SOAK01";
// From a cue's moment until its receipt has surely arrived, a slow link's hold and a loaded
// machine included: a connection that closes later cannot have cost the receipt.
constexpr double RECEIPT_GRACE_MS = 4000;
// A cancel sent this long before the moment reaches an agent on a steady connection in time,
// however loaded the machine.
constexpr double CANCEL_MARGIN_MS = 1500;
// Longer than the agent's keep-alive (a pong within 20 s): the agent leaves and comes back.
constexpr double LONG_FREEZE_MS = 25000;
constexpr double SETTLE_MS = 3000;
// Bounds the wait for agents to join and also the wait for a restarted server.
constexpr double JOIN_WAIT_MS = 60000;
// Glibc's arenas and Qt's caches move a little; more than this is growth.
constexpr double RSS_TOLERANCE = 0.05;
// A rotating log's file may pass its bound by the one line that crossed it.
constexpr std::uintmax_t LOG_LINE_SLACK_BYTES = 16 * 1024;

// The one-minute average, the first number in the file; 0 when it cannot be read.
double load_average() {
    std::ifstream in("/proc/loadavg");
    double one = 0;
    in >> one;
    return one;
}

// A negative time returns at once; quiet() relies on this when the moment it waits for has passed.
void sleep_ms(double ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(ms));
}

struct Cue {
    std::string id;
    double sent_from = 0;  // before the server was asked
    double at = 0;         // the server's clock is this machine's
    // Nicknames the server recorded as recipients; check_ledger expects receipts from these and no
    // others.
    std::vector<std::string> sent_to;
    std::optional<double> cancelled;  // when the cancel had left
};

// Good for one run: the cues, ledger and result gather over the object's life and are not reset.
class Soak {
  public:
    explicit Soak(const SoakOptions& options) : options_(options), rng_(options.seed) {}

    SoakResult run() {
        result_.load_start = load_average();
        RoomServer::Options server_options;
        host_ = std::make_unique<ServerHost>(server_options, [this](RoomServer& server) {
            server.add_room(ROOM, {ROOM, ""});
            ledger_.watch(server);
        });
        faults_ =
            std::make_unique<FaultModes>(*host_, [this](const std::string& line) { say(line); });
        const std::string url = "http://127.0.0.1:" + std::to_string(host_->port());
        // Numbered from 1, so soak-1 gets a compensation of 5 ms and soak-2 one of 10 ms.
        // check_compensations adds 1 to the index to match.
        for (int i = 1; i <= options_.agents; ++i)
            agents_.push_back(std::make_unique<SoakAgentProcess>(ROOM, options_.agent_program,
                                                                 "soak-" + std::to_string(i),
                                                                 compensation_of(i), url));
        start_ = now_ms();
        if (!all_joined()) found("not every agent joined within a minute of its start");
        sleep_ms(SETTLE_MS);  // the clock's first burst

        // Counted from before the join, so the time spent joining and settling is part of the
        // duration.
        const double end = start_ + options_.duration_s * 1000;
        double next_cue = now_ms();
        double next_fault = now_ms() + uniform(5000, 10000);
        bool looked = false;
        while (now_ms() < end) {
            if (!looked && now_ms() >= start_ + options_.first_look_s * 1000) {
                looked = true;
                // The baseline is taken in the same calm state as the last look. This blocks the
                // loop, so cues and faults that fall due meanwhile come after it.
                quiet();
                for (std::size_t i = 0; i < agents_.size(); ++i)
                    first_[i] = agents_[i]->resources();
            }
            run_due_cancels();
            if (now_ms() >= next_cue) {
                send_cue();
                // Counted from now and not from the last due time, so a delay does not cause a
                // burst of overdue cues.
                next_cue = now_ms() + uniform(2000, 5000);
            }
            if (now_ms() >= next_fault) {
                inject_fault();
                next_fault = now_ms() + (options_.every_fault_once ? uniform(9000, 12000)
                                                                   : uniform(8000, 20000));
            }
            sleep_ms(50);
        }
        if (!looked) found("the run ended before its first look at the agents' resources");
        quiet();
        // Fills result_.agents in the order of agents_; check_ledger and check_logs need those
        // records.
        look_last();
        result_.ran_s = (now_ms() - start_) / 1000;
        check_ledger();
        check_compensations();
        check_logs();
        for (auto& agent : agents_) agent->stop();
        // The fault modes hold a reference to the host, so they go first.
        faults_.reset();
        host_.reset();
        result_.load_end = load_average();
        return result_;
    }

  private:
    double uniform(double a, double b) {
        return std::uniform_real_distribution<double>(a, b)(rng_);
    }
    // An index from 0 to n - 1; n must not be 0, as the subtraction would wrap.
    std::size_t pick(std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
    }
    void say(const std::string& line) {
        if (options_.say) options_.say(line);
    }
    void found(const std::string& line) {
        say("FOUND: " + line);
        result_.faults_found.push_back(line);
    }

    // Compares the number of distinct nicknames with the number of agents, so an agent listed
    // twice counts once. An exception from the host, as may happen around a restart, only means
    // not yet, and the next try follows 200 ms later.
    bool all_joined() {
        const double until = now_ms() + JOIN_WAIT_MS;
        while (now_ms() < until) {
            std::set<std::string> joined;
            try {
                for (const auto& a : host_->with([](RoomServer& s) { return s.agents(); }))
                    joined.insert(a.nickname);
            } catch (const std::exception&) {
            }
            if (joined.size() == agents_.size()) return true;
            sleep_ms(200);
        }
        return false;
    }

    void send_cue() {
        static const char* const commands[] = {CMD_PLAY, CMD_PAUSE, CMD_TEST};
        Cue cue;
        cue.sent_from = now_ms();
        const double lead = uniform(2000, 3500);
        // Sending and looking up the recipients happen in one call, so both concern the same
        // server.
        host_->with([&](RoomServer& server) {
            const auto sent = server.command_all(commands[pick(3)], lead);
            cue.id = sent.id;
            cue.at = sent.at;
            for (const auto& record : server.commands())
                if (record.id == sent.id) cue.sent_to = record.sent_to;
        });
        ++result_.cues;
        // About one cue in four is called off in good time.
        if (uniform(0, 1) < 0.25) cancel_at_[cue.id] = now_ms() + uniform(300, 800);
        cues_.push_back(cue);
    }

    void run_due_cancels() {
        for (auto it = cancel_at_.begin(); it != cancel_at_.end();) {
            if (now_ms() < it->second) {
                ++it;
                continue;
            }
            // A restart forgot the cue: its cancel has nobody to go to.
            try {
                host_->with([&](RoomServer& server) { server.cancel_command(it->first); });
                // Noted after the call returned, so the time is never earlier than the sending. If
                // the call throws, the cue stays without a cancel time and is judged as not
                // cancelled.
                for (auto& cue : cues_)
                    if (cue.id == it->first) cue.cancelled = now_ms();
                ++result_.cancels;
            } catch (const std::exception&) {
            }
            // Erased whether or not it went out; a cancel is not tried twice.
            it = cancel_at_.erase(it);
        }
    }

    void inject_fault() {
        enum { drop_one, drop_all, freeze_short, freeze_long, restart, slow, kinds };
        // Nine entries at 9 to 12 s apart take about 81 to 108 s, plus the time the faults
        // themselves block the loop. The long freeze comes only from the random choice.
        static const int order[] = {drop_one, slow,         freeze_short, restart, drop_all,
                                    slow,     freeze_short, drop_one,     restart};
        int kind = 0;
        if (options_.every_fault_once) {
            kind = order[fault_turn_++ % std::size(order)];
        } else {
            // The steps give 20% drop one, 15% drop all, 20% short freeze, 5% long freeze, 15%
            // restart and 25% slow link. A draw of 0.57 is a long freeze.
            const double r = uniform(0, 1);
            kind = r < 0.2    ? drop_one
                   : r < 0.35 ? drop_all
                   : r < 0.55 ? freeze_short
                   : r < 0.6  ? freeze_long
                   : r < 0.75 ? restart
                              : slow;
        }
        const std::string agent = agents_[pick(agents_.size())]->nickname();
        const double now = now_ms();
        switch (kind) {
            case drop_one:
                faults_->drop(agent);
                ++result_.faults["drop one"];
                break;
            case drop_all:
                faults_->drop("");
                ++result_.faults["drop all"];
                break;
            case freeze_short:
                faults_->freeze(uniform(1000, 6000));
                ++result_.faults["freeze"];
                break;
            case freeze_long:
                faults_->freeze(LONG_FREEZE_MS);
                // The outage covers the freeze and the grace after it, 29 s in all, because the
                // agents are expected to leave and return.
                ledger_.outage(now, now + LONG_FREEZE_MS + RECEIPT_GRACE_MS);
                ++result_.faults["long freeze"];
                break;
            case restart: {
                // Read before the restart, or the change waited for below could already have
                // happened.
                const int generation = ledger_.generation();
                faults_->restart();
                while (ledger_.generation() == generation && now_ms() < now + JOIN_WAIT_MS)
                    sleep_ms(10);
                ledger_.outage(now, now_ms());
                ++result_.faults["restart"];
                break;
            }
            case slow:
                // A second hit on the same agent lifts its slow link, which is not counted as a
                // fault.
                if (slow_.erase(agent)) {
                    faults_->slow(agent, std::nullopt);
                } else {
                    slow_.insert(agent);
                    faults_->slow(agent, SlowLinks::Shape{uniform(20, 200), uniform(5, 50)});
                    ++result_.faults["slow link"];
                }
                break;
        }
    }

    // No cue waiting, no fault in force, every agent joined and settled.
    void quiet() {
        // Lifted first, since a fault still in force could keep agents from joining below.
        faults_->clear();
        slow_.clear();
        double last_at = 0;
        for (const auto& cue : cues_) last_at = std::max(last_at, cue.at);
        // Waits for the latest cue's receipts: with a moment 1000 ms ahead, this sleeps 5000 ms.
        // Without cues the value is negative and there is no wait.
        sleep_ms(last_at + RECEIPT_GRACE_MS - now_ms());
        // Cancels do not run during the wait, so the cues they were meant for have had their
        // moment. These stay uncancelled and are expected to be answered.
        cancel_at_.clear();
        if (!all_joined()) found("not every agent came back within a minute after the faults");
        sleep_ms(SETTLE_MS);
    }

    void look_last() {
        for (std::size_t i = 0; i < agents_.size(); ++i) {
            SoakAgentProcess& agent = *agents_[i];
            SoakAgent out;
            out.nickname = agent.nickname();
            out.running_at_end = agent.running();
            out.first = first_[i];
            out.last = agent.resources();
            // A thread that is ending or a descriptor being closed is no leak: look again a
            // few times before calling a difference one.
            for (int again = 0; again < 5 && (out.last.fds != out.first.fds ||
                                              out.last.threads != out.first.threads);
                 ++again) {
                sleep_ms(1000);
                out.last = agent.resources();
            }
            if (!out.running_at_end) found(out.nickname + " ended during the soak");
            // A live process has at least one thread, so without a thread count from the first
            // look there is nothing to compare with.
            if (out.first.threads > 0) {
                if (out.last.fds != out.first.fds)
                    found(out.nickname + " descriptors " + std::to_string(out.first.fds) + " -> " +
                          std::to_string(out.last.fds));
                if (out.last.threads != out.first.threads)
                    found(out.nickname + " threads " + std::to_string(out.first.threads) + " -> " +
                          std::to_string(out.last.threads));
                // Only growth counts: from 40000 KiB, anything above 42000 KiB is reported, while
                // a shrinking process passes.
                if (options_.check_memory &&
                    out.last.rss_kib > out.first.rss_kib * (1 + RSS_TOLERANCE))
                    found(out.nickname + " resident memory " +
                          std::to_string(int(out.first.rss_kib)) + " KiB -> " +
                          std::to_string(int(out.last.rss_kib)) + " KiB");
            }
            result_.agents.push_back(out);
        }
    }

    // Compares each cue's recipients with the receipts. Double answers and receipts from agents
    // that were not sent the cue are findings whatever the connection did; a missing or unwanted
    // answer is judged only on a steady connection.
    void check_ledger() {
        const auto receipts = ledger_.receipts();
        std::set<std::pair<std::string, std::string>> expected;
        for (const auto& cue : cues_) {
            for (const auto& name : cue.sent_to) {
                expected.insert({cue.id, name});
                SoakAgent* agent = nullptr;
                for (auto& a : result_.agents)
                    if (a.nickname == name) agent = &a;
                if (!agent) continue;
                const auto it = receipts.find({cue.id, name});
                const int n = it == receipts.end() ? 0 : it->second;
                ++agent->cues_sent;
                // Counted before the steadiness test, so this total can exceed must_answer.
                if (n > 0) ++agent->answered;
                const std::string what = "cue " + cue.id.substr(0, 8) + " (" + name + ")";
                if (n > 1) found(what + " answered " + std::to_string(n) + " times");
                if (!ledger_.steady(name, cue.sent_from, cue.at + RECEIPT_GRACE_MS)) continue;
                // A cue with a 3500 ms lead cancelled after 300 ms has 3200 ms left and must stay
                // unanswered. With a 2000 ms lead and a cancel after 800 ms, only 1200 ms remain,
                // less than the margin: neither branch applies, and both an answer and silence
                // pass.
                if (cue.cancelled && *cue.cancelled <= cue.at - CANCEL_MARGIN_MS) {
                    ++agent->must_not_answer;
                    if (n > 0) found(what + " answered after its cancel");
                } else if (!cue.cancelled) {
                    ++agent->must_answer;
                    if (n == 0) found(what + " not answered on a steady connection");
                }
            }
        }
        for (const auto& [key, n] : receipts)
            if (!expected.count(key))
                found("a receipt for cue " + key.first.substr(0, 8) + " from " + key.second +
                      ", which was never sent it");
    }

    // Each agent a compensation of its own: a resume that hands an agent another's session
    // shows in its heartbeats.
    static double compensation_of(int i) { return 5.0 * i; }

    void check_compensations() {
        for (const auto& [name, values] : ledger_.compensations())
            for (std::size_t i = 0; i < agents_.size(); ++i)
                if (agents_[i]->nickname() == name)
                    for (double v : values)
                        if (v != compensation_of(static_cast<int>(i) + 1))
                            found(name + " reported another agent's compensation, " +
                                  std::to_string(v) + " ms, after a resume");
    }

    void check_logs() {
        for (std::size_t i = 0; i < agents_.size(); ++i) {
            SoakAgent& out = result_.agents[i];
            std::error_code ec;
            // A directory that cannot be opened yields no entries, which ends up as the finding
            // that no log was written.
            for (const auto& entry :
                 std::filesystem::directory_iterator(agents_[i]->log_dir(), ec)) {
                // A match at position 0 is a prefix test, so rotated files that add a suffix to
                // the log's name count too.
                if (entry.path().filename().string().rfind(LOG_FILE_NAME, 0) != 0) continue;
                const auto size = entry.file_size(ec);
                ++out.log_files;
                out.log_bytes += size;
                out.largest_log_bytes = std::max(out.largest_log_bytes, size);
            }
            if (out.log_files == 0) found(out.nickname + " wrote no log");
            // The current file plus its backups.
            if (out.log_files > 1 + LOG_BACKUP_COUNT ||
                out.largest_log_bytes > LOG_MAX_BYTES + LOG_LINE_SLACK_BYTES)
                found(out.nickname + " log over its bound: " + std::to_string(out.log_files) +
                      " files, the largest " + std::to_string(out.largest_log_bytes) + " bytes");
        }
    }

    SoakOptions options_;
    // The seed fixes the sequence of draws, but timing decides which cue or fault uses each one,
    // so equal seeds need not give equal runs.
    std::mt19937 rng_;
    // Declared before host_ and so destroyed after it, because the host's set-up function attaches
    // it to the server.
    SoakLedger ledger_;
    std::unique_ptr<ServerHost> host_;
    std::unique_ptr<FaultModes> faults_;
    std::vector<std::unique_ptr<SoakAgentProcess>> agents_;
    // Keyed by the agent's index in agents_; stays empty if the first look was never reached.
    std::map<std::size_t, AgentResources> first_;
    std::vector<Cue> cues_;
    // Cue id to the local time at which its cancel is due.
    std::map<std::string, double> cancel_at_;
    // Nicknames whose link is slowed at present; cleared together with the faults in quiet().
    std::set<std::string> slow_;
    int fault_turn_ = 0;
    double start_ = 0;
    SoakResult result_;
};

}  // namespace

SoakResult run_show_soak(const SoakOptions& options) {
    return Soak(options).run();
}

// The entry after_first_minute holds the first look's numbers, whatever first_look_s was set to.
Json soak_json(const SoakResult& r) {
    Json agents = Json::array();
    for (const auto& a : r.agents) {
        auto res = [](const AgentResources& x) {
            return Json{{"rss_kib", x.rss_kib}, {"fds", x.fds}, {"threads", x.threads}};
        };
        agents.push_back({{"nickname", a.nickname},
                          {"cues_sent", a.cues_sent},
                          {"must_answer", a.must_answer},
                          {"answered", a.answered},
                          {"must_not_answer", a.must_not_answer},
                          {"after_first_minute", res(a.first)},
                          {"at_end", res(a.last)},
                          {"running_at_end", a.running_at_end},
                          {"log_files", a.log_files},
                          {"log_bytes", a.log_bytes}});
    }
    // Starts as an object so that a run without faults gives {} and not null.
    Json faults = Json::object();
    for (const auto& [k, n] : r.faults) faults[k] = n;
    return Json{{"ran_s", r.ran_s},           {"cues", r.cues},
                {"cancels", r.cancels},       {"faults", faults},
                {"agents", agents},           {"faults_found", r.faults_found},
                {"load_start", r.load_start}, {"load_end", r.load_end}};
}

}  // namespace velanto::fixture
