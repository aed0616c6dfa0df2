/*
 * Reads the environment through getenv and the environ array, and takes the home directory from
 * HOME.
 */
#include "agent/system/environment.h"

#include <cstdlib>
#include <cstring>

extern char** environ;

namespace velanto {

std::string environment_variable(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value ? value : "";
}

std::map<std::string, std::string> process_environment() {
    std::map<std::string, std::string> env;
    for (char** entry = environ; entry && *entry; ++entry) {
        const char* equals = std::strchr(*entry, '=');
        if (!equals || equals == *entry) continue;  // not a NAME=value entry
        // Only the first '=' splits, so A=b=c gives A and b=c. emplace keeps the first entry when
        // a name is repeated.
        env.emplace(std::string(*entry, static_cast<std::size_t>(equals - *entry)), std::string(equals + 1));
    }
    return env;
}

std::filesystem::path home_directory() {
    const std::string home = environment_variable("HOME");
    return home.empty() ? std::filesystem::path("/") : std::filesystem::path(home);
}

}  // namespace velanto
