/*
 * Builds the property list for a program path and keeps it as a file named after the agent's
 * label. Enabling turns the path into text, escapes it and writes the file; disabling removes that
 * same file. Nothing here talks to launchd, so a change takes effect when launchd next reads the
 * directory.
 */
#include "agent/autostart/autostart_launchd.h"

#include "agent/autostart/entry_file.h"
#include "agent/files/app_paths.h"

namespace velanto {

std::optional<std::string> launch_agent_plist(const std::string& program) {
    std::string escaped;
    for (const char c : program) {
        // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative and
        // pass for control characters. Tab is let through, while line breaks are refused.
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) return std::nullopt;
        // These characters would otherwise be read as markup: "/A&B" is written as "/A&amp;B".
        switch (c) {
            case '&': escaped += "&amp;"; break;
            case '<': escaped += "&lt;"; break;
            case '>': escaped += "&gt;"; break;
            default: escaped += c;
        }
    }
    // Aqua: only a graphical log-in starts the window. Interactive: launchd does not throttle
    // the agent's timers as it does a background job's.
    return std::string(
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
               "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
               "<plist version=\"1.0\">\n"
               "<dict>\n"
               "\t<key>Label</key>\n"
               "\t<string>") +
           LAUNCH_AGENT_LABEL +
           "</string>\n"
           "\t<key>ProgramArguments</key>\n"
           "\t<array>\n"
           "\t\t<string>" + escaped + "</string>\n"
           "\t</array>\n"
           "\t<key>RunAtLoad</key>\n"
           "\t<true/>\n"
           "\t<key>LimitLoadToSessionType</key>\n"
           "\t<string>Aqua</string>\n"
           "\t<key>ProcessType</key>\n"
           "\t<string>Interactive</string>\n"
           "</dict>\n"
           "</plist>\n";
}

LaunchAgentAutostart::LaunchAgentAutostart(const std::filesystem::path& dir)
    : file_(dir / (std::string(LAUNCH_AGENT_LABEL) + ".plist")) {}

std::string LaunchAgentAutostart::enable(const std::filesystem::path& program) {
    const auto plist = launch_agent_plist(path_text(program));
    // Checked before writing, so a refused path leaves an existing entry as it was.
    if (!plist) return "程序路径含有控制字符：" + path_text(program);
    return write_entry_file(file_, *plist);
}

std::string LaunchAgentAutostart::disable() { return remove_entry_file(file_); }

std::string LaunchAgentAutostart::where() const { return path_text(file_); }

}  // namespace velanto
