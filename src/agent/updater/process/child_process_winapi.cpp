/*
 * Turns a child request into the strings and flags that Windows process creation takes, then
 * drives the launch, the timed wait and the clean-up through a table of functions. Text arrives as
 * UTF-8 and is checked and quoted in that form before widen makes it UTF-16; environment names are
 * sorted after widening. plan_launch gathers these pieces without starting anything, so refused
 * input throws before a process exists. run_with and start_with then own the process object that
 * create returns and release it once.
 */
#include "agent/updater/process/child_process_winapi.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <system_error>

namespace velanto::winproc {

namespace {

[[noreturn]] void invalid(const std::string& what) {
    throw std::system_error(EINVAL, std::generic_category(), what);
}

// Values from 0x10000 up become a surrogate pair: U+1F600 less 0x10000 is 0xF600, whose upper ten
// bits 0x3D give 0xD83D and lower ten bits 0x200 give 0xDE00. widen has already replaced
// surrogates and values past U+10FFFF.
void append_utf16(std::u16string& out, char32_t c) {
    if (c < 0x10000) {
        out.push_back(static_cast<char16_t>(c));
    } else {
        c -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    }
}

// Folds ASCII letters only; other characters compare by code unit, so the order does not depend on
// a locale.
char16_t upper(char16_t c) {
    return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c;
}

bool less_without_case(const std::u16string& a, const std::u16string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](char16_t x, char16_t y) { return upper(x) < upper(y); });
}

}  // namespace

std::u16string widen(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        int length = byte < 0x80           ? 1
                     : (byte >> 5) == 0x6  ? 2
                     : (byte >> 4) == 0xE  ? 3
                     : (byte >> 3) == 0x1E ? 4
                                           : 0;
        char32_t c = length == 1   ? byte
                     : length == 2 ? byte & 0x1F
                     : length == 3 ? byte & 0x0F
                                   : byte & 0x07;
        // Checked before the loop, so a sequence cut short by the end of the text is not read past
        // it.
        bool ok = length > 0 && i + static_cast<std::size_t>(length) <= text.size();
        for (int k = 1; ok && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
            ok = (next & 0xC0) == 0x80;
            c = (c << 6) | (next & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are malformed too.
        static constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        // The table is indexed by length: C0 80 decodes to 0 with length 2, below 0x80, and is
        // refused. With length 0, ok is already false and the table is not consulted.
        ok = ok && c >= least[length] && c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
        append_utf16(out, ok ? c : U'\uFFFD');
        // A malformed sequence skips one byte only, so a good character after it survives: E2 82
        // 41 gives U+FFFD, U+FFFD and "A".
        i += ok ? static_cast<std::size_t>(length) : 1;
    }
    return out;
}

std::string quote_argument(std::string_view arg) {
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos)
        return std::string(arg);
    std::string out = "\"";
    // Backslashes are held back until the next character shows how to write them: one before a
    // double quote comes out as three and then the quote, one before a letter stays single.
    std::size_t backslashes = 0;
    for (const char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are literal unless a double quote follows them.
        out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        out.push_back(c);
    }
    out.append(backslashes * 2, '\\');
    out.push_back('"');
    return out;
}

std::string command_line(const std::vector<std::string>& argv) {
    if (argv.empty()) invalid("no program to start");
    // The explicit length keeps the NUL in the search set; a plain literal would end before it.
    if (argv.front().find_first_of(std::string_view("\"\0", 2)) != std::string::npos)
        invalid("double quote or NUL in a program path");
    std::string line = "\"" + argv.front() + "\"";
    for (std::size_t i = 1; i < argv.size(); ++i) {
        if (argv[i].find('\0') != std::string::npos) invalid("NUL byte in a child's argument");
        line += " " + quote_argument(argv[i]);
    }
    return line;
}

