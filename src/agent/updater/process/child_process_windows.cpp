// Windows: the real calls behind WinProcessApi, and run_child/start_child over them.
// Qt-free, so that the cross compiler can check this file on any machine.
#include "agent/updater/process/child_process_winapi.h"

#include <windows.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "agent/text/utf16.h"

namespace velanto {

// The header repeats these values so that it can do without windows.h; a mismatch stops the build
// here. The last check is what lets wide and utf8 reinterpret one character type as the other.
static_assert(winproc::DETACHED_PROCESS_FLAG == DETACHED_PROCESS);
static_assert(winproc::CREATE_NEW_PROCESS_GROUP_FLAG == CREATE_NEW_PROCESS_GROUP);
static_assert(winproc::CREATE_UNICODE_ENVIRONMENT_FLAG == CREATE_UNICODE_ENVIRONMENT);
static_assert(winproc::EXTENDED_STARTUPINFO_PRESENT_FLAG == EXTENDED_STARTUPINFO_PRESENT);
static_assert(winproc::INFINITE_WAIT_MS == INFINITE);
static_assert(sizeof(wchar_t) == sizeof(char16_t));

namespace {

// Call this straight after the failing call, since later system calls may overwrite the thread's
// last error.
[[noreturn]] void throw_last_error(const std::string& what) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

// The pointer is into text, so it is valid only while that string lives unchanged.
const wchar_t* wide(const std::u16string& text) {
    return reinterpret_cast<const wchar_t*>(text.c_str());
}

class Handle {
  public:
    Handle() = default;
    // CreateFileW reports failure as INVALID_HANDLE_VALUE, CreateThread as null. Storing both as
    // null lets one test of get() serve for either.
    explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    Handle(Handle&& other) noexcept : h_(other.h_) { other.h_ = nullptr; }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Handle& operator=(Handle&& other) noexcept {
        reset();
        h_ = other.h_;
        other.h_ = nullptr;
        return *this;
    }
    ~Handle() { reset(); }
    HANDLE get() const { return h_; }
    void reset() {
        if (h_) CloseHandle(h_);
        h_ = nullptr;
    }

  private:
    HANDLE h_ = nullptr;
};

// Reads one pipe to its end on a thread of its own, so that neither stream can block the other.
struct PipeReader {
    Handle pipe;
    // Written by the reader thread; other threads may touch it only after finish has joined that
    // thread.
    std::string text;
    Handle thread;

    static DWORD WINAPI run(void* self) {
        auto* reader = static_cast<PipeReader*>(self);
        char buffer[65536];
        DWORD got = 0;
        // ReadFile fails once the last write end is closed, or when the read is cancelled, and
        // either ends the loop. What was read before then stays in text.
        while (ReadFile(reader->pipe.get(), buffer, sizeof buffer, &got, nullptr) && got > 0)
            reader->text.append(buffer, got);
        return 0;
    }

    void start() {
        // The thread keeps this pointer, so a started reader must not be moved or freed before
        // finish. That holds because it lives inside a Process on the heap.
        thread = Handle(CreateThread(nullptr, 0, &PipeReader::run, this, 0, nullptr));
        if (!thread.get()) throw_last_error("cannot start a pipe reader");
    }

    // After the child's end; a grandchild that keeps the pipe open is not waited for long.
    void finish() {
        if (!thread.get()) return;
        if (WaitForSingleObject(thread.get(), 2000) == WAIT_TIMEOUT) {
            CancelSynchronousIo(thread.get());
            WaitForSingleObject(thread.get(), INFINITE);
        }
        thread.reset();
    }
};

// What the opaque pointer in WinProcessApi points to. Both readers stay without a thread unless
// the output is captured, and finish then returns at once.
struct Process {
    Handle process;
    PipeReader out;
    PipeReader err;
};

// A handle must be inheritable as well as named in the attribute list before the child can receive
// it.
SECURITY_ATTRIBUTES inheritable() {
    SECURITY_ATTRIBUTES sa{};
    sa.nLength = sizeof sa;
    sa.bInheritHandle = TRUE;
    return sa;
}

Handle open_null(DWORD access) {
    SECURITY_ATTRIBUTES sa = inheritable();
    Handle h(CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0,
                         nullptr));
    if (!h.get()) throw_last_error("cannot open NUL");
    return h;
}

// This process's standard input, as an inheritable duplicate; NUL when it has none.
Handle standard_input() {
    const HANDLE own = GetStdHandle(STD_INPUT_HANDLE);
    HANDLE copy = nullptr;
    if (own && own != INVALID_HANDLE_VALUE &&
        DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &copy, 0, TRUE,
                        DUPLICATE_SAME_ACCESS))
        return Handle(copy);
    // Also reached when the duplication fails, so the child still gets a valid standard input.
    return open_null(GENERIC_READ);
}

