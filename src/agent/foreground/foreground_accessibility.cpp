/*
 * Answers the foreground questions on macOS through library calls bound at run time. Accessibility
 * tells or changes the program in front, the window list tells which processes show windows, and
 * libproc turns a process number into an executable's name. The constructor binds all four
 * libraries or keeps a reason, which libraries() throws when a query comes. bring_forward and
 * visible_programs start from windows() and name its entries through program_of; front_program
 * needs the window list only when libproc gives no name.
 */
#include "agent/foreground/foreground_accessibility.h"

#include <algorithm>
#include <utility>


namespace velanto {

namespace {

constexpr AXError AX_SUCCESS = 0;
constexpr AXError AX_NO_VALUE = -25212;              // kAXErrorNoValue: nothing is focused
constexpr long NUMBER_SINT64 = 4;                    // kCFNumberSInt64Type
constexpr std::uint32_t ON_SCREEN_ONLY = 1u << 0;    // kCGWindowListOptionOnScreenOnly
constexpr std::uint32_t EXCLUDE_DESKTOP = 1u << 4;   // kCGWindowListExcludeDesktopElements
constexpr std::uint32_t PID_PATH_MAX = 4096;         // PROC_PIDPATHINFO_MAXSIZE
constexpr std::int64_t NORMAL_WINDOW_LAYER = 0;      // below it the desktop, above it panels

// "AXError -25211，本程序没有辅助功能权限": the code, and in words where it says something.
std::string ax_error_text(AXError error) {
    std::string text = "AXError " + std::to_string(error);
    switch (error) {
        case -25211:
            return text + "，本程序没有辅助功能权限";  // kAXErrorAPIDisabled
        case -25204:
            return text + "，程序没有响应";  // kAXErrorCannotComplete
        case -25202:
            return text + "，程序已退出";  // kAXErrorInvalidUIElement
        case -25205:
            return text + "，程序不支持此操作";  // kAXErrorAttributeUnsupported
        default:
            return text;
    }
}

}  // namespace

// An object this side made or copied, released when it goes.
class MacForeground::Owned {
  public:
    // Takes over one reference. Null is allowed and is never released, as CFRelease crashes on it.
    Owned(const void* object, void (*release)(const void*)) : object_(object), release_(release) {}
    ~Owned() {
        if (object_) release_(object_);
    }
    // The source is left null, so the reference is released once.
    Owned(Owned&& other) noexcept
        : object_(std::exchange(other.object_, nullptr)), release_(other.release_) {}
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    const void* get() const { return object_; }

