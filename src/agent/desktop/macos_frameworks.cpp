/*
 * Turns lists of symbol names into tables of typed pointers. Each bind function passes a library
 * path and its names to load_symbols, returns an empty optional when that yields nothing, and
 * otherwise fills its struct by position. Three orders must therefore agree: the names in the
 * list, the indices into the result, and the members in the header. The casts accept any address,
 * so the compiler cannot notice two swapped names.
 */
#include "agent/desktop/macos_frameworks.h"

#include "agent/system/runtimelib.h"

namespace velanto {

namespace {

// Callers take Fn by decltype from the member being filled, so each signature is written once, in
// the header. Nothing checks it against the library: a wrong prototype there shows only when the
// call is made.
template <class Fn>
Fn fn(void* symbol) {
    return reinterpret_cast<Fn>(symbol);
}

// A CoreFoundation data symbol is a pointer variable: we use the object it points to.
const void* object_at(void* symbol) { return *static_cast<const void* const*>(symbol); }

}  // namespace

std::optional<CoreFoundationCalls> bind_core_foundation(const std::string& path) {
    const auto s = load_symbols(
        path, {"CFStringCreateWithCString", "CFStringGetCString", "CFArrayGetCount", "CFArrayGetValueAtIndex",
               "CFDictionaryCreateMutable", "CFDictionaryGetValue", "CFDictionarySetValue", "CFNumberGetValue",
               "CFRelease", "kCFBooleanTrue", "kCFTypeDictionaryKeyCallBacks", "kCFTypeDictionaryValueCallBacks"});
    if (!s) return std::nullopt;
    const auto& c = *s;
    // A name inserted mid-list shifts every later index. The last three entries are data, not
    // functions, and they differ: boolean_true needs one dereference, the callback records none.
    return CoreFoundationCalls{
        fn<decltype(CoreFoundationCalls::create_string)>(c[0]),
        fn<decltype(CoreFoundationCalls::get_c_string)>(c[1]),
        fn<decltype(CoreFoundationCalls::array_count)>(c[2]),
        fn<decltype(CoreFoundationCalls::array_value)>(c[3]),
        fn<decltype(CoreFoundationCalls::create_dictionary)>(c[4]),
        fn<decltype(CoreFoundationCalls::dictionary_value)>(c[5]),
        fn<decltype(CoreFoundationCalls::set_value)>(c[6]),
        fn<decltype(CoreFoundationCalls::number_value)>(c[7]),
        fn<decltype(CoreFoundationCalls::release)>(c[8]),
        object_at(c[9]),
        // The callback records are the data symbols themselves.
        static_cast<const CFDictionaryCallBacksRecord*>(c[10]),
        static_cast<const CFDictionaryCallBacksRecord*>(c[11]),
    };
}

std::optional<AccessibilityCalls> bind_accessibility(const std::string& application_services_path) {
    const auto s = load_symbols(application_services_path,
                                {"AXIsProcessTrusted", "AXIsProcessTrustedWithOptions", "AXUIElementCreateSystemWide",
                                 "AXUIElementCreateApplication", "AXUIElementCopyAttributeValue",
                                 "AXUIElementSetAttributeValue", "AXUIElementGetPid",
                                 "AXUIElementSetMessagingTimeout"});
    if (!s) return std::nullopt;
    const auto& a = *s;
    // Neighbours can look alike: a[4] writes through a pointer to a value, a[5] takes the value
    // itself. Swapping their names in the list would still build.
    return AccessibilityCalls{
        fn<decltype(AccessibilityCalls::is_trusted)>(a[0]),
        fn<decltype(AccessibilityCalls::is_trusted_with_options)>(a[1]),
        fn<decltype(AccessibilityCalls::create_system_wide)>(a[2]),
        fn<decltype(AccessibilityCalls::create_application)>(a[3]),
        fn<decltype(AccessibilityCalls::copy_attribute_value)>(a[4]),
        fn<decltype(AccessibilityCalls::set_attribute_value)>(a[5]),
        fn<decltype(AccessibilityCalls::get_pid)>(a[6]),
        fn<decltype(AccessibilityCalls::set_messaging_timeout)>(a[7]),
    };
}

std::optional<QuartzEventCalls> bind_quartz_events(const std::string& core_graphics_path) {
    const auto s =
        load_symbols(core_graphics_path, {"CGEventCreateKeyboardEvent", "CGEventPost", "CFRelease", "CGEventSetFlags"});
    if (!s) return std::nullopt;
    const auto& q = *s;
    // The index follows the name list, where CFRelease stands third, before CGEventSetFlags, just
    // as release precedes set_flags in the struct.
    return QuartzEventCalls{
        fn<decltype(QuartzEventCalls::create_keyboard_event)>(q[0]),
        fn<decltype(QuartzEventCalls::post)>(q[1]),
        fn<decltype(QuartzEventCalls::release)>(q[2]),
        fn<decltype(QuartzEventCalls::set_flags)>(q[3]),
    };
}

std::optional<WindowListCalls> bind_window_list(const std::string& core_graphics_path) {
    const auto s = load_symbols(core_graphics_path,
                                {"CGWindowListCopyWindowInfo", "kCGWindowOwnerPID", "kCGWindowOwnerName", "kCGWindowLayer"});
    if (!s) return std::nullopt;
    const auto& g = *s;
    // The three keys are pointer variables in the library. They are read once here, so the table
    // holds the key objects themselves, ready for a dictionary lookup.
    return WindowListCalls{
        fn<decltype(WindowListCalls::copy_window_info)>(g[0]),
        object_at(g[1]),
        object_at(g[2]),
        object_at(g[3]),
    };
}

std::optional<LibprocCalls> bind_libproc(const std::string& path) {
    const auto s = load_symbols(path, {"proc_pidpath"});
    if (!s) return std::nullopt;
    return LibprocCalls{fn<decltype(LibprocCalls::pid_path)>((*s)[0])};
}

}  // namespace velanto