// A pipe whose write end the child inherits; the read end stays ours alone.
void make_pipe(Handle& read_end, Handle& write_end) {
    SECURITY_ATTRIBUTES sa = inheritable();
    HANDLE r = nullptr, w = nullptr;
    if (!CreatePipe(&r, &w, &sa, 0)) throw_last_error("cannot create a pipe");
    read_end = Handle(r);
    write_end = Handle(w);
    // CreatePipe applies one set of attributes to both ends, so the read end has to lose its
    // inheritance afterwards.
    SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);
}

void release(void* process);

// Starts the child and returns a Process that the caller must pass to release. Until
// CreateProcessW succeeds, a throw leaves nothing running and the Handle objects close whatever
// was opened. After that, the child's own handles need explicit care until process takes them.
void* create(const winproc::WinLaunch& launch) {
    auto process = std::make_unique<Process>();
    std::u16string command = launch.command_line;  // CreateProcessW may write into it
    const void* env = launch.environment ? launch.environment->data() : nullptr;
    const wchar_t* cwd = launch.working_dir ? wide(*launch.working_dir) : nullptr;
    PROCESS_INFORMATION info{};

    if (launch.output == ChildOutput::Inherit) {
        // The plain structure matches the flags: plan_launch leaves out the extended one for
        // Inherit.
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        if (!CreateProcessW(wide(launch.application), reinterpret_cast<wchar_t*>(command.data()),
                            nullptr, nullptr, FALSE, launch.flags, const_cast<void*>(env), cwd,
                            &startup, &info))
            throw_last_error("CreateProcessW");
    } else {
        Handle input = standard_input();
        Handle null_out, out_write, err_write;
        // The attribute list refers to this array rather than copying it, so it must stay alive
        // and unchanged until CreateProcessW returns. Discard uses one NUL handle for both output
        // and error and lists it once.
        std::vector<HANDLE> inherited{input.get()};
        HANDLE out = nullptr, err = nullptr;
        if (launch.output == ChildOutput::Discard) {
            null_out = open_null(GENERIC_WRITE);
            out = err = null_out.get();
            inherited.push_back(out);
        } else {
            make_pipe(process->out.pipe, out_write);
            make_pipe(process->err.pipe, err_write);
            out = out_write.get();
            err = err_write.get();
            inherited.push_back(out);
            inherited.push_back(err);
        }
        SIZE_T size = 0;
        // This first call is expected to fail; it only stores the number of bytes needed in size,
        // and the second call sets up the list in storage of that size.
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        std::vector<unsigned char> storage(size);
        auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
        if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size))
            throw_last_error("InitializeProcThreadAttributeList");
        // Declared after storage and only once the list is set up, so the list is deleted before
        // its memory goes, on the throwing paths too.
        struct Cleanup {
            LPPROC_THREAD_ATTRIBUTE_LIST list;
            ~Cleanup() { DeleteProcThreadAttributeList(list); }
        } cleanup{attributes};
        if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                       inherited.data(), inherited.size() * sizeof(HANDLE), nullptr,
                                       nullptr))
            throw_last_error("UpdateProcThreadAttribute");
        STARTUPINFOEXW startup{};
        // The size of the whole extended structure, not of the StartupInfo inside it; the system
        // tells the two apart by this and the creation flag.
        startup.StartupInfo.cb = sizeof startup;
        startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        startup.StartupInfo.hStdInput = input.get();
        startup.StartupInfo.hStdOutput = out;
        startup.StartupInfo.hStdError = err;
        startup.lpAttributeList = attributes;
        if (!CreateProcessW(wide(launch.application), reinterpret_cast<wchar_t*>(command.data()),
                            nullptr, nullptr, TRUE, launch.flags, const_cast<void*>(env), cwd,
                            &startup.StartupInfo, &info))
            throw_last_error("CreateProcessW");
        // The child's ends close here with their handles: the pipes end when the child does.
        if (launch.output == ChildOutput::Capture) {
            // The child is already running here but process does not own its handles yet, so a
            // reader that fails to start means ending the child and closing both handles by hand.
            try {
                process->out.start();
                process->err.start();
            } catch (...) {
                TerminateProcess(info.hProcess, 1);
                CloseHandle(info.hThread);
                CloseHandle(info.hProcess);
                // The first reader may be running when the second fails to start. Deleting the
                // Process directly would free the buffer its thread still writes to, so release
                // joins it first.
                release(process.release());
                throw;
            }
        }
    }
    CloseHandle(info.hThread);
    // While this handle is open the system keeps the ended process's exit code available.
    process->process = Handle(info.hProcess);
    return process.release();
}

