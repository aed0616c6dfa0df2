#include "agent/foreground/foreground_winapi.h"

#include <algorithm>

#include "agent/text/utf16.h"

namespace velanto {

std::string WindowsForeground::program_of(void* window) const {
    return program_name(utf16_to_utf8(api_.process_image(api_.window_process(window))));
}

std::string WindowsForeground::front_program() {
    void* window = api_.foreground_window();
    return window ? program_of(window) : std::string();
}

std::vector<std::string> WindowsForeground::visible_programs() {
    std::vector<std::string> programs;
    for (void* window : api_.main_windows())
        if (std::string program = program_of(window); !program.empty()) programs.push_back(std::move(program));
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