std::u16string environment_block(const ChildEnv& env) {
    std::vector<std::pair<std::u16string, std::u16string>> entries;
    for (const auto& [name, value] : env) {
        // A leading "=" is allowed: the system keeps per-drive directories as "=C:".
        if (name.empty() || name.find('=', 1) != std::string::npos)
            invalid("bad environment variable name");
        if (name.find('\0') != std::string::npos || value.find('\0') != std::string::npos)
            invalid("NUL byte in the environment");
        entries.emplace_back(widen(name), widen(value));
    }
    // Names that differ only in case compare equal and keep the order they had in env.
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return less_without_case(a.first, b.first);
    });
    std::u16string block;
    for (const auto& [name, value] : entries) {
        block += name;
        block += u'=';
        block += value;
        block += u'\0';
    }
    if (entries.empty()) block += u'\0';  // an empty block still ends in two NULs
    block += u'\0';
    return block;
}

std::optional<std::string> find_on_path(const std::string& name, std::string_view path_var,
                                        const std::function<bool(const std::string&)>& is_file) {
    if (name.empty() || name.find_first_of("\\/") != std::string::npos) return std::nullopt;
    // A dot anywhere in the name counts as an extension, so "tool.v2" is looked up as it stands.
    const std::string file = name.find('.') == std::string::npos ? name + ".exe" : name;
    std::size_t start = 0;
    // With no further ";" the entry ends at size(), and start then becomes size() + 1, which ends
    // the loop after the last entry.
    while (start <= path_var.size()) {
        const std::size_t end = std::min(path_var.find(';', start), path_var.size());
        std::string dir(path_var.substr(start, end - start));
        // PATH entries may be quoted.
        if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"')
            dir = dir.substr(1, dir.size() - 2);
        // Empty entries are skipped; joined with the file name they would give a path at the root
        // of the current drive.
        if (!dir.empty()) {
            const char last = dir.back();
            const std::string candidate = dir + (last == '\\' || last == '/' ? "" : "\\") + file;
            if (is_file(candidate)) return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

WinLaunch plan_launch(const ChildSpec& request, const std::string& program) {
    WinLaunch launch;
    launch.application = widen(program);
    launch.command_line = widen(command_line(request.argv));
    if (request.env) {
        launch.environment = environment_block(*request.env);
        launch.flags |= CREATE_UNICODE_ENVIRONMENT_FLAG;
    }
    if (request.working_dir) {
        // u8string gives UTF-8, which widen expects, whatever the system's narrow code page is.
        const auto text = request.working_dir->u8string();
        launch.working_dir = widen(std::string(text.begin(), text.end()));
    }
    if (request.detached) launch.flags |= DETACHED_PROCESS_FLAG | CREATE_NEW_PROCESS_GROUP_FLAG;
    launch.output = request.output;
    // Must agree with create, which passes the extended startup structure, with its handle list,
    // for exactly these two output modes.
    if (request.output != ChildOutput::Inherit) launch.flags |= EXTENDED_STARTUPINFO_PRESENT_FLAG;
    return launch;
}

ChildResult run_with(const WinProcessApi& api, const ChildSpec& request, const std::string& program,
                     double timeout_s) {
    const WinLaunch launch = plan_launch(request, program);
    void* const process = api.create(launch);
    // Frees the process object on every way out, including a throw from wait or collect.
    struct Release {
        const WinProcessApi& api;
        void* process;
        ~Release() { api.release(process); }
    } release{api, process};

    // Rounded up, so 0.0004 s waits 1 ms rather than none. The cap is applied while the value is
    // still a double, because converting one too large for 32 bits is undefined, and it stays one
    // below the value that means forever.
    const double ms = std::ceil(std::max(0.0, timeout_s) * 1000.0);
    const auto wait_ms = static_cast<std::uint32_t>(std::min(ms, double(INFINITE_WAIT_MS - 1)));
    ChildResult result;
    if (!api.wait(process, wait_ms)) {
        api.terminate(process);  // not waited for again
        result.timed_out = true;
        return result;
    }
    // A status such as 0xC0000005 reads as a negative number, as the system's tools show it.
    result.exit_code = static_cast<int>(api.exit_code(process));
    if (request.output == ChildOutput::Capture) api.collect(process, result.out, result.err);
    return result;
}

// Nobody would read captured output here, so Capture becomes Discard. Releasing at once only gives
// up our handles; the child runs on.
void start_with(const WinProcessApi& api, const ChildSpec& request, const std::string& program) {
    ChildSpec started = request;
    if (started.output == ChildOutput::Capture) started.output = ChildOutput::Discard;
    api.release(api.create(plan_launch(started, program)));
}

}  // namespace velanto::winproc
