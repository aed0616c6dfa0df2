#pragma once
// The room server program's fault modes: their options at the start and their console commands.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "command_line.h"
#include "roomserver/fault_modes.h"

namespace velanto::tools {

struct FaultConfig {
    std::vector<std::pair<roomserver::FaultModes::Kind, roomserver::FaultModes::Every>> every;
    std::vector<std::pair<std::string, roomserver::SlowLinks::Shape>> slow;
};

void add_fault_options(CommandLine& line);
// Takes a fault option into `config`; false when `name` is no fault option. Throws UsageError.
bool take_fault_option(const std::string& name, const std::string& value, FaultConfig& config);
// Checks what only the whole command line shows (a --drop-agent without --drop-every).
void check_fault_options(const FaultConfig& config);
void start_faults(const FaultConfig& config, roomserver::FaultModes& faults);

// Runs a fault command of the console; false when `words` is none. Throws UsageError.
bool fault_command(const std::vector<std::string>& words, roomserver::FaultModes& faults,
                   std::string& answer);
extern const char FAULT_HELP[];

}  // namespace velanto::tools