  private:
    const void* object_;
    void (*release_)(const void*);
};

MacForeground::MacForeground(const MacLibraryPaths& paths) {
    const auto ax = bind_accessibility(paths.application_services);
    const auto cf = bind_core_foundation(paths.core_foundation);
    const auto cg = bind_window_list(paths.core_graphics);
    const auto proc = bind_libproc(paths.libproc);
    // Names the first library that failed, in this order. The constructor does not throw, so the
    // object exists even where no query can work.
    const char* missing = !ax     ? "ApplicationServices 框架"
                          : !cf   ? "CoreFoundation 框架"
                          : !cg   ? "CoreGraphics 框架"
                          : !proc ? "libproc "
                                  : nullptr;
    if (missing) {
        missing_ = std::string(missing) + "加载失败，无法查询前台程序";
        return;
    }
    libraries_ = Libraries{*ax, *cf, *cg, *proc};
}

const MacForeground::Libraries& MacForeground::libraries() const {
    if (!libraries_) throw ForegroundError(missing_);
    return *libraries_;
}

MacForeground::Owned MacForeground::attribute_name(const char* name) const {
    const CoreFoundationCalls& cf = libraries().cf;
    Owned string(cf.create_string(nullptr, name, CF_UTF8_ENCODING), cf.release);
    if (!string.get()) throw ForegroundError("无法创建 CoreFoundation 字符串，无法查询前台程序");
    return string;
}

std::string MacForeground::front_program() {
    const Libraries& lib = libraries();
    const Owned attribute = attribute_name("AXFocusedApplication");
    const Owned system(lib.ax.create_system_wide(), lib.cf.release);
    // On the system-wide element this is every element's timeout in this process: the same.
    lib.ax.set_messaging_timeout(system.get(), AX_MESSAGING_TIMEOUT_S);
    const void* value = nullptr;
    const AXError error = lib.ax.copy_attribute_value(system.get(), attribute.get(), &value);
    // Wrapped before the error checks, and only on success, so that every way out releases exactly
    // what was handed over.
    const Owned application(error == AX_SUCCESS ? value : nullptr, lib.cf.release);
    // Nothing focused is a normal answer and not a failure, hence the empty name instead of an
    // exception.
    if (error == AX_NO_VALUE) return {};
    if (error != AX_SUCCESS)
        throw ForegroundError("macOS 无法告知前台程序：" + ax_error_text(error));
    int pid = 0;
    if (lib.ax.get_pid(application.get(), &pid) != AX_SUCCESS) return {};
    if (std::string executable = executable_of(pid); !executable.empty()) return executable;
    // Another user's program: named as the window list names it.
    for (const Window& window : windows())
        if (window.pid == pid) return window.owner;
    return {};
}

bool MacForeground::bring_forward(const std::string& target) {
    const Libraries& lib = libraries();
    // Lives for one call only: it spares a second lookup for a process with several windows, yet
    // never outlasts a process number that the system gives to another program.
    std::map<int, std::string> names;
    for (const Window& window : windows()) {
        // The list holds on-screen windows only, so a program whose windows are all minimized is
        // not found and the result is false.
        if (!program_matches(program_of(window, names), target)) continue;
        const Owned attribute = attribute_name("AXFrontmost");
        const Owned application(lib.ax.create_application(window.pid), lib.cf.release);
        // Set here too, as front_program() may not have run yet; a hung program would otherwise
        // hold the caller for the system's default time.
        lib.ax.set_messaging_timeout(application.get(), AX_MESSAGING_TIMEOUT_S);
        const AXError error =
            lib.ax.set_attribute_value(application.get(), attribute.get(), lib.cf.boolean_true);
        if (error != AX_SUCCESS)
            throw ForegroundError("macOS 拒绝将 " + target + " 切换到前台（" +
                                  ax_error_text(error) + "）");
        // The first matching window decides. Success means that the request was accepted, not that
        // the program is in front already.
        return true;
    }
    return false;
}

std::vector<std::string> MacForeground::visible_programs() {
    std::vector<std::string> programs;
    std::map<int, std::string> names;
    for (const Window& window : windows())
        if (std::string program = program_of(window, names); !program.empty())
            programs.push_back(std::move(program));
    // Sorting must come first, since unique drops only neighbours: vlc, Safari, vlc becomes
    // Safari, vlc, vlc and then Safari, vlc. Names that differ in case both stay.
    std::sort(programs.begin(), programs.end());
    programs.erase(std::unique(programs.begin(), programs.end()), programs.end());
    return programs;
}

std::vector<MacForeground::Window> MacForeground::windows() const {
    const Libraries& lib = libraries();
    const CoreFoundationCalls& cf = lib.cf;
    // This side owns the list, but the dictionaries and values read from it are borrowed and live
    // only as long as it does, so each Window gets copies.
    const Owned list(lib.windows.copy_window_info(ON_SCREEN_ONLY | EXCLUDE_DESKTOP, 0), cf.release);
    if (!list.get()) throw ForegroundError("macOS 未给出窗口列表，无法列出程序");
    // Gives nothing when the key is absent or its value does not fit a 64-bit integer.
    const auto number = [&](const void* info, const void* key) -> std::optional<std::int64_t> {
        const void* value = cf.dictionary_value(info, key);
        std::int64_t n = 0;
        if (!value || !cf.number_value(value, NUMBER_SINT64, &n)) return std::nullopt;
        return n;
    };
    std::vector<Window> windows;
    const long count = cf.array_count(list.get());
    for (long i = 0; i < count; ++i) {
        const void* info = cf.array_value(list.get(), i);
        const auto pid = number(info, lib.windows.owner_pid_key);
        // An absent layer compares unequal to 0, so such a window is skipped like a panel.
        if (number(info, lib.windows.layer_key) != NORMAL_WINDOW_LAYER || !pid || *pid <= 0)
            continue;
        char owner[1024] = "";
        // An absent name, or one too long for the buffer, leaves the owner empty. The window is
        // kept, because program_of asks for the executable first.
        if (const void* name = cf.dictionary_value(info, lib.windows.owner_name_key))
            if (!cf.get_c_string(name, owner, sizeof owner, CF_UTF8_ENCODING)) owner[0] = '\0';
        windows.push_back({static_cast<int>(*pid), owner});
    }
    return windows;
}

// Prefers the executable's name and falls back to the owner name from the window list. A failed
// lookup is stored as an empty name, so it is not repeated for the next window of that process.
std::string MacForeground::program_of(const Window& window,
                                      std::map<int, std::string>& names) const {
    auto it = names.find(window.pid);
    if (it == names.end()) it = names.emplace(window.pid, executable_of(window.pid)).first;
    return it->second.empty() ? window.owner : it->second;
}

std::string MacForeground::executable_of(int pid) const {
    char path[PID_PATH_MAX];
    const int length = libraries().proc.pid_path(pid, path, sizeof path);
    if (length <= 0) return {};
    // The call returns the length of the path, so no terminator is needed:
    // "/Applications/VLC.app/Contents/MacOS/VLC" gives "VLC".
    return program_name(std::string_view(path, static_cast<std::size_t>(length)));
}

}  // namespace velanto
