/*
 * Answers which system, executable and kind of build this is, with an override taking precedence
 * over the real answer. One mutex guards all three overrides, because the queries may come from
 * any thread.
 */
#include "agent/system/platform.h"

#include <mutex>

// Set by CMake on this file only (option VELANTO_PACKAGED).
#ifndef VELANTO_PACKAGED_BUILD
#error "VELANTO_PACKAGED_BUILD must be defined by the build"
#endif

namespace velanto {

namespace {

std::mutex override_mutex;
std::optional<std::string> override_id;
std::optional<std::filesystem::path> override_executable;
std::optional<bool> override_packaged;

}  // namespace

std::string platform_id() {
    {
        std::lock_guard lock(override_mutex);
        if (override_id) return *override_id;
    }
    // Asked after the lock is released, so the system lookup holds up no other caller.
    return detail::system_platform_id();
}

void override_platform_id(std::optional<std::string> id) {
    std::lock_guard lock(override_mutex);
    override_id = std::move(id);
}

std::filesystem::path running_executable() {
    {
        std::lock_guard lock(override_mutex);
        if (override_executable) return *override_executable;
    }
    return detail::system_executable_path();
}

void override_running_executable(std::optional<std::filesystem::path> path) {
    std::lock_guard lock(override_mutex);
    override_executable = std::move(path);
}

bool running_as_packaged_app() {
    std::lock_guard lock(override_mutex);
    // An override of false still counts: the build's flag is used only when no override is set.
    return override_packaged.value_or(VELANTO_PACKAGED_BUILD != 0);
}

void override_packaged_app(std::optional<bool> packaged) {
    std::lock_guard lock(override_mutex);
    override_packaged = packaged;
}

}  // namespace velanto
