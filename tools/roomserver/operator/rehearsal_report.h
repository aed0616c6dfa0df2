#pragma once
// The rehearsal report: every command with one row per agent it went to (its receipt, or none;
// a command sent while no agent was joined gets one row of its own), as CSV that a spreadsheet
// opens: every field quoted, whatever separator its locale reads.

#include <filesystem>
#include <string>
#include <vector>

#include "roomserver/roomserver.h"

namespace velanto::roomserver {

// Columns: command_id, command, agent, at, fired_at, deviation_ms, status, detail.
std::string report_csv(const std::vector<RoomServer::CommandRecord>& commands);

// Writes the report beside `path` and renames it over; returns the reason of a failure, empty
// on success.
std::string write_report(const std::filesystem::path& path, const std::string& csv);

}  // namespace velanto::roomserver
