#pragma once
// The macOS binding: CoreFoundation, the accessibility calls of ApplicationServices, the Quartz
// keyboard events and the window list of CoreGraphics, and libproc, each bound at run time from
// its path (macos_libraries.h names the system's), so that the code calling them builds
// everywhere; tests point the paths at stand-in libraries exporting the same symbols. Every
// bind_* is empty when its library does not load or lacks a symbol (half a library is no
// library), never throws, and may run on any thread; the calls are the system's own, safe on
// any thread.

#include <cstdint>
#include <optional>
#include <string>

namespace velanto {

inline constexpr std::uint32_t CF_UTF8_ENCODING = 0x08000100;  // kCFStringEncodingUTF8

// The layout of CoreFoundation's dictionary key and value callback records. Only the addresses
// of the library's own two records are passed; we never fill one.
struct CFDictionaryCallBacksRecord {
    long version;
    const void* retain;
    const void* release;
    const void* copy_description;
    const void* equal;
    const void* hash;
};

struct CoreFoundationCalls {
    const void* (*create_string)(const void* allocator, const char* text, std::uint32_t encoding);
    unsigned char (*get_c_string)(const void* string, char* buffer, long size, std::uint32_t encoding);
    long (*array_count)(const void* array);
    const void* (*array_value)(const void* array, long index);
    void* (*create_dictionary)(const void* allocator, long capacity, const CFDictionaryCallBacksRecord* key_callbacks,
                               const CFDictionaryCallBacksRecord* value_callbacks);
    const void* (*dictionary_value)(const void* dictionary, const void* key);
    void (*set_value)(void* dictionary, const void* key, const void* value);
    unsigned char (*number_value)(const void* number, long type, void* value);
    void (*release)(const void* object);
    // The library's own objects (its data symbols point at them).
    const void* boolean_true;
    const CFDictionaryCallBacksRecord* key_callbacks;
    const CFDictionaryCallBacksRecord* value_callbacks;
};
std::optional<CoreFoundationCalls> bind_core_foundation(const std::string& path);

using AXError = std::int32_t;

// The accessibility calls of ApplicationServices: the permission and the UI elements.
struct AccessibilityCalls {
    unsigned char (*is_trusted)();
    unsigned char (*is_trusted_with_options)(const void* options);
    const void* (*create_system_wide)();
    const void* (*create_application)(int pid);
    AXError (*copy_attribute_value)(const void* element, const void* attribute, const void** value);
    AXError (*set_attribute_value)(const void* element, const void* attribute, const void* value);
    AXError (*get_pid)(const void* element, int* pid);
    AXError (*set_messaging_timeout)(const void* element, float seconds);
};
std::optional<AccessibilityCalls> bind_accessibility(const std::string& application_services_path);

// Quartz keyboard events of CoreGraphics. CFRelease comes through CoreGraphics' own dependency
// on CoreFoundation, so that a press needs one library only.
struct QuartzEventCalls {
    void* (*create_keyboard_event)(const void* source, std::uint16_t key, bool down);
    void (*post)(std::uint32_t tap, void* event);
    void (*release)(const void* object);
    void (*set_flags)(void* event, std::uint64_t flags);
};
std::optional<QuartzEventCalls> bind_quartz_events(const std::string& core_graphics_path);

// The Quartz window list of CoreGraphics and the keys of its window dictionaries.
struct WindowListCalls {
    const void* (*copy_window_info)(std::uint32_t options, std::uint32_t relative_to);
    const void* owner_pid_key;
    const void* owner_name_key;
    const void* layer_key;
};
std::optional<WindowListCalls> bind_window_list(const std::string& core_graphics_path);

struct LibprocCalls {
    int (*pid_path)(int pid, void* buffer, std::uint32_t size);  // proc_pidpath
};
std::optional<LibprocCalls> bind_libproc(const std::string& path);

}  // namespace velanto