// Anything but WAIT_OBJECT_0, a failed wait included, counts as not ended; run_with then
// terminates the child and reports a timeout.
bool wait(void* process, std::uint32_t timeout_ms) {
    return WaitForSingleObject(static_cast<Process*>(process)->process.get(), timeout_ms) ==
           WAIT_OBJECT_0;
}

// Ends this one process; children it started itself are not touched.
void terminate(void* process) {
    TerminateProcess(static_cast<Process*>(process)->process.get(), 1);
}

// Call only after wait has returned true: for a running process the system reports STILL_ACTIVE
// (259), which looks like an ordinary code.
std::uint32_t exit_code(void* process) {
    DWORD code = 0;
    GetExitCodeProcess(static_cast<Process*>(process)->process.get(), &code);
    return code;
}

void collect(void* process, std::string& out, std::string& err) {
    auto* p = static_cast<Process*>(process);
    // Each stream gets its own grace period. The texts may be moved only once both threads are
    // joined, and release then finds no thread left to stop.
    p->out.finish();
    p->err.finish();
    out = std::move(p->out.text);
    err = std::move(p->err.text);
}

// Takes back ownership from create, so call it exactly once for each process. Both reads are
// cancelled before either thread is waited for, and the threads are joined before the memory goes.
// Closing the process handle does not end the child.
void release(void* process) {
    auto* p = static_cast<Process*>(process);
    // Readers of a killed child: closing our read ends is not enough while they block.
    if (p->out.thread.get()) CancelSynchronousIo(p->out.thread.get());
    if (p->err.thread.get()) CancelSynchronousIo(p->err.thread.get());
    p->out.finish();
    p->err.finish();
    delete p;
}

// Filled by position, so the order must follow the members of WinProcessApi. terminate and release
// have the same signature, and swapping them would still compile.
const winproc::WinProcessApi SYSTEM_API{&create, &wait, &terminate, &exit_code, &collect, &release};

std::string utf8(const std::wstring& text) {
    return utf16_to_utf8(
        std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}

// Going through u8string makes the path read the bytes as UTF-8; a plain std::string would be read
// in the system's narrow code page.
std::filesystem::path path_of(const std::string& utf8_text) {
    return std::filesystem::path(std::u8string(utf8_text.begin(), utf8_text.end()));
}

// argv[0] as a full path; a bare name is looked up on this process's PATH.
std::string resolve_program(const std::string& name) {
    if (name.empty())
        throw std::system_error(ERROR_FILE_NOT_FOUND, std::system_category(), "empty program name");
    // A name with a separator is not searched for and gets no ".exe". It is made absolute without
    // a check that the file exists, so a missing one shows up as an error from CreateProcessW.
    if (name.find_first_of("\\/") != std::string::npos) {
        std::error_code ec;
        const auto full = std::filesystem::absolute(path_of(name), ec);
        if (ec) return name;
        const auto text = full.u8string();
        return std::string(text.begin(), text.end());
    }
    std::wstring path(32767, L'\0');
    // On success the count leaves out the terminating NUL, so path shrinks to the text itself. An
    // unset PATH gives 0 and an empty string, in which find_on_path finds nothing.
    path.resize(GetEnvironmentVariableW(L"PATH", path.data(), static_cast<DWORD>(path.size())));
    const auto found = winproc::find_on_path(name, utf8(path), [](const std::string& candidate) {
        std::error_code ec;
        // The overload with an error code does not throw for an unreadable entry; the candidate
        // just counts as absent and the search goes on.
        return std::filesystem::is_regular_file(path_of(candidate), ec);
    });
    if (!found) throw std::system_error(ERROR_FILE_NOT_FOUND, std::system_category(), name);
    return *found;
}

}  // namespace

ChildResult run_child(const ChildSpec& request, double timeout_s) {
    // Checked here because front() on an empty vector is undefined, and it is needed before
    // command_line could refuse the request.
    if (request.argv.empty())
        throw std::system_error(ERROR_INVALID_PARAMETER, std::system_category(), "no program");
    // Only the application path is the resolved one; the command line still carries argv[0] as the
    // caller gave it.
    return winproc::run_with(SYSTEM_API, request, resolve_program(request.argv.front()), timeout_s);
}

void start_child(const ChildSpec& request) {
    if (request.argv.empty())
        throw std::system_error(ERROR_INVALID_PARAMETER, std::system_category(), "no program");
    winproc::start_with(SYSTEM_API, request, resolve_program(request.argv.front()));
}

}  // namespace velanto
