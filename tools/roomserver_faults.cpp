/*
 * Turns start options and console words into calls on FaultModes. At the start,
 * take_fault_option() collects options one by one into a FaultConfig, check_fault_options() must
 * then see the finished config, and start_faults() puts it in force. On the console,
 * fault_command() parses and acts at once, without a FaultConfig. Both ways check numbers through
 * ranged(), so they share the same limits, and both report bad input by throwing UsageError.
 */
#include "roomserver_faults.h"

#include "roomserver/roomserver_text.h"

namespace velanto::tools {

using roomserver::FaultModes;
using Kind = FaultModes::Kind;

namespace {

// Longer than an agent's keep-alive (20 s without a pong) only to see it leave; a minute is plenty.
constexpr double FREEZE_MAX_MS = 60000;
// The help text of --freeze-ms states this number too; change both together.
constexpr double DEFAULT_FREEZE_MS = 3000;
// A period shorter than a join's round trip would keep every agent out.
constexpr double EVERY_MIN_S = 1;
constexpr double SLOW_MAX_MS = 10000;

double ranged(const std::string& name, const std::string& value, double low, double high) {
    const double n = number_option(name, value);
    // Written as a negated "inside" test so that NaN, for which both comparisons are false, is
    // refused as well.
    if (!(n >= low && n <= high))
        throw UsageError(name + " needs " + roomserver::detail::plain(low) + " to " +
                         roomserver::detail::plain(high));
    return n;
}

// Finds the entry of a kind or adds it, so that options of one kind fill the same entry in
// whichever order they come. The reference points into the vector and a later push_back may
// invalidate it: use it at once, as the callers do.
FaultModes::Every& every_of(FaultConfig& config, Kind kind) {
    for (auto& [k, e] : config.every)
        if (k == kind) return e;
    config.every.push_back({kind, {}});
    // Set when the entry is created, so --freeze-every alone gets 3000 ms, while a --freeze-ms
    // given before or after it replaces that.
    if (kind == Kind::freeze) config.every.back().second.freeze_ms = DEFAULT_FREEZE_MS;
    return config.every.back().second;
}

// "NAME WITH SPACES" from words[from, to).
std::string joined(const std::vector<std::string>& words, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) out += (out.empty() ? "" : " ") + words[i];
    return out;
}

}  // namespace

// The last line has no newline because LineOutput::plain() adds one after the console's help.
const char FAULT_HELP[] =
    "  drop NICKNAME|all   drop that agent's connections (or every one) without a close\n"
    "  drop NICKNAME|all every S   ... and again every S seconds; drop off: no more\n"
    "  freeze MS [every S] the server reads and answers nothing for MS ms; freeze off\n"
    "  restart [every S]   restart the server in this process, its state lost; restart off\n"
    "  slow NICKNAME DELAY_MS [JITTER_MS]   a slow network on that agent's connections, both\n"
    "                      ways (a fixed delay plus exponential jitter); slow NICKNAME off\n"
    "  faults              the faults in force; faults off: none";

// Names are registered here without dashes, but take_fault_option() compares them with "--" in
// front; a new option needs an entry in both.
void add_fault_options(CommandLine& line) {
    line.option(
        "drop-every", "S",
        "Drops every agent's connection (or --drop-agent's) without a close every S seconds.");
    line.option("drop-agent", "NICKNAME",
                "With --drop-every: drops only the connections of this agent.");
    line.option(
        "freeze-every", "S",
        "Freezes the server every S seconds: it reads and answers nothing for --freeze-ms.");
    line.option("freeze-ms", "MS", "How long each freeze lasts (default 3000).");
    line.option("restart-every", "S",
                "Restarts the server in this process every S seconds, as a real restart: every "
                "connection ends, rooms that joins made, tokens and commands are lost.");
    line.option("slow-agent", "NICKNAME",
                "A slow network on this agent's connections from its join on, both ways "
                "(repeatable); --slow-delay-ms and --slow-jitter-ms after it belong to it.");
    line.option("slow-delay-ms", "MS", "The fixed delay each way of the --slow-agent before it.");
    line.option("slow-jitter-ms", "MEAN",
                "Exponential jitter with this mean each way, beside the delay.");
}

bool take_fault_option(const std::string& name, const std::string& value, FaultConfig& config) {
    if (name == "--drop-every") {
        every_of(config, Kind::drop).every_s = ranged(name, value, EVERY_MIN_S, 1e6);
    } else if (name == "--drop-agent") {
        if (value.empty()) throw UsageError("--drop-agent needs a nickname");
        every_of(config, Kind::drop).agent = value;
    } else if (name == "--freeze-every") {
        every_of(config, Kind::freeze).every_s = ranged(name, value, EVERY_MIN_S, 1e6);
    } else if (name == "--freeze-ms") {
        every_of(config, Kind::freeze).freeze_ms = ranged(name, value, 1, FREEZE_MAX_MS);
    } else if (name == "--restart-every") {
        every_of(config, Kind::restart).every_s = ranged(name, value, EVERY_MIN_S, 1e6);
    } else if (name == "--slow-agent") {
        if (value.empty()) throw UsageError("--slow-agent needs a nickname");
        config.slow.push_back({value, {}});
    } else if (name == "--slow-delay-ms" || name == "--slow-jitter-ms") {
        // Delay and jitter go to the latest --slow-agent. "--slow-agent A --slow-delay-ms 80
        // --slow-agent B --slow-jitter-ms 20" gives A 80 ms without jitter, and B jitter alone.
        if (config.slow.empty()) throw UsageError(name + " belongs after a --slow-agent");
        auto& shape = config.slow.back().second;
        (name == "--slow-delay-ms" ? shape.delay_ms : shape.jitter_ms) =
            ranged(name, value, 0, SLOW_MAX_MS);
    } else {
        return false;
    }
    return true;
}

