/*
 * Writes time-stamped records to a size-limited file with numbered backups, or to standard error
 * while no file is attached or when a write to it fails. log() escapes the text, then the single
 * Logger drops records below its level and formats the rest under its mutex. RotatingFile has no
 * lock of its own and relies on that mutex. setup_logging() attaches the file and sets the level.
 */
#include "agent/log/logsetup.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <system_error>
#include <typeinfo>

#include "agent/files/app_paths.h"
#include "agent/system/localtime.h"

#if __has_include(<cxxabi.h>)
#include <cxxabi.h>
#define VELANTO_HAVE_CXXABI 1
#endif

namespace velanto {
namespace {

std::string level_name(LogLevel level) {
    switch (level) {
        case LogLevel::DEBUG: return "DEBUG";
        case LogLevel::INFO: return "INFO";
        case LogLevel::WARNING: return "WARNING";
        case LogLevel::ERROR: return "ERROR";
    }
    // A value outside the four, such as 25, comes out as "Level 25".
    return "Level " + std::to_string(static_cast<int>(level));
}

void write_stderr(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// agent.log plus its numbered backups; rotates by size before a record would reach the limit.
class RotatingFile {
public:
    RotatingFile(std::filesystem::path path, std::uintmax_t max_bytes, int backup_count)
        : path_(std::move(path)), max_bytes_(max_bytes), backup_count_(backup_count) {}

    // Append mode keeps what earlier runs wrote, and size_ starts from the existing length so that
    // the limit counts it. An unreadable size counts as 0.
    bool open() {
        out_.open(path_, std::ios::binary | std::ios::app);
        if (!out_.is_open()) return false;
        std::error_code ec;
        const auto size = std::filesystem::file_size(path_, ec);
        size_ = ec ? 0 : size;
        return true;
    }

    // False when the bytes did not reach the file.
    bool write(std::string_view line) {
        // An empty file is never rotated: one oversized record would otherwise push every
        // backup out with empty files.
        if (size_ > 0 && size_ + line.size() >= max_bytes_) rotate();
        // Still closed if rotate() could not reopen it; the caller then uses standard error.
        if (!out_.is_open()) return false;
        out_.write(line.data(), static_cast<std::streamsize>(line.size()));
        // Flushed per record, so a crash loses nothing already logged.
        out_.flush();
        if (!out_) {
            // A stream in a failed state refuses further output, so it is cleared to let the next
            // record try again.
            out_.clear();
            return false;
        }
        size_ += line.size();
        return true;
    }

    void flush() {
        if (out_.is_open()) out_.flush();
    }

private:
    // Appends to the file name without a separator: "agent.log" becomes "agent.log.1".
    std::filesystem::path backup(int n) const {
        auto name = path_;
        name += "." + std::to_string(n);
        return name;
    }

    void rotate() {
        // Closed before the moves, since Windows does not normally rename a file that is open.
        out_.close();
        std::error_code ec;  // a failed move leaves that file in place; logging goes on
        // Runs from the oldest down, so no backup is overwritten before it has moved. With a count
        // of 3, .2 replaces .3, then .1 becomes .2, and below the live file becomes .1.
        for (int n = backup_count_ - 1; n >= 1; --n) {
            if (!std::filesystem::exists(backup(n), ec)) continue;
            std::filesystem::remove(backup(n + 1), ec);
            std::filesystem::rename(backup(n), backup(n + 1), ec);
        }
        if (backup_count_ > 0) {
            std::filesystem::remove(backup(1), ec);
            std::filesystem::rename(path_, backup(1), ec);
        } else {
            std::filesystem::remove(path_, ec);
        }
        // Also sets size_ again: 0 for a new file, or the old length if the move failed and
        // appending goes on.
        open();
    }

    std::filesystem::path path_;
    std::uintmax_t max_bytes_;
    int backup_count_;
    std::ofstream out_;
    std::uintmax_t size_ = 0;
};

// The logger "velanto.agent": one output at a time, the rotating file once attached and
// standard error until then.
class Logger {
public:
    static Logger& instance() {
        // Never destroyed: detached threads may log while the process ends.
        static Logger* const logger = new Logger;
        return *logger;
    }

    std::filesystem::path setup(LogLevel level) {
        std::lock_guard lock(mutex_);
        // path_ is set after a failed attempt too, so later calls return here without trying
        // again.
        if (path_) return *path_;
        const auto dir = log_dir();
        const auto file_path = dir / LOG_FILE_NAME;
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        // Held locally until it has opened, so a non-null file_ is one whose open() succeeded.
        auto file = std::make_unique<RotatingFile>(file_path, LOG_MAX_BYTES, LOG_BACKUP_COUNT);
        if (ec || !file->open()) {
            // The path is still handed out (the window's log button points at it).
            write_locked(LogLevel::WARNING, "无法创建日志文件目录: " + path_text(dir));
            path_ = file_path;
            return file_path;
        }
        file_ = std::move(file);
        level_ = static_cast<int>(level);
        path_ = file_path;
        return file_path;
    }

    std::optional<std::filesystem::path> path() const {
        std::lock_guard lock(mutex_);
        return path_;
    }

    void write(LogLevel level, std::string_view text) {
        // Checked before locking, so a dropped record never waits for the mutex. Relaxed order is
        // enough because the level guards no other data.
        if (static_cast<int>(level) < level_.load(std::memory_order_relaxed)) return;
        std::lock_guard lock(mutex_);
        write_locked(level, text);
    }

    void flush() {
        std::lock_guard lock(mutex_);
        if (file_) file_->flush();
        std::fflush(stderr);
    }

    void reset() {
        std::lock_guard lock(mutex_);
        // Destroying the object closes its stream; with path_ cleared as well, setup() can attach
        // a file again.
        file_.reset();
        path_.reset();
        level_ = static_cast<int>(LogLevel::DEBUG);
    }

private:
    // The caller holds mutex_, which is not recursive, so setup() must call this and not write().
    // Taking the time under the lock keeps the stamps in the order of writing unless the clock is
    // set back.
    void write_locked(LogLevel level, std::string_view text) {
        std::string line = detail::format_line(std::chrono::system_clock::now(), level, text);
        line += '\n';
        if (file_ && file_->write(line)) return;
        write_stderr(line);
    }

    mutable std::mutex mutex_;
    std::unique_ptr<RotatingFile> file_;
    std::optional<std::filesystem::path> path_;
    // Atomic because write() reads it without the mutex.
    std::atomic<int> level_{static_cast<int>(LogLevel::DEBUG)};
};

// Turns a mangled type name into a readable one where the C++ ABI header exists, and returns the
// raw name otherwise or on failure. __cxa_demangle allocates its result with malloc, hence
// std::free as the deleter.
std::string type_name(const char* raw) {
#ifdef VELANTO_HAVE_CXXABI
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(raw, nullptr, nullptr, &status), std::free);
    if (status == 0 && demangled) return demangled.get();
#endif
    return raw;
}

// "<type>: <what>" for a standard exception; the type alone (or "exception") otherwise.
std::string describe_current_exception() {
    const auto current = std::current_exception();
    // Outside a catch block the description is empty, and log() then writes the message alone.
    if (!current) return {};
    try {
        std::rethrow_exception(current);
    } catch (const std::exception& e) {
        return type_name(typeid(e).name()) + ": " + e.what();
    } catch (...) {
#ifdef VELANTO_HAVE_CXXABI
        // Names types not derived from std::exception: a thrown int is logged as "int".
        if (const std::type_info* type = abi::__cxa_current_exception_type())
            return type_name(type->name());
#endif
        return "exception";
    }
}

}  // namespace

namespace detail {

std::string format_line(std::chrono::system_clock::time_point at, LogLevel level,
                        std::string_view text) {
    // floor, not round: the milliseconds are cut.
    const auto ms = std::chrono::floor<std::chrono::milliseconds>(at.time_since_epoch());
    // Floored as well, so the remainder stays within 0 to 999 even before 1970: -1 ms gives second
    // -1 and 999 ms.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(ms);
    const std::tm local = local_time(static_cast<std::time_t>(seconds.count()));
    char stamp[40];
    const int stamp_size =
        std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900,
                      local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                      static_cast<int>((ms - seconds).count()));
    std::string name = level_name(level);
    // Pads "INFO" to five characters to line up with "DEBUG" and "ERROR"; "WARNING" stays longer.
    if (name.size() < 5) name.resize(5, ' ');
    std::string line;
    // The 4 covers the two brackets and the two spaces.
    line.reserve(static_cast<std::size_t>(stamp_size) + name.size() + text.size() + 4);
    line += '[';
    line.append(stamp, static_cast<std::size_t>(stamp_size));
    line += "] ";
    line += name;
    line += ' ';
    line += text;
    return line;
}

void reset_logging_for_test() { Logger::instance().reset(); }

std::string escape_controls(std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Plain char may be signed; a negative value would pass the c < 0x20 test and break up
        // UTF-8 text.
        const auto c = static_cast<unsigned char>(text[i]);
        // Gives 0 past the end, so a sequence cut short there matches neither multi-byte case and
        // is copied as it is.
        const auto next = [&](std::size_t k) {
            return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0;
        };
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            // One hex digit per half byte: 0x1b gives "1" and "b".
            out += HEX[c >> 4];
            out += HEX[c & 0xf];
        } else if (c == 0xc2 && next(1) >= 0x80 && next(1) <= 0x9f) {
            // C1 controls (NEL among them), which some viewers break lines at
            out += "\\u00";
            out += HEX[next(1) >> 4];
            out += HEX[next(1) & 0xf];
            ++i;
        } else if (c == 0xe2 && next(1) == 0x80 && (next(2) == 0xa8 || next(2) == 0xa9)) {
            out += next(2) == 0xa8 ? "\\u2028" : "\\u2029";  // line and paragraph separators
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace detail

std::filesystem::path log_dir() { return app_data_dir() / "logs"; }

std::filesystem::path setup_logging(LogLevel level) { return Logger::instance().setup(level); }

std::optional<std::filesystem::path> log_path() { return Logger::instance().path(); }

// Text from outside (a server's message, a nickname) could otherwise write a line of its own.
void log(LogLevel level, std::string_view message) {
    Logger::instance().write(level, detail::escape_controls(message));
}

void log(LogLevel level, std::string_view message, std::string_view details) {
    if (details.empty()) return log(level, message);
    // The break is added after escaping, so it is the only one inside the record.
    Logger::instance().write(level,
                             detail::escape_controls(message) + '\n' + detail::escape_controls(details));
}

void log_current_exception(LogLevel level, std::string_view message) {
    log(level, message, describe_current_exception());
}

void flush_log() { Logger::instance().flush(); }

}  // namespace velanto
