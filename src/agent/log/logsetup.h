#pragma once
// The shared logger "velanto.agent" and its rotating file output (logs/agent.log in the
// application data directory). Every thread may log; each record is written whole.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velanto {

enum class LogLevel { DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40 };

inline constexpr char LOGGER_NAME[] = "velanto.agent";
inline constexpr char LOG_FILE_NAME[] = "agent.log";
inline constexpr std::uintmax_t LOG_MAX_BYTES = 2097152;
inline constexpr int LOG_BACKUP_COUNT = 3;
inline constexpr char LOG_DATE_FORMAT[] = "%Y-%m-%d %H:%M:%S";

// The log directory: logs/ in the application data directory.
std::filesystem::path log_dir();

// Attaches the file output once per process and returns the log file's path; later calls
// return the same path and attach nothing. Until a set-up succeeds, records go to standard error.
std::filesystem::path setup_logging(LogLevel level = LogLevel::DEBUG);
std::optional<std::filesystem::path> log_path();

// Writes one record. Any thread.
void log(LogLevel level, std::string_view message);
// The exception form: the message, then the description of `details` on the next lines.
void log(LogLevel level, std::string_view message, std::string_view details);
// Call inside a catch block: logs the message followed by the current exception's description.
void log_current_exception(LogLevel level, std::string_view message);

inline void log_debug(std::string_view m) { log(LogLevel::DEBUG, m); }
inline void log_info(std::string_view m) { log(LogLevel::INFO, m); }
inline void log_warning(std::string_view m) { log(LogLevel::WARNING, m); }
inline void log_error(std::string_view m) { log(LogLevel::ERROR, m); }

// Flushes the file output. Any thread.
void flush_log();

namespace detail {
// One record as the log file holds it, without the final line break.
std::string format_line(std::chrono::system_clock::time_point at, LogLevel level,
                        std::string_view text);
// A record's text with every control character written as an escape ("\n", "\x1b",
// "\u0085"), so that one record is always one line (its details the next one).
std::string escape_controls(std::string_view text);
// Set-up is once per process; tests that need a fresh one (another HOME) call this first.
void reset_logging_for_test();
}  // namespace detail

}  // namespace velanto
