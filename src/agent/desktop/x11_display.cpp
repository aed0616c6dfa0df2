#include "agent/desktop/x11_display.h"

#include <map>
#include <mutex>

namespace velanto {

namespace {

// The process's one chain: installed with the first display that is ours, never taken back
// (another library may have chained behind it since).
struct HandlerChain {
    std::mutex mutex;
    struct Own {
        int owners = 0;  // two while a closed display's address comes back from a new opening
        int errors = 0;  // the protocol errors seen on it
    };
    std::map<void*, Own> own;
    X11Calls::ErrorHandler previous_error = nullptr;
    X11Calls::IOErrorHandler previous_io = nullptr;
    bool error_installed = false;
    bool io_installed = false;
};

HandlerChain& chain() {
    static auto* handlers = new HandlerChain;  // never destroyed: fire threads may outlive main
    return *handlers;
}

int on_error(void* display, void* error) {
    HandlerChain& c = chain();
    X11Calls::ErrorHandler previous = nullptr;
    {
        std::lock_guard lock(c.mutex);
        if (const auto it = c.own.find(display); it != c.own.end()) {
            ++it->second.errors;
            return 0;
        }
        previous = c.previous_error;
    }
    return previous ? previous(display, error) : 0;
}

// Returning for our display lets Xlib run its exit handler (on_connection_lost) instead of
// ending the process.
int on_io_error(void* display) {
    HandlerChain& c = chain();
    X11Calls::IOErrorHandler previous = nullptr;
    {
        std::lock_guard lock(c.mutex);
        if (c.own.count(display)) return 0;
        previous = c.previous_io;
    }
    return previous ? previous(display) : 0;
}

void watch(const X11Calls& calls, void* display) {
    HandlerChain& c = chain();
    std::lock_guard lock(c.mutex);
    // A table without a handler call (a test's stand-in, an old libX11) installs nothing, and
    // leaves the installing to the next table that has one.
    if (!c.error_installed && calls.set_error_handler) {
        c.previous_error = calls.set_error_handler(&on_error);
        c.error_installed = true;
    }
    if (!c.io_installed && calls.set_io_error_handler && calls.set_io_error_exit_handler) {
        c.previous_io = calls.set_io_error_handler(&on_io_error);
        c.io_installed = true;
    }
    ++c.own[display].owners;
}

void forget(void* display) {
    HandlerChain& c = chain();
    std::lock_guard lock(c.mutex);
    if (const auto it = c.own.find(display); it != c.own.end() && --it->second.owners == 0) c.own.erase(it);
}

}  // namespace

std::unique_ptr<X11Display> X11Display::open(const X11Calls& calls, const std::string& name) {
    void* display = calls.open_display(name.c_str());
    if (!display) return nullptr;
    std::unique_ptr<X11Display> own(new X11Display(display, calls.close_display));
    watch(calls, display);
    if (calls.set_io_error_exit_handler) calls.set_io_error_exit_handler(display, &on_connection_lost, own.get());
    return own;
}

X11Display::~X11Display() {
    close_(display_);
    forget(display_);
}

int X11Display::errors() const {
    HandlerChain& c = chain();
    std::lock_guard lock(c.mutex);
    const auto it = c.own.find(display_);
    return it == c.own.end() ? 0 : it->second.errors;
}

void X11Display::on_connection_lost(void*, void* self) { static_cast<X11Display*>(self)->lost_ = true; }

}  // namespace velanto