// A period of 0 marks an entry that only a companion option created, since ranged() accepts no
// period below 1 s. Restart has no companion option, so an entry that fails here and is not a drop
// must be a freeze.
void check_fault_options(const FaultConfig& config) {
    for (const auto& [kind, every] : config.every)
        if (every.every_s == 0)
            throw UsageError(kind == Kind::drop ? "--drop-agent needs --drop-every"
                                                : "--freeze-ms needs --freeze-every");
}

// Expects a config that passed check_fault_options(); a period of 0 would otherwise go to repeat()
// as it stands.
void start_faults(const FaultConfig& config, FaultModes& faults) {
    for (const auto& [agent, shape] : config.slow) faults.slow(agent, shape);
    for (const auto& [kind, every] : config.every) faults.repeat(kind, every);
}

bool fault_command(const std::vector<std::string>& words, FaultModes& faults, std::string& answer) {
    if (words.empty()) return false;
    const std::string& command = words[0];
    // "... every S" at the end of a command repeats it.
    std::optional<double> every;
    // `end` is the number of words left once a trailing "every S" is cut off, and the commands
    // below count with it rather than words.size(). "freeze 500 every 60" leaves 2, as "freeze
    // 500" does; "drop every 5" leaves 1 and gets the usage error.
    std::size_t end = words.size();
    if (end >= 3 && words[end - 2] == "every") {
        every = ranged("S", words[end - 1], EVERY_MIN_S, 1e6);
        end -= 2;
    }
    // Because of this test "drop off" stops the repetition, and an agent whose whole nickname is
    // "off" cannot be named that way.
    const bool off = end == 2 && words[1] == "off";
    if (command == "drop") {
        if (end < 2) throw UsageError("usage: drop NICKNAME|all [every S]");
        // The comma runs the call and then returns true; an empty optional ends the repetition.
        if (off) return faults.repeat(Kind::drop, std::nullopt), true;
        const std::string who = joined(words, 1, end);
        // An empty agent stands for every connection, in the one-time drop as in the repeated one.
        const std::string agent = who == "all" ? "" : who;
        if (every)
            faults.repeat(Kind::drop, FaultModes::Every{*every, agent, 0});
        else if (faults.drop(agent) == 0)
            answer = "no connection to drop";
    } else if (command == "freeze") {
        if (end != 2) throw UsageError("usage: freeze MS [every S]");
        // Must come before the number is read, or "off" would be refused as a bad MS.
        if (off) return faults.repeat(Kind::freeze, std::nullopt), true;
        const double ms = ranged("MS", words[1], 1, FREEZE_MAX_MS);
        if (every)
            faults.repeat(Kind::freeze, FaultModes::Every{*every, "", ms});
        else
            faults.freeze(ms);
    } else if (command == "restart") {
        if (end != 1 && !off) throw UsageError("usage: restart [every S]");
        if (off) return faults.repeat(Kind::restart, std::nullopt), true;
        if (every)
            faults.repeat(Kind::restart, FaultModes::Every{*every, "", 0});
        else
            faults.restart();
    } else if (command == "slow") {
        if (every) throw UsageError("usage: slow NICKNAME DELAY_MS [JITTER_MS]; slow NICKNAME off");
        // Tested before the numbers are looked for; the nickname may have several words, as in
        // "slow Studio Two off".
        if (end >= 3 && words[end - 1] == "off")
            return faults.slow(joined(words, 1, end - 1), std::nullopt), true;
        // The numbers are the last one or two words; the nickname what comes before them.
        std::size_t numbers = 0;
        // Counts numbers from the end, two at most, and leaves at least one word for the nickname:
        // "slow 7 40" slows agent "7" by 40 ms. "slow Desk 2 100 5" is agent "Desk 2" with delay
        // 100 and jitter 5, but "slow Desk 2 100" reads as agent "Desk" with delay 2 and jitter
        // 100, so a nickname ending in a number needs both values.
        while (numbers < 2 && end - numbers > 2) {
            try {
                // Called only to see whether the word parses; the value is read again below, with
                // its range checked.
                number_option("ms", words[end - numbers - 1]);
            } catch (const UsageError&) {
                break;
            }
            ++numbers;
        }
        if (numbers == 0)
            throw UsageError("usage: slow NICKNAME DELAY_MS [JITTER_MS]; slow NICKNAME off");
        roomserver::SlowLinks::Shape shape;
        const std::size_t first = end - numbers;
        shape.delay_ms = ranged("DELAY_MS", words[first], 0, SLOW_MAX_MS);
        if (numbers == 2) shape.jitter_ms = ranged("JITTER_MS", words[first + 1], 0, SLOW_MAX_MS);
        faults.slow(joined(words, 1, first), shape);
    } else if (command == "faults") {
        if (off) return faults.clear(), true;
        answer = faults.state().dump();
    } else {
        // Tells Console::execute() to try the word among its own commands.
        return false;
    }
    return true;
}

}  // namespace velanto::tools
