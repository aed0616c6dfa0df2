/*
 * Answers which program is in front, which ones have windows and whether one can be switched to,
 * by chaining system calls: window to process, process to image path, path to program name.
 * Nothing is cached, so each call asks the system afresh. The front window query also compares
 * integrity levels, because a program in front may still be out of reach for simulated keys. No
 * window in front gives an empty result, while a refused switch throws.
 */
#include "agent/foreground/foreground_winapi.h"

#include <algorithm>

#include "agent/text/utf16.h"

namespace velanto {

namespace {

constexpr std::int64_t HIGH_INTEGRITY = 0x3000;  // SECURITY_MANDATORY_HIGH_RID: an elevated program

}  // namespace

std::string WindowsForeground::program_of(void* window) const {
    return program_name(utf16_to_utf8(api_.process_image(api_.window_process(window))));
}

std::string WindowsForeground::front_program() {
    void* window = api_.foreground_window();
    return window ? program_of(window) : std::string();
}

FrontWindow WindowsForeground::front_window() {
    void* window = api_.foreground_window();
    if (!window) return {};
    const std::uint32_t pid = api_.window_process(window);
    FrontWindow front{program_name(utf16_to_utf8(api_.process_image(pid))), {}, std::nullopt};
    const std::int64_t theirs = api_.process_integrity(pid);
    const std::int64_t ours = api_.process_integrity(0);
    // A token we may not read belongs to a process of higher rights, unless ours are the highest.
    const bool higher = theirs == INTEGRITY_UNREADABLE ? ours != INTEGRITY_UNREADABLE && ours < HIGH_INTEGRITY
                                                        : ours != INTEGRITY_UNREADABLE && theirs > ours;
    // With ours at 0x2000, a program at 0x3000 or with an unreadable level counts as higher. With
    // ours at 0x3000, an unreadable one does not. If our own level is unreadable, no warning is
    // given.
    if (higher)
        front.unreachable = "前台程序 " + (front.program.empty() ? std::string("（无法识别）") : front.program) +
                            " 以更高权限（管理员）运行，系统会丢弃发给它的按键；请以管理员身份运行本程序";
    return front;
}

std::vector<std::string> WindowsForeground::visible_programs() {
    std::vector<std::string> programs;
    for (void* window : api_.main_windows())
        if (std::string program = program_of(window); !program.empty()) programs.push_back(std::move(program));
    // unique removes only neighbouring duplicates, so a program with several windows is listed
    // once only after sorting.
    std::sort(programs.begin(), programs.end());
    programs.erase(std::unique(programs.begin(), programs.end()), programs.end());
    return programs;
}

bool WindowsForeground::bring_forward(const std::string& target) {
    // The system lists windows from the top down: the program's window nearest the front.
    for (void* window : api_.main_windows()) {
        if (!program_matches(program_of(window), target)) continue;
        if (!api_.set_foreground(window))
            throw ForegroundError("Windows 拒绝将 " + target +
                                  " 切换到前台（只有最近收到输入的程序才能切换前台窗口）");
        return true;
    }
    return false;
}

}  // namespace velanto
